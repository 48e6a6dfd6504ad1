import { authApi as defaultAuthApi, isMultiPersonaAnswer, type AuthApi, type AuthUser, type LoginCredentials, type Persona } from './authApi';
import { getApiBaseUrl as defaultGetApiBaseUrl } from './apiConfig';
import { authStore as defaultAuthStore } from './authStore';
import { HttpError } from './http';
import { executeBeforeLogout as defaultExecuteBeforeLogout } from './logoutHandler';
import { runPostSignInSyncCheck } from './postSignInSync';
import { isBackendReachable as defaultIsBackendReachable } from './reachability';
import { systemScheduler, type Scheduler, type TimerHandle } from './timers';
import { log } from './logger';

// The signed-in state as a plain state machine: loading, signed out,
// awaiting persona selection (signed out with `requiresSelection`), signed in.
// AuthProvider wraps it for React; tests drive it with fakes and fake timers.

export const AUTH_INIT_GUARD_MS = 3000;
export const SESSION_EXPIRED_MESSAGE = 'Session expired. Please log in again.';

export interface PersonaSelectionState {
  requiresSelection: boolean;
  preAuthToken: string | null;
  personas: Persona[];
}

export interface AuthState {
  user: AuthUser | null;
  isLoading: boolean;
  personaSelection: PersonaSelectionState;
}

export type AuthPhase = 'loading' | 'signedOut' | 'awaitingPersona' | 'signedIn';

export function authPhase(state: AuthState): AuthPhase {
  if (state.isLoading) return 'loading';
  if (state.personaSelection.requiresSelection) return 'awaitingPersona';
  return state.user ? 'signedIn' : 'signedOut';
}

export const NO_PERSONA_SELECTION: PersonaSelectionState = Object.freeze({
  requiresSelection: false,
  preAuthToken: null,
  personas: [],
});

// The part of the auth store this module uses.
export interface AuthStorePort {
  getToken(): Promise<string | null>;
  setToken(token: string): Promise<void>;
  getUser(): Promise<object | null>;
  setUser(user: object | null | undefined): Promise<void>;
  clear(): Promise<void>;
}

export interface AuthControllerDeps {
  api?: AuthApi;
  store?: AuthStorePort;
  getApiBaseUrl?: () => Promise<string>;
  isBackendReachable?: () => Promise<boolean>;
  executeBeforeLogout?: () => Promise<void>;
  // Sign-out puts every capture and idle setting back to its default (the composition root's stores).
  resetLocalSettings: () => Promise<void>;
  // The post-sign-in sync check; by default the one of postSignInSync.ts.
  postSignInSync?: () => Promise<void>;
  scheduler?: Scheduler;
}

// Plain function members: they are handed around unbound (to React, to buttons).
export interface AuthController {
  getState: () => AuthState;
  subscribe: (listener: () => void) => () => void;
  // Start-up; runs once, later calls return the same promise.
  start: () => Promise<void>;
  refreshUser: () => Promise<void>;
  login: (credentials: LoginCredentials) => Promise<void>;
  selectPersona: (userId: number) => Promise<void>;
  clearPersonaSelection: () => void;
  logout: () => Promise<void>;
  dispose: () => void;
}

// 401, 403 and 419 from the REST client, or a message that says so.
export function isInvalidSessionError(error: unknown): boolean {
  if (error instanceof HttpError && (error.status === 401 || error.status === 403 || error.status === 419)) return true;
  const message =
    error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return message.includes('Unauthenticated') || message.toLowerCase().includes('unauthorized');
}

export function createAuthController(deps: AuthControllerDeps): AuthController {
  const api = deps.api ?? defaultAuthApi;
  const store = deps.store ?? defaultAuthStore;
  const getApiBaseUrl = deps.getApiBaseUrl ?? defaultGetApiBaseUrl;
  const isBackendReachable = deps.isBackendReachable ?? defaultIsBackendReachable;
  const executeBeforeLogout = deps.executeBeforeLogout ?? defaultExecuteBeforeLogout;
  const resetLocalSettings = deps.resetLocalSettings;
  const postSignInSync = deps.postSignInSync ?? (() => runPostSignInSyncCheck({ isBackendReachable }));
  const scheduler = deps.scheduler ?? systemScheduler;

  let state: AuthState = { user: null, isLoading: true, personaSelection: NO_PERSONA_SELECTION };
  const listeners = new Set<() => void>();
  let started: Promise<void> | null = null;
  let guard: TimerHandle | null = null;
  // Bumped by every sign-in and sign-out: a refresh that began before one must not
  // overwrite what it decided.
  let session = 0;

  function update(changes: Partial<AuthState>): void {
    state = { ...state, ...changes };
    for (const listener of [...listeners]) listener();
  }

  function endLoading(): void {
    if (guard !== null) {
      scheduler.clearTimeout(guard);
      guard = null;
    }
    if (state.isLoading) update({ isLoading: false });
  }

  function signIn(user: AuthUser): void {
    session += 1;
    update({ user, personaSelection: NO_PERSONA_SELECTION });
  }

  function runPostSignInSync(): void {
    void postSignInSync().catch((error: unknown) => log.error('[Auth] Post-login sync check failed:', error));
  }

  async function refreshUser(): Promise<void> {
    const mine = session;
    const token = await store.getToken();
    if (!token) {
      if (mine === session) update({ user: null });
      return;
    }
    try {
      const user = await api.me();
      if (user && mine === session) {
        update({ user });
        await store.setUser(user);
      }
    } catch (error) {
      log.error('Failed to refresh user:', error);
      if (mine !== session) return;
      if (isInvalidSessionError(error)) {
        log.warn('[Auth] Token invalid (401/403/419), clearing session');
        await store.clear();
        if (mine === session) update({ user: null });
      } else {
        log.warn('[Auth] Network error during refresh, keeping cached auth state');
        const stored = (await store.getUser()) as AuthUser | null;
        if (stored && mine === session) update({ user: stored });
      }
    }
  }

  async function initialise(): Promise<void> {
    guard = scheduler.setTimeout(() => {
      guard = null;
      if (state.isLoading) {
        log.warn('[Auth] Initialization max timeout reached - forcing isLoading = false');
        update({ isLoading: false });
      }
    }, AUTH_INIT_GUARD_MS);
    try {
      try {
        await getApiBaseUrl();
      } catch (error) {
        log.error('[Auth] Failed to pre-load API base URL:', error);
      }
      const token = await store.getToken();
      const storedUser = token ? ((await store.getUser()) as AuthUser | null) : null;
      if (token && storedUser) {
        update({ user: storedUser });
        endLoading();
        void refreshUser().catch((error: unknown) => log.error('[Auth] Background user refresh failed:', error));
      } else if (token) {
        await refreshUser();
      } else {
        update({ user: null });
      }
    } catch (error) {
      log.error('Auth initialization error:', error);
    } finally {
      endLoading();
    }
  }

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    start() {
      started ??= initialise();
      return started;
    },
    refreshUser,

    async login(credentials) {
      log.info('[DesktopMultiPersona] Login initiated');
      const answer = await api.login(credentials);
      if (isMultiPersonaAnswer(answer)) {
        log.info('[DesktopMultiPersona] Multi-persona response - storing for selection');
        update({
          personaSelection: {
            requiresSelection: true,
            preAuthToken: answer.data.pre_auth_token,
            personas: Array.isArray(answer.data.personas) ? answer.data.personas : [],
          },
        });
        return;
      }
      log.info('[DesktopMultiPersona] Single persona login - completing auth');
      await store.setToken(answer.data.token);
      await store.setUser(answer.data.user);
      signIn(answer.data.user);
      runPostSignInSync();
    },

    async selectPersona(userId) {
      const preAuthToken = state.personaSelection.preAuthToken;
      if (!preAuthToken) {
        log.error('[DesktopMultiPersona] No pre_auth_token available');
        throw new Error(SESSION_EXPIRED_MESSAGE);
      }
      let answer;
      try {
        answer = await api.selectPersona({ pre_auth_token: preAuthToken, user_id: userId });
      } catch (error) {
        log.error('[DesktopMultiPersona] Persona selection failed:', error);
        update({ personaSelection: NO_PERSONA_SELECTION });
        throw error;
      }
      // Stored first, then the selection ends and the user is signed in in one step, so
      // the sign-in screen never flashes between the picker and the next screen.
      await store.setToken(answer.data.token);
      await store.setUser(answer.data.user);
      signIn(answer.data.user);
      log.info(`[DesktopMultiPersona] Persona selection complete, user: ${answer.data.user.id}`);
      runPostSignInSync();
    },

    clearPersonaSelection() {
      log.info('[DesktopMultiPersona] Clearing persona selection');
      update({ personaSelection: NO_PERSONA_SELECTION });
    },

    async logout() {
      log.info('[Auth] Logout initiated');
      try {
        await executeBeforeLogout();
      } catch (error) {
        log.error('[Auth] Before-logout callback failed (continuing logout):', error);
      }
      try {
        await api.logout();
        log.info('[Auth] Server logout successful');
      } catch (error) {
        log.warn('[Auth] Server logout notification failed (continuing local logout):', error);
      }
      try {
        await resetLocalSettings();
      } catch (error) {
        log.error('[Auth] Failed to reset local settings:', error);
      }
      await store.clear();
      session += 1;
      update({ user: null, personaSelection: NO_PERSONA_SELECTION });
      log.info('[Auth] Logout complete');
    },

    dispose() {
      if (guard !== null) scheduler.clearTimeout(guard);
      guard = null;
      listeners.clear();
    },
  };
}

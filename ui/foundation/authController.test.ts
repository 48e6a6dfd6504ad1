import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AuthApi, AuthUser, LoginAnswer, Persona, SessionAnswer } from './authApi';
import {
  AUTH_INIT_GUARD_MS,
  authPhase,
  createAuthController,
  isInvalidSessionError,
  type AuthControllerDeps,
  type AuthStorePort,
} from './authController';
import { HttpError } from './http';

const ana: AuthUser = { id: 1, name: 'Ana', email: 'ana@example.com', account_type: 'freelancer', simplified_role: 'freelancer' };
const personas: Persona[] = [
  { user_id: 3, organization_name: 'Morgan Studio', simplified_role: 'freelancer' },
  { user_id: 4, organization_name: 'Northwind', simplified_role: 'client' },
];

class MemoryAuthStore implements AuthStorePort {
  token: string | null = null;
  user: object | null = null;
  clears = 0;
  getToken = vi.fn(() => Promise.resolve(this.token));
  setToken = vi.fn((token: string) => {
    this.token = token;
    return Promise.resolve();
  });
  getUser = vi.fn(() => Promise.resolve(this.user));
  setUser = vi.fn((user: object | null | undefined) => {
    if (user) this.user = JSON.parse(JSON.stringify(user)) as object;
    return Promise.resolve();
  });
  clear = vi.fn(() => {
    this.token = null;
    this.user = null;
    this.clears += 1;
    return Promise.resolve();
  });
}

function fakeApi(overrides: Partial<AuthApi> = {}): AuthApi & { [K in keyof AuthApi]: ReturnType<typeof vi.fn> } {
  return {
    login: vi.fn((): Promise<LoginAnswer> => Promise.resolve({ data: { token: 'tok-1', user: ana } })),
    selectPersona: vi.fn((): Promise<SessionAnswer> => Promise.resolve({ data: { token: 'tok-p', user: { ...ana, id: 3 } } })),
    logout: vi.fn(() => Promise.resolve()),
    me: vi.fn(() => Promise.resolve<AuthUser | null>(ana)),
    ...overrides,
  } as never;
}

const never = <T>() => new Promise<T>(() => undefined);
const flush = () => vi.advanceTimersByTimeAsync(0);

let store: MemoryAuthStore;
let logs: string[];

function make(deps: Partial<AuthControllerDeps> = {}) {
  const api = (deps.api as ReturnType<typeof fakeApi> | undefined) ?? fakeApi();
  const postSignInSync = vi.fn(() => Promise.resolve());
  const controller = createAuthController({
    store,
    getApiBaseUrl: () => Promise.resolve('http://127.0.0.1:8000/api/v1'),
    isBackendReachable: () => Promise.resolve(true),
    executeBeforeLogout: () => Promise.resolve(),
    resetLocalSettings: () => Promise.resolve(),
    postSignInSync,
    ...deps,
    api,
  });
  return { controller, api, postSignInSync };
}

beforeEach(() => {
  vi.useFakeTimers();
  store = new MemoryAuthStore();
  logs = [];
  for (const level of ['log', 'info', 'warn', 'error'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      logs.push(args.map((a) => (a instanceof Error ? a.message : String(a))).join(' '));
    });
  }
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('start-up', () => {
  it('is loading until it has decided', () => {
    const { controller } = make();
    expect(authPhase(controller.getState())).toBe('loading');
  });

  it('restores a stored session at once and refreshes the user in the background (online)', async () => {
    store.token = 'tok';
    store.user = { ...ana, name: 'Ana (old)' };
    let answer!: (user: AuthUser) => void;
    const api = fakeApi({ me: vi.fn(() => new Promise<AuthUser>((r) => (answer = r))) });
    const { controller, postSignInSync } = make({ api });
    await controller.start();
    // Signed in from the stored record before /auth/me has answered.
    expect(controller.getState()).toMatchObject({ isLoading: false, user: { name: 'Ana (old)' } });
    answer(ana);
    await flush();
    expect(controller.getState().user?.name).toBe('Ana');
    expect(store.user).toEqual(ana);
    // A restore is not a sign-in.
    expect(postSignInSync).not.toHaveBeenCalled();
  });

  it('restores a stored session without a network and keeps the user', async () => {
    store.token = 'tok';
    store.user = ana;
    const api = fakeApi({ me: vi.fn(() => Promise.reject(new HttpError('Network error', 0, true))) });
    const { controller } = make({ api });
    await controller.start();
    await flush();
    expect(authPhase(controller.getState())).toBe('signedIn');
    expect(controller.getState().user).toEqual(ana);
    expect(store.clears).toBe(0);
    expect(logs).toContain('[Auth] Network error during refresh, keeping cached auth state');
  });

  it('with a stored token and user, a backend that never answers still opens signed in at once', async () => {
    store.token = 'tok';
    store.user = ana;
    const { controller } = make({ api: fakeApi({ me: vi.fn(() => never<AuthUser>()) }) });
    void controller.start();
    await flush();
    expect(authPhase(controller.getState())).toBe('signedIn');
  });

  it.each([401, 403, 419])('a stored session answered %i by /auth/me is cleared and signed out', async (status) => {
    store.token = 'tok';
    store.user = ana;
    const api = fakeApi({ me: vi.fn(() => Promise.reject(new HttpError('Unauthenticated.', status))) });
    const { controller } = make({ api });
    await controller.start();
    await flush();
    expect(authPhase(controller.getState())).toBe('signedOut');
    expect(store.clears).toBe(1);
    expect(logs).toContain('[Auth] Token invalid (401/403/419), clearing session');
  });

  it('a stored token without a user waits for /auth/me', async () => {
    store.token = 'tok';
    const { controller, api } = make();
    await controller.start();
    expect(api.me).toHaveBeenCalledTimes(1);
    expect(controller.getState()).toMatchObject({ isLoading: false, user: ana });
    expect(store.user).toEqual(ana);
  });

  it('without a token it is signed out and asks nothing', async () => {
    const { controller, api } = make();
    await controller.start();
    expect(authPhase(controller.getState())).toBe('signedOut');
    expect(api.me).not.toHaveBeenCalled();
  });

  it('the 3000 ms guard ends loading whatever is still running', async () => {
    store.token = 'tok';
    const { controller } = make({ api: fakeApi({ me: vi.fn(() => never<AuthUser>()) }) });
    void controller.start();
    await vi.advanceTimersByTimeAsync(AUTH_INIT_GUARD_MS - 1);
    expect(controller.getState().isLoading).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(controller.getState().isLoading).toBe(false);
    expect(logs).toContain('[Auth] Initialization max timeout reached - forcing isLoading = false');
  });

  it('the guard also covers a base URL load that never ends', async () => {
    const { controller } = make({ getApiBaseUrl: () => never<string>() });
    void controller.start();
    await vi.advanceTimersByTimeAsync(AUTH_INIT_GUARD_MS);
    expect(authPhase(controller.getState())).toBe('signedOut');
  });

  it('a failing base URL load is only logged', async () => {
    store.token = 'tok';
    store.user = ana;
    const { controller } = make({ getApiBaseUrl: () => Promise.reject(new Error('disk')) });
    await controller.start();
    expect(authPhase(controller.getState())).toBe('signedIn');
    expect(logs).toContain('[Auth] Failed to pre-load API base URL: disk');
  });

  it('an unexpected error ends loading signed out', async () => {
    store.getToken.mockRejectedValueOnce(new Error('boom'));
    const { controller } = make();
    await controller.start();
    expect(controller.getState()).toMatchObject({ isLoading: false, user: null });
    expect(logs).toContain('Auth initialization error: boom');
  });

  it('runs once however often it is started', async () => {
    store.token = 'tok';
    const { controller, api } = make();
    await Promise.all([controller.start(), controller.start()]);
    expect(api.me).toHaveBeenCalledTimes(1);
  });

  it('clears the guard when it finishes in time', async () => {
    const { controller } = make();
    await controller.start();
    await vi.advanceTimersByTimeAsync(AUTH_INIT_GUARD_MS);
    expect(logs).not.toContain('[Auth] Initialization max timeout reached - forcing isLoading = false');
  });
});

describe('refreshUser', () => {
  it.each([
    ['HttpError 401', new HttpError('x', 401), true],
    ['HttpError 403', new HttpError('x', 403), true],
    ['HttpError 419', new HttpError('x', 419), true],
    ['HttpError 500', new HttpError('Server Error', 500), false],
    ['HttpError 0 (network)', new HttpError('Network error', 0, true), false],
    ['Error "Unauthenticated."', new Error('Unauthenticated.'), true],
    ['Error "UNAUTHORIZED access"', new Error('UNAUTHORIZED access'), true],
    ['Error "unauthenticated" (lower case)', new Error('unauthenticated'), false],
    ['Error "Request timeout"', new Error('Request timeout'), false],
    ['a string "Unauthorized"', 'Unauthorized', true],
  ])('%s is an invalid session: %s', (_name, error, invalid) => {
    expect(isInvalidSessionError(error)).toBe(invalid);
  });

  it('without a token the user becomes nothing', async () => {
    const { controller, api } = make();
    await controller.refreshUser();
    expect(controller.getState().user).toBeNull();
    expect(api.me).not.toHaveBeenCalled();
  });

  it('a network failure re-reads the stored user', async () => {
    store.token = 'tok';
    store.user = ana;
    const { controller } = make({ api: fakeApi({ me: vi.fn(() => Promise.reject(new Error('fetch failed'))) }) });
    await controller.refreshUser();
    expect(controller.getState().user).toEqual(ana);
    expect(logs.some((l) => l.startsWith('Failed to refresh user:'))).toBe(true);
  });

  it('a refresh that began before a sign-out does not sign the user in again', async () => {
    store.token = 'tok';
    store.user = ana;
    let answer!: (user: AuthUser) => void;
    const { controller } = make({ api: fakeApi({ me: vi.fn(() => new Promise<AuthUser>((r) => (answer = r))) }) });
    await controller.start();
    await controller.logout();
    answer(ana);
    await flush();
    expect(controller.getState().user).toBeNull();
    expect(store.user).toBeNull();
  });
});

describe('sign-in and persona selection', () => {
  it('a single-persona answer stores the session, signs in and runs the sync check', async () => {
    const { controller, api, postSignInSync } = make();
    await controller.start();
    await controller.login({ email: 'ana@example.com', password: 'pw' });
    expect(api.login).toHaveBeenCalledWith({ email: 'ana@example.com', password: 'pw' });
    expect(store.token).toBe('tok-1');
    expect(store.user).toEqual(ana);
    expect(authPhase(controller.getState())).toBe('signedIn');
    expect(postSignInSync).toHaveBeenCalledTimes(1);
    expect(logs).toEqual(
      expect.arrayContaining([
        '[DesktopMultiPersona] Login initiated',
        '[DesktopMultiPersona] Single persona login - completing auth',
      ]),
    );
  });

  it('sign-in errors propagate to the screen and change nothing', async () => {
    const api = fakeApi({ login: vi.fn(() => Promise.reject(new HttpError('The provided credentials are incorrect.', 422))) });
    const { controller } = make({ api });
    await controller.start();
    await expect(controller.login({ email: 'a@b.c', password: 'x' })).rejects.toThrow('incorrect');
    expect(authPhase(controller.getState())).toBe('signedOut');
  });

  it('a multi-persona answer waits for a choice and stores nothing', async () => {
    const api = fakeApi({
      login: vi.fn(() =>
        Promise.resolve<LoginAnswer>({ data: { requires_persona_selection: true, pre_auth_token: 'pre', personas } }),
      ),
    });
    const { controller, postSignInSync } = make({ api });
    await controller.start();
    await controller.login({ email: 'morgan@example.com', password: 'pw' });
    expect(authPhase(controller.getState())).toBe('awaitingPersona');
    expect(controller.getState().personaSelection).toEqual({ requiresSelection: true, preAuthToken: 'pre', personas });
    expect(controller.getState().user).toBeNull();
    expect(store.setToken).not.toHaveBeenCalled();
    expect(store.setUser).not.toHaveBeenCalled();
    expect(postSignInSync).not.toHaveBeenCalled();
    expect(logs).toContain('[DesktopMultiPersona] Multi-persona response - storing for selection');
  });

  it('only the boolean true marks a multi-persona answer', async () => {
    const api = fakeApi({
      login: vi.fn(() =>
        Promise.resolve({ data: { requires_persona_selection: 'true', token: 'tok-s', user: ana } } as unknown as LoginAnswer),
      ),
    });
    const { controller } = make({ api });
    await controller.start();
    await controller.login({ email: 'a@b.c', password: 'x' });
    expect(authPhase(controller.getState())).toBe('signedIn');
  });

  async function awaitingPersona(deps: Partial<AuthControllerDeps> = {}) {
    const api =
      (deps.api as ReturnType<typeof fakeApi> | undefined) ??
      fakeApi({
        login: vi.fn(() =>
          Promise.resolve<LoginAnswer>({ data: { requires_persona_selection: true, pre_auth_token: 'pre', personas } }),
        ),
      });
    const made = make({ ...deps, api });
    await made.controller.start();
    await made.controller.login({ email: 'morgan@example.com', password: 'pw' });
    return made;
  }

  it('choosing a persona sends the pre-auth token, stores the session and signs in', async () => {
    const { controller, api, postSignInSync } = await awaitingPersona();
    await controller.selectPersona(3);
    expect(api.selectPersona).toHaveBeenCalledWith({ pre_auth_token: 'pre', user_id: 3 });
    expect(store.token).toBe('tok-p');
    expect(controller.getState().personaSelection.requiresSelection).toBe(false);
    expect(controller.getState().personaSelection.preAuthToken).toBeNull();
    expect(authPhase(controller.getState())).toBe('signedIn');
    expect(postSignInSync).toHaveBeenCalledTimes(1);
    // The user by id: e-mail addresses never go to the log.
    expect(logs).toContain('[DesktopMultiPersona] Persona selection complete, user: 3');
    expect(logs.join('\n')).not.toContain('ana@example.com');
  });

  it('without a pre-auth token the choice fails with "Session expired. Please log in again."', async () => {
    const { controller, api } = make();
    await controller.start();
    await expect(controller.selectPersona(3)).rejects.toThrow('Session expired. Please log in again.');
    expect(api.selectPersona).not.toHaveBeenCalled();
    expect(logs).toContain('[DesktopMultiPersona] No pre_auth_token available');
  });

  it('a failed choice ends the selection (back to sign-in) and raises the error', async () => {
    const base = fakeApi({
      login: vi.fn(() =>
        Promise.resolve<LoginAnswer>({ data: { requires_persona_selection: true, pre_auth_token: 'pre', personas } }),
      ),
      selectPersona: vi.fn(() => Promise.reject(new HttpError('The pre-authentication token is invalid or expired.', 401))),
    });
    const { controller } = await awaitingPersona({ api: base });
    await expect(controller.selectPersona(4)).rejects.toThrow('invalid or expired');
    expect(authPhase(controller.getState())).toBe('signedOut');
    expect(store.token).toBeNull();
    // The token is gone: a second try is refused before any request.
    await expect(controller.selectPersona(4)).rejects.toThrow('Session expired. Please log in again.');
    expect(base.selectPersona).toHaveBeenCalledTimes(1);
  });

  it('clearPersonaSelection returns to the sign-in screen', async () => {
    const { controller } = await awaitingPersona();
    controller.clearPersonaSelection();
    expect(authPhase(controller.getState())).toBe('signedOut');
    expect(controller.getState().personaSelection).toEqual({ requiresSelection: false, preAuthToken: null, personas: [] });
    expect(logs).toContain('[DesktopMultiPersona] Clearing persona selection');
  });

  it('a post-sign-in check that fails is logged and sign-in stands', async () => {
    const { controller } = make({ postSignInSync: () => Promise.reject(new Error('probe')) });
    await controller.start();
    await controller.login({ email: 'a@b.c', password: 'x' });
    await flush();
    expect(authPhase(controller.getState())).toBe('signedIn');
    expect(logs).toContain('[Auth] Post-login sync check failed: probe');
  });
});

describe('sign-out', () => {
  it('runs the before-logout callback first, tells the server, resets settings and clears the store', async () => {
    store.token = 'tok';
    store.user = ana;
    const order: string[] = [];
    const api = fakeApi({
      logout: vi.fn(() => {
        order.push(`server(token=${String(store.token)})`);
        return Promise.resolve();
      }),
    });
    const { controller } = make({
      api,
      executeBeforeLogout: () => {
        order.push('before');
        return Promise.resolve();
      },
      resetLocalSettings: () => {
        order.push('reset');
        return Promise.resolve();
      },
    });
    await controller.start();
    await controller.logout();
    // The server hears the sign-out while the token is still stored.
    expect(order).toEqual(['before', 'server(token=tok)', 'reset']);
    expect(store.clears).toBe(1);
    expect(authPhase(controller.getState())).toBe('signedOut');
    expect(logs).toEqual(
      expect.arrayContaining(['[Auth] Logout initiated', '[Auth] Server logout successful', '[Auth] Logout complete']),
    );
  });

  it('goes on through every failure', async () => {
    store.token = 'tok';
    store.user = ana;
    const { controller } = make({
      api: fakeApi({ logout: vi.fn(() => Promise.reject(new HttpError('Network error', 0, true))) }),
      executeBeforeLogout: () => Promise.reject(new Error('stop failed')),
      resetLocalSettings: () => Promise.reject(new Error('settings')),
    });
    await controller.start();
    await controller.logout();
    expect(authPhase(controller.getState())).toBe('signedOut');
    expect(store.token).toBeNull();
    expect(logs).toEqual(
      expect.arrayContaining([
        '[Auth] Server logout notification failed (continuing local logout): Network error',
        '[Auth] Failed to reset local settings: settings',
        '[Auth] Logout complete',
      ]),
    );
  });
});

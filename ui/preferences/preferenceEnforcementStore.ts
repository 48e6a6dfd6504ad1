import { createLogger } from '../foundation/logger';
import { isoNow, systemScheduler, type Scheduler } from '../foundation/timers';
import type { LocalSettingsStores } from './localSettingsStores';
import { createPreferenceCache, type PreferenceCache } from './preferenceCache';
import {
  applyAdjustments,
  applyChanges,
  applyLocalToUnlocked,
  clientOwnerOf,
  clonePrefs,
  fromLocalSettings,
  hasServerPreferences,
  mergeEnforced,
  mergeNonEnforced,
} from './preferenceMerge';
import { getEffectivePreferences } from './projectsApi';
import type { ServicePreferenceFeed } from './serviceTargets';
import {
  defaultLocalCamCaptureSettings,
  defaultLocalIdleSettings,
  defaultLocalScreenshotSettings,
  unlockedLockState,
  type EffectivePreferences,
  type LocalCamCaptureSettings,
  type LocalIdleSettings,
  type LocalScreenshotSettings,
  type LocalSettings,
  type PreferenceLockState,
  type PreferenceStoreState,
  type ProjectPreferencesAnswer,
} from './types';

// A project's effective preferences: the server's answer merged with the user's local
// settings and saved per-project adjustments, with the client's locks, cached for offline
// use and pushed into the screenshot, webcam and idle services.

export type PreferenceStoreListener = (state: PreferenceStoreState) => void;
// Fresh server answers (not cached ones), for whoever keeps records of them.
export type ServerAnswerListener = (projectId: number, answer: ProjectPreferencesAnswer | null) => void;

export interface PreferenceEnforcementStore {
  subscribe(listener: PreferenceStoreListener): () => void;
  getState(): PreferenceStoreState;
  getEffectivePrefs(): EffectivePreferences;
  getActiveProjectId(): number | null;
  isLocked(): boolean;
  // `fresh`: a reload the user or the server asked for, never an answer shared with earlier reads.
  loadEffectivePreferences(projectId: number, options?: { fresh?: boolean }): Promise<EffectivePreferences>;
  setLocalSettings(screenshot: LocalScreenshotSettings, idle: LocalIdleSettings, webcam?: LocalCamCaptureSettings | null): void;
  updateTemporarySettings(
    screenshotChanges?: Partial<LocalScreenshotSettings> | null,
    idleChanges?: Partial<LocalIdleSettings> | null,
    webcamChanges?: Partial<LocalCamCaptureSettings> | null,
  ): Promise<void>;
  resetEffectivePreferences(): void;
  getLocalSettings(): LocalSettings;
  localSettingsLoaded(): boolean;
  onServerAnswer(listener: ServerAnswerListener): () => void;
}

export interface PreferenceStoreDeps {
  fetchPreferences?: (projectId: number, options?: { fresh?: boolean }) => Promise<ProjectPreferencesAnswer | null>;
  cache?: PreferenceCache;
  // The page's one store per settings file.
  settingsStores: LocalSettingsStores;
  // Where the services hear the settings in force.
  feed: Pick<ServicePreferenceFeed, 'push'>;
  scheduler?: Scheduler;
}

const logger = createLogger('PreferenceStore');

function initialState(effectivePrefs: EffectivePreferences): PreferenceStoreState {
  return {
    activeProjectId: null,
    activeClientOwnerId: null,
    effectivePrefs,
    lockState: unlockedLockState(),
    source: 'freelancer',
    status: 'idle',
    lastFetchedAt: null,
    isUsingCachedPrefs: false,
  };
}

function seededSettings(answer: ProjectPreferencesAnswer): LocalSettings {
  const v = answer.effective_prefs ?? {};
  const screenshot = defaultLocalScreenshotSettings();
  const camCapture = defaultLocalCamCaptureSettings();
  const idle = defaultLocalIdleSettings();
  const bool = (value: unknown, fallback: boolean) => (typeof value === 'boolean' ? value : fallback);
  const minutes = (value: unknown, fallback: number) => (typeof value === 'number' && value > 0 ? value : fallback);
  screenshot.enabled = bool(v.screenshots_enabled, screenshot.enabled);
  screenshot.intervalMinutes = minutes(v.screenshot_interval_minutes, screenshot.intervalMinutes);
  screenshot.blurEnabled = bool(v.screenshots_blur_enabled, screenshot.blurEnabled);
  screenshot.showPreview = bool(v.show_preview, screenshot.showPreview);
  screenshot.useOverlayPreview = bool(v.overlay_preview, screenshot.useOverlayPreview);
  camCapture.enabled = bool(v.cam_captures_enabled, camCapture.enabled);
  camCapture.intervalMinutes = minutes(v.cam_capture_interval_minutes, camCapture.intervalMinutes);
  camCapture.showPreview = bool(v.show_preview, camCapture.showPreview);
  idle.enabled = bool(v.idle_detection_enabled, idle.enabled);
  idle.thresholdMinutes = minutes(v.idle_timeout_minutes, idle.thresholdMinutes);
  return { screenshot, camCapture, idle };
}

export function createPreferenceEnforcementStore(deps: PreferenceStoreDeps): PreferenceEnforcementStore {
  const scheduler = deps.scheduler ?? systemScheduler;
  const fetchPreferences = deps.fetchPreferences ?? ((projectId: number, options?: { fresh?: boolean }) => getEffectivePreferences(projectId, undefined, options));
  const cache = deps.cache ?? createPreferenceCache(scheduler);
  const settingsStore = <K extends keyof LocalSettingsStores>(name: K): LocalSettingsStores[K] => deps.settingsStores[name];
  const push: ServicePreferenceFeed['push'] = (name, settings) => deps.feed.push(name, settings);

  let local: LocalSettings = { screenshot: null, idle: null, camCapture: null };
  let state = initialState(fromLocalSettings(local));
  const listeners = new Set<PreferenceStoreListener>();
  const answerListeners = new Set<ServerAnswerListener>();

  function notify(): void {
    for (const listener of [...listeners]) {
      try {
        listener(state);
      } catch (error) {
        logger.warn('Listener failed:', error);
      }
    }
  }

  function set(patch: Partial<PreferenceStoreState>): void {
    state = { ...state, ...patch };
  }

  function syncWithServices(prefs: EffectivePreferences, source: string): void {
    logger.info(`Syncing with services: source=${source}`);
    const { screenshot, camCapture, idle } = prefs;
    push('screenshot', {
      enabled: screenshot.enabled,
      intervalMinutes: screenshot.intervalMinutes,
      blurEnabled: screenshot.blurEnabled,
      showPreview: screenshot.showPreview,
      useOverlayPreview: screenshot.overlayPreview,
    });
    push('camCapture', {
      enabled: camCapture?.enabled ?? true,
      intervalMinutes: camCapture?.intervalMinutes ?? 10,
      showPreview: screenshot.showPreview,
      previewTimeoutSeconds: 10,
    });
    push('idle', { enabled: idle.enabled, thresholdMinutes: idle.timeoutMinutes });
  }

  function pushLocal(settings: LocalSettings): void {
    if (settings.screenshot) {
      const { enabled, intervalMinutes, blurEnabled, showPreview, useOverlayPreview } = settings.screenshot;
      push('screenshot', { enabled, intervalMinutes, blurEnabled, showPreview, useOverlayPreview });
    }
    if (settings.camCapture) push('camCapture', { ...settings.camCapture });
    if (settings.idle) push('idle', { enabled: settings.idle.enabled, thresholdMinutes: settings.idle.thresholdMinutes });
  }

  async function seedIfNeeded(answer: ProjectPreferencesAnswer): Promise<void> {
    const [hasScreenshot, hasIdle, hasWebcam] = await Promise.all([
      settingsStore('screenshot').hasPersistedData(),
      settingsStore('idle').hasPersistedData(),
      settingsStore('camCapture').hasPersistedData(),
    ]);
    if (hasScreenshot && hasIdle && hasWebcam) return;
    logger.info('NO local settings found. Seeding from API values.');
    const seeded = seededSettings(answer);
    try {
      await Promise.all([
        settingsStore('screenshot').save(seeded.screenshot!),
        settingsStore('camCapture').save(seeded.camCapture!),
        settingsStore('idle').save(seeded.idle!),
      ]);
      const [screenshot, camCapture, idle] = await Promise.all([
        settingsStore('screenshot').load(),
        settingsStore('camCapture').load(),
        settingsStore('idle').load(),
      ]);
      local = { screenshot, camCapture, idle };
      pushLocal(local);
    } catch (error) {
      logger.warn('Failed to seed local settings:', error);
    }
  }

  interface Resolved {
    prefs: EffectivePreferences;
    locks: PreferenceLockState;
    source: PreferenceStoreState['source'];
  }

  function resolve(answer: ProjectPreferencesAnswer): Resolved {
    if (answer.is_locked === true) {
      logger.info(`Client ${String(answer.client_owner_id)} has ENFORCED preferences`);
      const { prefs, locks, anyLock } = mergeEnforced(answer, local);
      logger.info(`ENFORCEMENT APPLIED: hasAnyLock=${String(anyLock)}`);
      return { prefs, locks, source: anyLock ? 'client_enforced' : 'api_defaults' };
    }
    logger.info('Non-enforced preferences. Applying API defaults, then checking saved freelancer project settings.');
    return { prefs: mergeNonEnforced(answer, local), locks: unlockedLockState(), source: 'api_defaults' };
  }

  async function withAdjustments(projectId: number, resolved: Resolved): Promise<EffectivePreferences> {
    try {
      const saved = await cache.loadAdjustments(projectId);
      if (!saved) return resolved.prefs;
      return applyAdjustments(resolved.prefs, resolved.locks, saved);
    } catch (error) {
      logger.warn('Failed to apply saved freelancer project preferences:', error);
      return resolved.prefs;
    }
  }

  // Applies a server (or cached) answer. An answer for a project that is no longer the
  // active one is only returned: applying it would put another project's settings in force.
  async function applyAnswer(projectId: number, answer: ProjectPreferencesAnswer, cached: boolean): Promise<EffectivePreferences> {
    const resolved = resolve(answer);
    if (state.activeProjectId === projectId) {
      set({
        effectivePrefs: resolved.prefs,
        lockState: resolved.locks,
        source: resolved.source,
        activeClientOwnerId: resolved.prefs.clientOwnerId,
        isUsingCachedPrefs: cached,
      });
      syncWithServices(resolved.prefs, resolved.source);
    }
    const adjusted = await withAdjustments(projectId, resolved);
    if (adjusted !== resolved.prefs && state.activeProjectId === projectId && state.source !== 'freelancer') {
      set({ effectivePrefs: adjusted, activeClientOwnerId: state.activeClientOwnerId ?? adjusted.clientOwnerId });
      syncWithServices(adjusted, state.source);
      notify();
      logger.info(`Applied saved freelancer preferences for project ${projectId}`);
    }
    return clonePrefs(adjusted);
  }

  function applyLocal(projectId: number, clientOwnerId: number | null): EffectivePreferences {
    const prefs = fromLocalSettings(local);
    if (state.activeProjectId === projectId) {
      set({
        effectivePrefs: prefs,
        lockState: unlockedLockState(),
        source: 'freelancer',
        activeClientOwnerId: clientOwnerId,
        isUsingCachedPrefs: false,
      });
      syncWithServices(prefs, 'freelancer');
    }
    return clonePrefs(prefs);
  }

  function finish(projectId: number, fetched: boolean): void {
    if (state.activeProjectId !== projectId) {
      logger.info(`Answer for project ${projectId} arrived after a change of project; not applied`);
      return;
    }
    set({ status: 'ready', ...(fetched ? { lastFetchedAt: isoNow(scheduler) } : {}) });
    notify();
  }

  async function loadFromCache(projectId: number, error: unknown): Promise<EffectivePreferences> {
    logger.warn('Failed to fetch preferences (caught in store):', error);
    logger.info(`Attempting to load cached preferences for project ${projectId}`);
    const cached = await cache.load(projectId);
    let result: EffectivePreferences;
    if (hasServerPreferences(cached)) {
      logger.info(`Using cached preferences for project ${projectId}`);
      result = await applyAnswer(projectId, cached, true);
    } else {
      result = applyLocal(projectId, state.activeClientOwnerId);
    }
    finish(projectId, false);
    return result;
  }

  const store: PreferenceEnforcementStore = {
    subscribe(listener) {
      listeners.add(listener);
      try {
        listener(state);
      } catch (error) {
        logger.warn('Listener failed:', error);
      }
      return () => {
        listeners.delete(listener);
      };
    },
    getState: () => state,
    getEffectivePrefs: () => clonePrefs(state.effectivePrefs),
    getActiveProjectId: () => state.activeProjectId,
    isLocked: () => state.source === 'client_enforced',
    getLocalSettings: () => ({ ...local }),
    localSettingsLoaded: () => local.screenshot !== null && local.idle !== null,
    onServerAnswer(listener) {
      answerListeners.add(listener);
      return () => {
        answerListeners.delete(listener);
      };
    },

    async loadEffectivePreferences(projectId, options = {}) {
      logger.info(`Loading effective preferences for project ${projectId}`);
      set({ activeProjectId: projectId, status: 'loading' });
      notify();

      let answer: ProjectPreferencesAnswer | null;
      try {
        answer = await fetchPreferences(projectId, options);
      } catch (error) {
        return loadFromCache(projectId, error);
      }
      logger.info('=== DESKTOP PREFERENCES API RESPONSE ===', answer);
      logger.info('=====================================');
      for (const listener of [...answerListeners]) {
        try {
          listener(projectId, answer);
        } catch (error) {
          logger.warn('Answer listener failed:', error);
        }
      }

      if (answer) await seedIfNeeded(answer);

      let result: EffectivePreferences;
      if (hasServerPreferences(answer)) {
        result = await applyAnswer(projectId, answer, false);
        await cache.save(projectId, answer);
      } else {
        logger.info('No specific preferences found for project, using local settings');
        result = applyLocal(projectId, clientOwnerOf(answer));
        await cache.clear(projectId);
      }
      finish(projectId, true);
      return result;
    },

    setLocalSettings(screenshot, idle, webcam) {
      const before = local.screenshot?.blurEnabled;
      local = { screenshot: { ...screenshot }, idle: { ...idle }, camCapture: webcam ? { ...webcam } : local.camCapture };
      logger.info(`setLocalSettings: blurEnabled ${String(before)} -> ${String(screenshot.blurEnabled)}, source=${state.source}`);
      if (state.source === 'freelancer') {
        set({ effectivePrefs: fromLocalSettings(local) });
        syncWithServices(state.effectivePrefs, 'freelancer');
      } else {
        set({ effectivePrefs: applyLocalToUnlocked(state.effectivePrefs, state.lockState, local) });
      }
      notify();
    },

    // Resolves once the project's adjustments are saved.
    async updateTemporarySettings(screenshotChanges, idleChanges, webcamChanges) {
      const next = applyChanges(state.effectivePrefs, state.lockState, {
        screenshot: screenshotChanges ?? null,
        idle: idleChanges ?? null,
        camCapture: webcamChanges ?? null,
      });
      set({ effectivePrefs: next });
      syncWithServices(next, state.source);
      notify();
      const projectId = state.activeProjectId;
      if (projectId !== null && (state.source === 'api_defaults' || state.source === 'client_enforced')) {
        await cache.saveAdjustments(projectId, next);
      }
    },

    resetEffectivePreferences() {
      logger.info('Resetting to local preferences (timer stopped)');
      state = initialState(fromLocalSettings(local));
      notify();
    },
  };
  return store;
}


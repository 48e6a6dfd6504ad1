import { createLogger } from '../foundation/logger';
import type { PreferenceEnforcementStore } from './preferenceEnforcementStore';
import type { EffectivePreferences, LocalCamCaptureSettings, LocalIdleSettings, LocalScreenshotSettings } from './types';

// Keeps the preference store right when the tracker goes offline or the project changes:
// the store then falls back to the cached answer of the project.

export interface OfflinePreferenceNotice {
  prefs: EffectivePreferences;
  // Offline, or the store took the cached answer.
  offlineMode: boolean;
}

export interface OfflinePreferenceHandlerDeps {
  store: PreferenceEnforcementStore;
  getCurrentProjectId(): number | null;
  getLocalSettings(): {
    screenshot: LocalScreenshotSettings | null;
    idle: LocalIdleSettings | null;
    webcam?: LocalCamCaptureSettings | null;
  };
  onNotice?(notice: OfflinePreferenceNotice): void;
}

export interface OfflinePreferenceHandler {
  setOnline(isOnline: boolean): Promise<void>;
  setProject(projectId: number | null): Promise<void>;
}

const logger = createLogger('OfflinePreferenceHandler');

export function createOfflinePreferenceHandler(deps: OfflinePreferenceHandlerDeps, startsOnline = true): OfflinePreferenceHandler {
  let lastOnline = true;
  let lastProjectId: number | null = null;

  async function load(projectId: number): Promise<void> {
    const { screenshot, idle, webcam } = deps.getLocalSettings();
    if (!screenshot || !idle) {
      logger.warn('Local settings not available, skipping preference load');
      return;
    }
    try {
      deps.store.setLocalSettings(screenshot, idle, webcam ?? undefined);
      const prefs = await deps.store.loadEffectivePreferences(projectId);
      lastProjectId = projectId;
      deps.onNotice?.({ prefs, offlineMode: !lastOnline || deps.store.getState().isUsingCachedPrefs });
    } catch (error) {
      logger.warn('Failed to load preferences:', error);
    }
  }

  const handler: OfflinePreferenceHandler = {
    async setOnline(isOnline) {
      const wasOnline = lastOnline;
      lastOnline = isOnline;
      if (!(wasOnline && !isOnline)) return;
      const projectId = deps.getCurrentProjectId();
      if (projectId === null) {
        logger.info('No active project, skipping offline preference load');
        return;
      }
      await load(projectId);
    },
    async setProject(projectId) {
      if (projectId === null) {
        lastProjectId = null;
        return;
      }
      if (projectId === lastProjectId) return;
      await load(projectId);
    },
  };
  if (!startsOnline) void handler.setOnline(false);
  return handler;
}

import { createLogger } from '../foundation/logger';
import type { PreferencePort } from '../tracker/types';
import type { PreferenceEnforcementStore } from './preferenceEnforcementStore';
import { createProjectPreferences } from './projectPreferences';
import type { ServicePreferenceFeed } from './serviceTargets';
import type { EffectivePreferences } from './types';

// The preference store as the tracking controller sees it. The record handed over is the
// `EffectivePreferences` itself; the flat capture flags ride along for readers that want one
// boolean per service.

export type PortPreferences = EffectivePreferences & {
  screenshotEnabled: boolean;
  webcamEnabled: boolean;
  idleEnabled: boolean;
  [field: string]: unknown;
};

const logger = createLogger('PreferenceStore');

export function toPortRecord(prefs: EffectivePreferences): PortPreferences {
  return {
    ...prefs,
    screenshotEnabled: prefs.screenshot.enabled,
    webcamEnabled: prefs.camCapture.enabled,
    idleEnabled: prefs.idle.enabled,
  };
}

function isEffectivePreferences(value: unknown): value is EffectivePreferences {
  const v = value as Partial<EffectivePreferences> | null;
  return !!v && typeof v === 'object' && !!v.screenshot && !!v.camCapture && !!v.idle;
}

// The same push the store does, for the controller's timer start and ready-while-running.
export function applyRuntimePreferences(feed: Pick<ServicePreferenceFeed, 'push'>, prefs: EffectivePreferences, source: string): void {
  logger.info(`Syncing with services: source=${source}`);
  feed.push('idle', { enabled: prefs.idle.enabled, thresholdMinutes: prefs.idle.timeoutMinutes });
  feed.push('screenshot', {
    enabled: prefs.screenshot.enabled,
    intervalMinutes: prefs.screenshot.intervalMinutes,
    blurEnabled: prefs.screenshot.blurEnabled,
    showPreview: prefs.screenshot.showPreview,
    useOverlayPreview: prefs.screenshot.overlayPreview,
  });
  feed.push('camCapture', {
    enabled: prefs.camCapture?.enabled ?? true,
    intervalMinutes: prefs.camCapture?.intervalMinutes ?? 10,
    showPreview: prefs.screenshot.showPreview ?? true,
    previewTimeoutSeconds: 10,
  });
}

export function createPreferencePort(store: PreferenceEnforcementStore, feed: Pick<ServicePreferenceFeed, 'push'>): PreferencePort {
  const project = createProjectPreferences(store);
  return {
    localSettingsLoaded: () => store.localSettingsLoaded(),
    getLocalSettings: () => {
      const local = store.getLocalSettings();
      if (!local.screenshot || !local.idle) return null;
      return {
        screenshotEnabled: local.screenshot.enabled,
        webcamEnabled: local.camCapture?.enabled ?? null,
        idleEnabled: local.idle.enabled,
      };
    },
    async setCurrentProject(projectId) {
      const local = store.getLocalSettings();
      if (!local.screenshot || !local.idle) return null;
      return toPortRecord(await project.setCurrentProject(projectId, local.screenshot, local.idle, local.camCapture));
    },
    getEffectivePrefs: () => toPortRecord(store.getEffectivePrefs()),
    getEnforcementState: () => {
      const { activeProjectId, status, source, isUsingCachedPrefs } = store.getState();
      return { activeProjectId, status, source, isUsingCachedPrefs };
    },
    applyRuntimePreferences: (prefs: unknown, source: string) => {
      if (isEffectivePreferences(prefs)) applyRuntimePreferences(feed, prefs, source);
    },
  };
}

import type { PreferenceEnforcementStore } from './preferenceEnforcementStore';
import type { EffectivePreferences, LocalCamCaptureSettings, LocalIdleSettings, LocalScreenshotSettings } from './types';

// The tracking flows' view of the preference store: one call per project change.

export interface ProjectPreferences {
  setCurrentProject(
    projectId: number | null,
    screenshot: LocalScreenshotSettings,
    idle: LocalIdleSettings,
    webcam?: LocalCamCaptureSettings | null,
  ): Promise<EffectivePreferences>;
  subscribe(listener: (prefs: EffectivePreferences) => void): () => void;
  isCurrentProjectLocked(): boolean;
  getCurrentClientOwnerId(): number | null;
}

export function createProjectPreferences(store: PreferenceEnforcementStore): ProjectPreferences {
  return {
    async setCurrentProject(projectId, screenshot, idle, webcam) {
      store.setLocalSettings(screenshot, idle, webcam);
      if (projectId !== null) return store.loadEffectivePreferences(projectId);
      store.resetEffectivePreferences();
      return store.getEffectivePrefs();
    },
    subscribe(listener) {
      return store.subscribe((state) => listener(state.effectivePrefs));
    },
    isCurrentProjectLocked: () => store.isLocked(),
    getCurrentClientOwnerId: () => store.getState().activeClientOwnerId,
  };
}


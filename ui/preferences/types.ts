// The resolved preference record that the capture and idle services receive, and its locks.

export interface ScreenshotPreferences {
  enabled: boolean;
  intervalMinutes: number;
  blurEnabled: boolean;
  showPreview: boolean;
  overlayPreview: boolean;
  isLocked: boolean;
}

export interface CamCapturePreferences {
  enabled: boolean;
  intervalMinutes: number;
  isLocked: boolean;
}

export interface IdlePreferences {
  enabled: boolean;
  timeoutMinutes: number;
  isLocked: boolean;
}

export interface EffectivePreferences {
  screenshot: ScreenshotPreferences;
  camCapture: CamCapturePreferences;
  idle: IdlePreferences;
  clientOwnerId: number | null;
}

export interface PreferenceLockState {
  screenshotEnabled: boolean;
  screenshotInterval: boolean;
  screenshotBlur: boolean;
  showPreview: boolean;
  overlayPreview: boolean;
  camCaptureEnabled: boolean;
  camCaptureInterval: boolean;
  idleEnabled: boolean;
  idleTimeout: boolean;
}

export type PreferenceSource = 'freelancer' | 'api_defaults' | 'client_enforced';

export function defaultEffectivePreferences(): EffectivePreferences {
  return {
    screenshot: { enabled: true, intervalMinutes: 5, blurEnabled: true, showPreview: true, overlayPreview: true, isLocked: false },
    camCapture: { enabled: true, intervalMinutes: 10, isLocked: false },
    idle: { enabled: true, timeoutMinutes: 5, isLocked: false },
    clientOwnerId: null,
  };
}

export function unlockedLockState(): PreferenceLockState {
  return {
    screenshotEnabled: false,
    screenshotInterval: false,
    screenshotBlur: false,
    showPreview: false,
    overlayPreview: false,
    camCaptureEnabled: false,
    camCaptureInterval: false,
    idleEnabled: false,
    idleTimeout: false,
  };
}

// The user's own settings, as the settings stores of the capture and idle services keep them.
export interface LocalScreenshotSettings {
  enabled: boolean;
  intervalMinutes: number;
  blurEnabled: boolean;
  showPreview: boolean;
  useOverlayPreview: boolean;
  previewTimeoutSeconds: number;
}

export interface LocalIdleSettings {
  enabled: boolean;
  thresholdMinutes: number;
  behavior: string;
}

export interface LocalCamCaptureSettings {
  enabled: boolean;
  intervalMinutes: number;
  showPreview: boolean;
  previewTimeoutSeconds: number;
}

export interface LocalSettings {
  screenshot: LocalScreenshotSettings | null;
  idle: LocalIdleSettings | null;
  camCapture: LocalCamCaptureSettings | null;
}

export function defaultLocalScreenshotSettings(): LocalScreenshotSettings {
  return { enabled: true, intervalMinutes: 5, blurEnabled: true, showPreview: true, useOverlayPreview: true, previewTimeoutSeconds: 10 };
}

export function defaultLocalIdleSettings(): LocalIdleSettings {
  return { enabled: true, thresholdMinutes: 5, behavior: 'auto_pause' };
}

export function defaultLocalCamCaptureSettings(): LocalCamCaptureSettings {
  return { enabled: true, intervalMinutes: 10, showPreview: true, previewTimeoutSeconds: 10 };
}

// `data` of GET /projects/{id}/effective-preferences, as received.
export interface ServerPreferenceValues {
  screenshots_enabled?: boolean | null;
  screenshot_interval_minutes?: number | null;
  screenshots_blur_enabled?: boolean | null;
  show_preview?: boolean | null;
  overlay_preview?: boolean | null;
  cam_captures_enabled?: boolean | null;
  cam_capture_interval_minutes?: number | null;
  idle_detection_enabled?: boolean | null;
  idle_timeout_minutes?: number | null;
}

export interface ProjectPreferencesAnswer {
  client_owner_id: number | null;
  is_locked: boolean;
  has_enforced_prefs: boolean;
  lock_state?: Partial<PreferenceLockState> | null;
  effective_prefs: ServerPreferenceValues;
  [field: string]: unknown;
}

export type PreferenceStatus = 'idle' | 'loading' | 'ready';

export interface PreferenceStoreState {
  activeProjectId: number | null;
  activeClientOwnerId: number | null;
  effectivePrefs: EffectivePreferences;
  lockState: PreferenceLockState;
  source: PreferenceSource;
  status: PreferenceStatus;
  lastFetchedAt: string | null;
  isUsingCachedPrefs: boolean;
}

// What the services are given (their `updateSettings` arguments).
export interface ScreenshotServiceSettings {
  enabled: boolean;
  intervalMinutes: number;
  blurEnabled: boolean;
  showPreview: boolean;
  useOverlayPreview: boolean;
}

export interface CamCaptureServiceSettings {
  enabled: boolean;
  intervalMinutes: number;
  showPreview: boolean;
  previewTimeoutSeconds: number;
}

export interface IdleServiceSettings {
  enabled: boolean;
  thresholdMinutes: number;
}

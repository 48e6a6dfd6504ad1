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

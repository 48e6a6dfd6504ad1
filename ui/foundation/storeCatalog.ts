// Every key-value store file of the UI layer, and how each is opened and mirrored.

export const StoreFiles = {
  auth: 'tracker-auth.json',
  apiConfig: 'tracker-api-config.json',
  device: 'tracker-device.json',
  context: 'tracker-context.json',
  timerState: 'tracker-timer-state.json',
  offlineQueue: 'tracker-offline-queue.json',
  timeEntryMapping: 'tracker-timeentry-mapping.json',
  pendingStops: 'tracker-pending-stops.json',
  pendingTimer: 'tracker-pending-timer.json',
  clientSelection: 'tracker-client-selection.json',
  clientCache: 'tracker-client-cache.json',
  bootstrapCache: 'tracker-bootstrap-cache.json',
  preferenceCache: 'preference-cache.json',
  freelancerProjectPreferences: 'freelancer-project-preferences.json',
  macosOnboarding: 'tracker-macos-onboarding.json',
  screenshotQueue: 'tracker-screenshot-queue.json',
  legacyScreenshotQueue: 'screenshot-queue.json',
  screenshotCap: 'tracker-screenshot-cap.json',
  screenshotSettings: 'screenshot-settings.json',
  camCaptureQueue: 'tracker-cam-capture-queue.json',
  camCaptureSettings: 'cam-capture-settings.json',
  usageQueue: 'tracker-usage-queue.json',
  idleSettings: 'idle-settings.json',
} as const;

export type StoreFileName = (typeof StoreFiles)[keyof typeof StoreFiles];

// How a mirrored key is written to local storage: as is, or as JSON text.
export type MirrorEncoding = 'text' | 'json';

// Guarded files (200 ms open limit) with the keys each mirrors into local storage.
export const GuardedStoreMirrors = {
  [StoreFiles.auth]: { auth_token: 'text', auth_user: 'json' },
  [StoreFiles.apiConfig]: { api_base_url: 'text' },
  [StoreFiles.device]: { device_id: 'text' },
  [StoreFiles.context]: { active_tracking_context: 'json' },
  [StoreFiles.timerState]: { running_timer: 'json' },
  [StoreFiles.offlineQueue]: { time_entries_queue: 'json' },
} as const satisfies Record<string, Record<string, MirrorEncoding>>;

export type GuardedStoreFile = keyof typeof GuardedStoreMirrors;

// Keys only this page writes (no other window, no native writer), by file ('*': every key):
// their values are kept in memory after the first read, so the periodic counts, checkpoints
// and runtime updates cost no bridge call for the read. The shutdown cleanup writes
// `last_stop_info` of the timer state natively, so only `running_timer` of that file is kept.
export const PageOwnedStoreKeys: Readonly<Record<string, '*' | readonly string[]>> = {
  [StoreFiles.offlineQueue]: '*',
  [StoreFiles.pendingStops]: '*',
  [StoreFiles.screenshotQueue]: '*',
  [StoreFiles.legacyScreenshotQueue]: '*',
  [StoreFiles.camCaptureQueue]: '*',
  [StoreFiles.usageQueue]: '*',
  [StoreFiles.timerState]: ['running_timer'],
};

// Local-storage only; owned by the theme code.
export const THEME_STORAGE_KEY = 'velmora-desktop-theme';

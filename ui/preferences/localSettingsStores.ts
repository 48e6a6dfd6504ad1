import type { LocalCamCaptureSettings, LocalIdleSettings, LocalScreenshotSettings } from './types';

// The settings stores of the screenshot, webcam and idle services, one instance per file,
// made by the page's composition root and shared by the services' preference layer and the
// preferences view, so a change saved by one is heard by all.

export interface LocalSettingsStore<T> {
  load(): Promise<T>;
  save(settings: T): Promise<void>;
  hasPersistedData(): Promise<boolean>;
  // Back to the defaults (sign-out); listeners hear the defaults.
  reset(): Promise<unknown>;
  // Called once with the loaded settings, then after every save.
  subscribe(listener: (settings: T) => void): () => void;
}

export interface LocalSettingsStores {
  screenshot: LocalSettingsStore<LocalScreenshotSettings>;
  idle: LocalSettingsStore<LocalIdleSettings>;
  camCapture: LocalSettingsStore<LocalCamCaptureSettings>;
}

export type LocalSettingsName = keyof LocalSettingsStores;

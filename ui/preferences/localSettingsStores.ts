import { createLogger } from '../foundation/logger';
import { StoreFiles } from '../foundation/storeCatalog';
import { openStore } from '../foundation/storeHandle';
import {
  defaultLocalCamCaptureSettings,
  defaultLocalIdleSettings,
  defaultLocalScreenshotSettings,
  type LocalCamCaptureSettings,
  type LocalIdleSettings,
  type LocalScreenshotSettings,
} from './types';

// The settings stores of the screenshot, webcam and idle services as the preference layer
// and the preferences view use them. A service that brings its own store registers it here
// (`registerLocalSettingsStore`); until then a plain store over the same file and key serves.

export interface LocalSettingsStore<T> {
  load(): Promise<T>;
  save(settings: T): Promise<void>;
  hasPersistedData(): Promise<boolean>;
  // Called once with the loaded settings, then after every save.
  subscribe(listener: (settings: T) => void): () => void;
}

export interface LocalSettingsStores {
  screenshot: LocalSettingsStore<LocalScreenshotSettings>;
  idle: LocalSettingsStore<LocalIdleSettings>;
  camCapture: LocalSettingsStore<LocalCamCaptureSettings>;
}

export type LocalSettingsName = keyof LocalSettingsStores;

const KEY = 'settings';
const screenshotLogger = createLogger('Screenshot Settings');
const PREVIEW_TIMEOUT_SECONDS = 10;

function fileStore<T extends object>(
  file: string,
  tag: string,
  defaults: () => T,
  correct?: (settings: T) => T | null,
): LocalSettingsStore<T> {
  const logger = createLogger(tag);
  const listeners = new Set<(settings: T) => void>();
  const notify = (settings: T) => {
    for (const listener of [...listeners]) {
      try {
        listener({ ...settings });
      } catch (error) {
        logger.warn('Settings listener failed:', error);
      }
    }
  };
  const store: LocalSettingsStore<T> = {
    async load() {
      try {
        const handle = await openStore(file);
        const stored = await handle.get<Partial<T>>(KEY);
        if (!stored || typeof stored !== 'object') return defaults();
        const merged = { ...defaults(), ...stored };
        const corrected = correct?.(merged);
        if (corrected) {
          await handle.setAndSave(KEY, corrected);
          return corrected;
        }
        return merged;
      } catch (error) {
        logger.warn('Failed to load settings:', error);
        return defaults();
      }
    },
    async save(settings) {
      try {
        await (await openStore(file)).setAndSave(KEY, settings);
      } catch (error) {
        logger.error('Failed to save settings:', error);
        throw error;
      }
      notify(settings);
    },
    async hasPersistedData() {
      try {
        return await (await openStore(file)).has(KEY);
      } catch {
        return false;
      }
    },
    subscribe(listener) {
      listeners.add(listener);
      void store.load().then((settings) => {
        if (listeners.has(listener)) listener(settings);
      });
      return () => {
        listeners.delete(listener);
      };
    },
  };
  return store;
}

function createFileStores(): LocalSettingsStores {
  return {
    screenshot: fileStore(StoreFiles.screenshotSettings, 'Screenshot Settings', defaultLocalScreenshotSettings, (s) => {
      if (s.previewTimeoutSeconds === PREVIEW_TIMEOUT_SECONDS) return null;
      screenshotLogger.info(`Updating preview timeout from ${String(s.previewTimeoutSeconds)} to 10 seconds`);
      return { ...s, previewTimeoutSeconds: PREVIEW_TIMEOUT_SECONDS };
    }),
    idle: fileStore(StoreFiles.idleSettings, 'Idle Settings', defaultLocalIdleSettings),
    camCapture: fileStore(StoreFiles.camCaptureSettings, 'CamCapture Settings', defaultLocalCamCaptureSettings),
  };
}

let fallback: LocalSettingsStores | null = null;
const registered: Partial<LocalSettingsStores> = {};

export function registerLocalSettingsStore<K extends LocalSettingsName>(name: K, store: LocalSettingsStores[K]): void {
  registered[name] = store;
}

export function localSettingsStore<K extends LocalSettingsName>(name: K): LocalSettingsStores[K] {
  const own = registered[name];
  if (own) return own;
  fallback ??= createFileStores();
  return fallback[name];
}

export function resetLocalSettingsStores(): void {
  for (const name of Object.keys(registered) as LocalSettingsName[]) delete registered[name];
  fallback = null;
}

import { createLogger } from '../foundation/logger';
import { openStore } from '../foundation/storeHandle';
import { StoreFiles } from '../foundation/storeCatalog';
import { STORE_DEFAULT_SETTINGS, type ScreenshotSettings } from './types';

const log = createLogger('Screenshot Settings');
const KEY = 'settings';
export const PREVIEW_TIMEOUT_SECONDS = 10;

type Listener = (settings: ScreenshotSettings) => void;

// The user's own screenshot choices in "screenshot-settings.json", written whole.
export function createScreenshotSettingsStore(file: string = StoreFiles.screenshotSettings) {
  const listeners = new Set<Listener>();

  async function load(): Promise<ScreenshotSettings> {
    try {
      const store = await openStore(file);
      const stored = await store.get<Partial<ScreenshotSettings>>(KEY);
      if (!stored || typeof stored !== 'object') return { ...STORE_DEFAULT_SETTINGS };
      const settings = { ...STORE_DEFAULT_SETTINGS, ...stored };
      if (settings.previewTimeoutSeconds !== PREVIEW_TIMEOUT_SECONDS) {
        log.info(`Updating preview timeout from ${String(settings.previewTimeoutSeconds)} to 10 seconds`);
        settings.previewTimeoutSeconds = PREVIEW_TIMEOUT_SECONDS;
        await store.setAndSave(KEY, settings);
      }
      return settings;
    } catch (error) {
      log.error('Failed to load settings:', error);
      return { ...STORE_DEFAULT_SETTINGS };
    }
  }

  async function save(settings: ScreenshotSettings): Promise<void> {
    try {
      const store = await openStore(file);
      await store.setAndSave(KEY, settings);
    } catch (error) {
      log.error('Failed to save settings:', error);
      throw error;
    }
    for (const listener of [...listeners]) {
      try {
        listener({ ...settings });
      } catch (error) {
        log.error('Listener failed:', error);
      }
    }
  }

  async function update(changes: Partial<ScreenshotSettings>): Promise<ScreenshotSettings> {
    const next = { ...(await load()), ...changes };
    await save(next);
    return next;
  }

  async function reset(): Promise<ScreenshotSettings> {
    const defaults = { ...STORE_DEFAULT_SETTINGS };
    await save(defaults);
    return defaults;
  }

  async function hasPersistedData(): Promise<boolean> {
    try {
      return await (await openStore(file)).has(KEY);
    } catch {
      return false;
    }
  }

  function subscribe(listener: Listener): () => void {
    listeners.add(listener);
    void load().then((settings) => {
      if (listeners.has(listener)) listener(settings);
    });
    return () => listeners.delete(listener);
  }

  return { load, save, update, reset, getDefaults: () => ({ ...STORE_DEFAULT_SETTINGS }), hasPersistedData, subscribe };
}

export type ScreenshotSettingsStore = ReturnType<typeof createScreenshotSettingsStore>;

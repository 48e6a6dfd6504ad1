import { openStore } from '../../foundation/storeHandle';
import { StoreFiles } from '../../foundation/storeCatalog';
import { log } from '../../foundation/logger';

export interface CamCaptureSettings {
  enabled: boolean;
  intervalMinutes: number;
  showPreview: boolean;
  previewTimeoutSeconds: number;
}

export const DEFAULT_CAM_CAPTURE_SETTINGS: CamCaptureSettings = {
  enabled: true,
  intervalMinutes: 10,
  showPreview: true,
  previewTimeoutSeconds: 10,
};

const KEY = 'settings';
type Listener = (settings: CamCaptureSettings) => void;

export function createCamCaptureSettingsStore() {
  const listeners = new Set<Listener>();
  const notify = (settings: CamCaptureSettings) => {
    for (const listener of [...listeners]) listener({ ...settings });
  };
  const write = async (settings: CamCaptureSettings) => {
    const handle = await openStore(StoreFiles.camCaptureSettings);
    await handle.setAndSave(KEY, settings);
  };
  const store = {
    async load(): Promise<CamCaptureSettings> {
      try {
        const handle = await openStore(StoreFiles.camCaptureSettings);
        const stored = await handle.get<Partial<CamCaptureSettings> | null>(KEY);
        return { ...DEFAULT_CAM_CAPTURE_SETTINGS, ...(stored ?? {}) };
      } catch (error) {
        log.error('[CamCaptureSettings] Failed to load settings:', error);
        return { ...DEFAULT_CAM_CAPTURE_SETTINGS };
      }
    },
    async save(settings: CamCaptureSettings): Promise<void> {
      await write(settings);
      notify(settings);
    },
    async hasPersistedData(): Promise<boolean> {
      try {
        const handle = await openStore(StoreFiles.camCaptureSettings);
        return (await handle.get<unknown>(KEY)) != null;
      } catch {
        return false;
      }
    },
    async reset(): Promise<void> {
      try {
        await write(DEFAULT_CAM_CAPTURE_SETTINGS);
      } catch (error) {
        log.error('[CamCaptureSettings] Failed to reset settings:', error);
      }
      notify(DEFAULT_CAM_CAPTURE_SETTINGS);
    },
    // Called once with the loaded settings, then after every save.
    subscribe(listener: Listener): () => void {
      listeners.add(listener);
      void store.load().then((settings) => {
        if (listeners.has(listener)) listener(settings);
      });
      return () => listeners.delete(listener);
    },
  };
  return store;
}

export type CamCaptureSettingsStore = ReturnType<typeof createCamCaptureSettingsStore>;

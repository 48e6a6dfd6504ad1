import { createLogger } from '../foundation/logger';
import { openStore, type StoreHandle } from '../foundation/storeHandle';

const logger = createLogger('IdleSettings');

export const IDLE_SETTINGS_FILE = 'idle-settings.json';
const KEY = 'settings';

// "auto_pause" is the only behaviour in use; older stores may hold others.
export type IdleBehavior = string;

export interface IdleSettings {
  enabled: boolean;
  thresholdMinutes: number;
  behavior: IdleBehavior;
}

export const IDLE_SETTINGS_DEFAULTS: Readonly<IdleSettings> = Object.freeze({
  enabled: true,
  thresholdMinutes: 5,
  behavior: 'auto_pause',
});

export type IdleSettingsListener = (settings: IdleSettings) => void;

export interface IdleSettingsStore {
  load(): Promise<IdleSettings>;
  save(settings: IdleSettings): Promise<void>;
  update(changes: Partial<IdleSettings>): Promise<IdleSettings>;
  reset(): Promise<IdleSettings>;
  getDefaults(): IdleSettings;
  hasPersistedData(): Promise<boolean>;
  subscribe(listener: IdleSettingsListener): () => void;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function createIdleSettingsStore(open: () => Promise<StoreHandle> = () => openStore(IDLE_SETTINGS_FILE)): IdleSettingsStore {
  const listeners = new Set<IdleSettingsListener>();

  function notify(settings: IdleSettings): void {
    for (const listener of [...listeners]) {
      try {
        listener({ ...settings });
      } catch (error) {
        logger.error('Listener failed:', error);
      }
    }
  }

  async function load(): Promise<IdleSettings> {
    try {
      const store = await open();
      const stored = await store.get<unknown>(KEY);
      if (!isRecord(stored)) return { ...IDLE_SETTINGS_DEFAULTS };
      const settings: IdleSettings = { ...IDLE_SETTINGS_DEFAULTS, ...stored };
      // "prompt_on_return" is no longer offered; users who chose it get the automatic pause.
      if (settings.behavior === 'prompt_on_return') {
        logger.info('Migrating prompt_on_return to auto_pause');
        settings.behavior = 'auto_pause';
        await store.setAndSave(KEY, settings);
      }
      return settings;
    } catch (error) {
      logger.warn('Failed to load, using defaults:', error instanceof Error ? error.message : String(error));
      return { ...IDLE_SETTINGS_DEFAULTS };
    }
  }

  async function save(settings: IdleSettings): Promise<void> {
    try {
      const store = await open();
      await store.setAndSave(KEY, { ...settings });
    } catch (error) {
      logger.error('Failed to save:', error);
      throw error;
    }
    notify(settings);
  }

  return {
    load,
    save,
    async update(changes) {
      const next = { ...(await load()), ...changes };
      await save(next);
      return next;
    },
    async reset() {
      const defaults = { ...IDLE_SETTINGS_DEFAULTS };
      await save(defaults);
      return defaults;
    },
    getDefaults: () => ({ ...IDLE_SETTINGS_DEFAULTS }),
    async hasPersistedData() {
      try {
        const store = await open();
        const stored = await store.get<unknown>(KEY);
        return stored !== undefined && stored !== null;
      } catch {
        return false;
      }
    },
    subscribe(listener) {
      listeners.add(listener);
      void load().then((settings) => {
        if (listeners.has(listener)) listener(settings);
      });
      return () => {
        listeners.delete(listener);
      };
    },
  };
}


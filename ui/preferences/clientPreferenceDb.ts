import { openDB, type DBSchema, type IDBPDatabase } from 'idb';
import type { ProjectPreferencesAnswer } from './types';

// The last enforced preferences seen for each client, in the web view's object database.

export const CLIENT_PREFERENCES_DB = 'tracker-client-preferences';
export const CLIENT_PREFERENCES_VERSION = 1;
const STORE = 'client_preferences';

export interface ClientPreferenceRecord {
  client_id: number;
  client_owner_id: number | null;
  is_locked: boolean;
  has_enforced_prefs: boolean;
  effective_prefs: {
    screenshots_enabled: boolean | null;
    screenshot_interval_minutes: number | null;
    screenshots_blur_enabled: boolean | null;
    cam_captures_enabled: boolean | null;
    cam_capture_interval_minutes: number | null;
    idle_detection_enabled: boolean | null;
    idle_timeout_minutes: number | null;
  };
  cached_at: number;
  cached_from_server: true;
  version: '1.0.0';
}

interface Schema extends DBSchema {
  client_preferences: { key: number; value: ClientPreferenceRecord; indexes: { client_id: number; cached_at: number } };
}

export interface ClientPreferenceDb {
  get(clientId: number): Promise<ClientPreferenceRecord | null>;
  put(record: ClientPreferenceRecord): Promise<void>;
  delete(clientId: number): Promise<void>;
  // Removes records cached before the given time; returns how many.
  deleteOlderThan(cutoffMs: number): Promise<number>;
  clear(): Promise<void>;
}

export function clientPreferenceRecord(clientId: number, answer: ProjectPreferencesAnswer, nowMs: number): ClientPreferenceRecord {
  const v = answer.effective_prefs ?? {};
  const bool = (x: unknown) => (typeof x === 'boolean' ? x : null);
  const num = (x: unknown) => (typeof x === 'number' ? x : null);
  return {
    client_id: clientId,
    client_owner_id: typeof answer.client_owner_id === 'number' ? answer.client_owner_id : null,
    is_locked: answer.is_locked === true,
    has_enforced_prefs: answer.has_enforced_prefs === true,
    effective_prefs: {
      screenshots_enabled: bool(v.screenshots_enabled),
      screenshot_interval_minutes: num(v.screenshot_interval_minutes),
      screenshots_blur_enabled: bool(v.screenshots_blur_enabled),
      cam_captures_enabled: bool(v.cam_captures_enabled),
      cam_capture_interval_minutes: num(v.cam_capture_interval_minutes),
      idle_detection_enabled: bool(v.idle_detection_enabled),
      idle_timeout_minutes: num(v.idle_timeout_minutes),
    },
    cached_at: nowMs,
    cached_from_server: true,
    version: '1.0.0',
  };
}

export function createClientPreferenceDb(): ClientPreferenceDb {
  let opening: Promise<IDBPDatabase<Schema>> | null = null;
  function open(): Promise<IDBPDatabase<Schema>> {
    if (!opening) {
      if (!(globalThis as { indexedDB?: IDBFactory }).indexedDB) return Promise.reject(new Error('No object database in this web view'));
      opening = openDB<Schema>(CLIENT_PREFERENCES_DB, CLIENT_PREFERENCES_VERSION, {
        upgrade(db) {
          if (db.objectStoreNames.contains(STORE)) return;
          const store = db.createObjectStore(STORE, { keyPath: 'client_id' });
          store.createIndex('client_id', 'client_id', { unique: true });
          store.createIndex('cached_at', 'cached_at', { unique: false });
        },
      });
      opening.catch(() => {
        opening = null;
      });
    }
    return opening;
  }
  return {
    async get(clientId) {
      return (await (await open()).get(STORE, clientId)) ?? null;
    },
    async put(record) {
      await (await open()).put(STORE, record);
    },
    async delete(clientId) {
      await (await open()).delete(STORE, clientId);
    },
    async deleteOlderThan(cutoffMs) {
      const db = await open();
      const tx = db.transaction(STORE, 'readwrite');
      let removed = 0;
      let cursor = await tx.store.index('cached_at').openCursor(IDBKeyRange.upperBound(cutoffMs, true));
      while (cursor) {
        await cursor.delete();
        removed += 1;
        cursor = await cursor.continue();
      }
      await tx.done;
      return removed;
    },
    async clear() {
      await (await open()).clear(STORE);
    },
  };
}

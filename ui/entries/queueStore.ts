import { MirroredStore } from '../foundation/mirroredStore';
import { StoreFiles } from '../foundation/storeCatalog';
import { withStoreFileLock } from '../foundation/storeLock';
import { isoNow, systemScheduler, type Scheduler } from '../foundation/timers';
import { createPublisher, type Observable } from '../foundation/observable';
import { isStuckSyncing } from './syncRecovery';
import { log } from '../foundation/logger';

export type QueueStatus = 'queued' | 'syncing' | 'synced' | 'failed' | 'conflict';

export interface QueuedTimeEntry {
  client_uid: string;
  project_id: number;
  project_name?: string;
  task_id: number | null;
  task_name?: string;
  client_id?: number;
  client_name?: string;
  organization_id?: number;
  started_at: string;
  source_timezone: string | null;
  stopped_at: string | null;
  notes: string | null;
  is_billable: boolean;
  source: 'desktop';
  device_id: string | null;
  status: QueueStatus;
  last_error: string | null;
  retry_count: number;
  created_at: string;
  updated_at: string;
  server_id?: number;
  mouse_count?: number;
  keyboard_count?: number;
  stop_reason?: string;
  sync_started_at?: string | null;
  sync_owner_id?: string | null;
  error_code?: string;
  conflict_id?: number | null;
}

export type QueueEntryChanges = Partial<Omit<QueuedTimeEntry, 'client_uid'>>;
// A change computed from the entry as it is inside the locked cycle (counters).
export type QueueEntryUpdate = QueueEntryChanges | ((entry: QueuedTimeEntry) => QueueEntryChanges);

export interface QueueStats {
  total: number;
  queued: number;
  syncing: number;
  failed: number;
  conflicts: number;
}

export interface QueueStore extends Observable<QueuedTimeEntry[]> {
  getAll(): Promise<QueuedTimeEntry[]>;
  getByStatus(status: QueueStatus): Promise<QueuedTimeEntry[]>;
  getStats(): Promise<QueueStats>;
  add(entry: QueuedTimeEntry): Promise<QueuedTimeEntry>;
  update(clientUid: string, changes: QueueEntryUpdate): Promise<QueuedTimeEntry>;
  updateMany(list: { client_uid: string; updates: QueueEntryUpdate }[]): Promise<number>;
  removeSynced(): Promise<number>;
  recoverSyncing(): Promise<number>;
  getByClientUid(clientUid: string): Promise<QueuedTimeEntry | null>;
  has(clientUid: string): Promise<boolean>;
  getRunningEntry(): Promise<QueuedTimeEntry | null>;
  clear(): Promise<void>;
  removeByClientUid(clientUid: string): Promise<boolean>;
}

const KEY = 'time_entries_queue';
const FILE = StoreFiles.offlineQueue;

function resolve(update: QueueEntryUpdate, entry: QueuedTimeEntry): QueueEntryChanges {
  return typeof update === 'function' ? update(entry) : update;
}

// A running entry: no end yet, and neither finished nor parked for review.
export function isRunningQueueEntry(entry: QueuedTimeEntry): boolean {
  return entry.stopped_at === null && entry.status !== 'synced' && entry.status !== 'conflict';
}

export function createQueueStore(scheduler: Scheduler = systemScheduler): QueueStore {
  const store = MirroredStore.forFile(FILE, scheduler);
  const state = createPublisher<QueuedTimeEntry[]>([]);

  function mirrorList(): QueuedTimeEntry[] {
    try {
      const value = store.readMirror<unknown>(KEY);
      return Array.isArray(value) ? (value as QueuedTimeEntry[]) : [];
    } catch {
      return [];
    }
  }

  async function getAll(): Promise<QueuedTimeEntry[]> {
    try {
      const value = await store.get<unknown>(KEY);
      const list = Array.isArray(value) ? (value as QueuedTimeEntry[]) : mirrorList();
      state.publish(list);
      return list;
    } catch (error) {
      log.error('Failed to get queue entries:', error);
      return mirrorList();
    }
  }

  // Mirror first, then the store and a save.
  async function writeAll(list: QueuedTimeEntry[]): Promise<void> {
    await store.set(KEY, list);
    state.publish(list);
  }

  // One locked read-modify-write cycle; `change` edits the list in place and tells
  // whether anything needs writing.
  function cycle<T>(failure: string, change: (list: QueuedTimeEntry[]) => { write: boolean; result: T }): Promise<T> {
    return withStoreFileLock(FILE, async () => {
      try {
        const list = [...(await getAll())];
        const { write, result } = change(list);
        if (write) await writeAll(list);
        return result;
      } catch (error) {
        log.error(failure, error);
        throw error;
      }
    });
  }

  return {
    getState: state.getState,
    subscribe: state.subscribe,
    getAll,

    async getByStatus(status) {
      return (await getAll()).filter((entry) => entry.status === status);
    },

    async getStats() {
      const list = await getAll();
      const count = (status: QueueStatus) => list.filter((entry) => entry.status === status).length;
      return {
        total: list.length,
        queued: count('queued'),
        syncing: count('syncing'),
        failed: count('failed'),
        conflicts: count('conflict'),
      };
    },

    add(entry) {
      return cycle('Failed to add queue entry:', (list) => {
        const index = list.findIndex((e) => e.client_uid === entry.client_uid);
        if (index === -1) {
          list.push(entry);
          return { write: true, result: entry };
        }
        log.info(`[QueueStore] Entry ${entry.client_uid} already in queue, updating instead of duplicate add`);
        const merged = { ...list[index]!, ...entry, updated_at: isoNow(scheduler) };
        list[index] = merged;
        return { write: true, result: merged };
      });
    },

    update(clientUid, changes) {
      return cycle('Failed to update queue entry:', (list) => {
        const index = list.findIndex((e) => e.client_uid === clientUid);
        if (index === -1) throw new Error(`Entry not found: ${clientUid}`);
        const current = list[index]!;
        const merged = { ...current, ...resolve(changes, current), client_uid: clientUid, updated_at: isoNow(scheduler) };
        list[index] = merged;
        return { write: true, result: merged };
      });
    },

    updateMany(items) {
      return cycle('Failed to update queue entries:', (list) => {
        const updatedAt = isoNow(scheduler);
        let changed = 0;
        for (const { client_uid, updates } of items) {
          const index = list.findIndex((e) => e.client_uid === client_uid);
          if (index === -1) continue;
          const current = list[index]!;
          list[index] = { ...current, ...resolve(updates, current), client_uid, updated_at: updatedAt };
          changed += 1;
        }
        return { write: changed > 0, result: changed };
      });
    },

    removeSynced() {
      return cycle('Failed to remove synced queue entries:', (list) => {
        const kept = list.filter((e) => e.status !== 'synced');
        const removed = list.length - kept.length;
        list.splice(0, list.length, ...kept);
        return { write: removed > 0, result: removed };
      });
    },

    recoverSyncing() {
      return cycle('Failed to recover syncing queue entries:', (list) => {
        const nowMs = scheduler.now();
        const updatedAt = isoNow(scheduler);
        let recovered = 0;
        list.forEach((entry, index) => {
          if (!isStuckSyncing(entry, nowMs)) return;
          list[index] = { ...entry, status: 'queued', sync_started_at: null, sync_owner_id: null, updated_at: updatedAt };
          recovered += 1;
        });
        if (recovered > 0) log.info(`[QueueStore] Recovered ${recovered} entries stuck in syncing`);
        return { write: recovered > 0, result: recovered };
      });
    },

    async getByClientUid(clientUid) {
      return (await getAll()).find((e) => e.client_uid === clientUid) ?? null;
    },

    async has(clientUid) {
      return (await getAll()).some((e) => e.client_uid === clientUid);
    },

    async getRunningEntry() {
      return (await getAll()).find(isRunningQueueEntry) ?? null;
    },

    clear() {
      return cycle('Failed to clear queue:', (list) => {
        list.length = 0;
        return { write: true, result: undefined };
      });
    },

    removeByClientUid(clientUid) {
      return cycle('Failed to remove queue entry:', (list) => {
        const index = list.findIndex((e) => e.client_uid === clientUid);
        if (index === -1) return { write: false, result: false };
        list.splice(index, 1);
        return { write: true, result: true };
      });
    },
  };
}

export const queueStore: QueueStore = createQueueStore();

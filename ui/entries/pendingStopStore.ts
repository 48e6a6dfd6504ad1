import { createUuidV4 } from '../foundation/deviceIdentity';
import { openStore } from '../foundation/storeHandle';
import { StoreFiles } from '../foundation/storeCatalog';
import { withStoreFileLock } from '../foundation/storeLock';
import { isoNow, systemScheduler, type Scheduler } from '../foundation/timers';
import { createPublisher } from '../foundation/observable';
import { isStuckSyncing, retryDelayMs } from './syncRecovery';
import { log } from '../foundation/logger';

export type PendingStopStatus = 'queued' | 'syncing' | 'synced' | 'failed';

export interface PendingStop {
  server_time_entry_id: number;
  intended_ended_at: string;
  reason: string;
  organization_id: number | null;
  notes: string | null;
  mouse_count: number | null;
  keyboard_count: number | null;
  status: PendingStopStatus;
  retry_count: number;
  last_error: string | null;
  created_at: string;
  updated_at: string;
  sync_started_at?: string | null;
  sync_owner_id?: string | null;
  // A failed stop is not sent again before this time (growing delay per attempt).
  next_retry_at?: string | null;
}

export type PendingStopChanges = Partial<Omit<PendingStop, 'server_time_entry_id'>>;
export type PendingStopUpdate = PendingStopChanges | ((stop: PendingStop) => PendingStopChanges);

export interface PendingStopStats {
  total: number;
  queued: number;
  syncing: number;
  failed: number;
  // Failed stops that have failed often enough to show among the failed items.
  failedRepeatedly: number;
}

// A stop is never given up while its entry may still run (the server would bill the time);
// after this many failed attempts it is shown as failed so the user can send it at once.
export const STOP_ATTENTION_ATTEMPTS = 3;

export const isRepeatedlyFailedStop = (stop: PendingStop): boolean =>
  stop.status === 'failed' && (stop.retry_count ?? 0) >= STOP_ATTENTION_ATTEMPTS;

// A failed stop whose delay has not run out yet.
export function isStopWaitingForRetry(stop: PendingStop, nowMs: number): boolean {
  if (stop.status !== 'failed' || !stop.next_retry_at) return false;
  const due = Date.parse(stop.next_retry_at);
  return !Number.isNaN(due) && due > nowMs;
}

const KEY = 'pending_stops';
const FILE = StoreFiles.pendingStops;

// Made once per process: tells this run's claims from those of an earlier one.
export const PENDING_STOP_OWNER_ID = createUuidV4();

function resolve(update: PendingStopUpdate, stop: PendingStop): PendingStopChanges {
  return typeof update === 'function' ? update(stop) : update;
}

export function createPendingStopStore(scheduler: Scheduler = systemScheduler) {
  const state = createPublisher<PendingStop[]>([]);

  async function read(): Promise<PendingStop[]> {
    const handle = await openStore(FILE);
    const value = await handle.get<unknown>(KEY);
    const list = Array.isArray(value) ? (value as PendingStop[]) : [];
    state.publish(list);
    return list;
  }

  async function getAll(): Promise<PendingStop[]> {
    try {
      return await read();
    } catch (error) {
      log.error('[PendingStopStore] Failed to get entries:', error);
      return [];
    }
  }

  // One locked cycle. A read failure fails the cycle: writing over an unread file
  // would drop every stop in it.
  function cycle<T>(failure: string, change: (list: PendingStop[]) => { write: boolean; result: T }): Promise<T> {
    return withStoreFileLock(FILE, async () => {
      try {
        const list = [...(await read())];
        const { write, result } = change(list);
        if (write) {
          const handle = await openStore(FILE);
          await handle.setAndSave(KEY, list);
          state.publish(list);
        }
        return result;
      } catch (error) {
        log.error(failure, error);
        throw error;
      }
    });
  }

  function addInto(list: PendingStop[], stop: PendingStop): PendingStop {
    const index = list.findIndex((s) => s.server_time_entry_id === stop.server_time_entry_id);
    if (index === -1) {
      list.push(stop);
      return stop;
    }
    log.info(`[PendingStopStore] Stop for entry ${stop.server_time_entry_id} already in queue, updating`);
    const merged = { ...list[index]!, ...stop, updated_at: isoNow(scheduler) };
    list[index] = merged;
    return merged;
  }

  function update(serverId: number, changes: PendingStopUpdate): Promise<PendingStop | null> {
    return cycle('[PendingStopStore] Failed to update entry:', (list) => {
      const index = list.findIndex((s) => s.server_time_entry_id === serverId);
      if (index === -1) {
        log.warn(`[PendingStopStore] Entry not found: ${serverId}`);
        return { write: false, result: null };
      }
      const current = list[index]!;
      const merged = { ...current, ...resolve(changes, current), server_time_entry_id: serverId, updated_at: isoNow(scheduler) };
      list[index] = merged;
      return { write: true, result: merged };
    });
  }

  async function getPending(): Promise<PendingStop[]> {
    return (await getAll()).filter((s) => s.status === 'queued' || s.status === 'failed');
  }

  return {
    getState: state.getState,
    subscribe: state.subscribe,
    getAll,

    async getByStatus(status: PendingStopStatus): Promise<PendingStop[]> {
      return (await getAll()).filter((s) => s.status === status);
    },

    getPending,

    async getStats(): Promise<PendingStopStats> {
      const list = await getAll();
      const count = (status: PendingStopStatus) => list.filter((s) => s.status === status).length;
      return {
        total: list.length,
        queued: count('queued'),
        syncing: count('syncing'),
        failed: count('failed'),
        failedRepeatedly: list.filter(isRepeatedlyFailedStop).length,
      };
    },

    add(stop: PendingStop): Promise<PendingStop> {
      return cycle('[PendingStopStore] Failed to add entry:', (list) => ({ write: true, result: addInto(list, stop) }));
    },

    update,

    updateMany(items: { server_time_entry_id: number; updates: PendingStopUpdate }[]): Promise<number> {
      return cycle('[PendingStopStore] Failed to update entries:', (list) => {
        const updatedAt = isoNow(scheduler);
        let changed = 0;
        for (const { server_time_entry_id, updates } of items) {
          const index = list.findIndex((s) => s.server_time_entry_id === server_time_entry_id);
          if (index === -1) continue;
          const current = list[index]!;
          list[index] = { ...current, ...resolve(updates, current), server_time_entry_id, updated_at: updatedAt };
          changed += 1;
        }
        return { write: changed > 0, result: changed };
      });
    },

    markAsSyncing(serverId: number): Promise<PendingStop | null> {
      return update(serverId, { status: 'syncing', sync_started_at: isoNow(scheduler), sync_owner_id: PENDING_STOP_OWNER_ID });
    },

    markAsSynced(serverId: number): Promise<PendingStop | null> {
      return update(serverId, { status: 'synced', sync_started_at: null, sync_owner_id: null });
    },

    markAsFailed(serverId: number, error: string): Promise<PendingStop | null> {
      return update(serverId, (stop) => {
        const attempts = (stop.retry_count ?? 0) + 1;
        return {
          status: 'failed',
          last_error: error,
          retry_count: attempts,
          next_retry_at: new Date(scheduler.now() + retryDelayMs(attempts)).toISOString(),
          sync_started_at: null,
          sync_owner_id: null,
        };
      });
    },

    // Failed stops become due at once (the indicator's "Retry failed"); answers how many.
    retryFailedNow(): Promise<number> {
      return cycle('[PendingStopStore] Failed to update entries:', (list) => {
        const updatedAt = isoNow(scheduler);
        let changed = 0;
        list.forEach((stop, index) => {
          if (stop.status !== 'failed') return;
          list[index] = { ...stop, status: 'queued', next_retry_at: null, updated_at: updatedAt };
          changed += 1;
        });
        return { write: changed > 0, result: changed };
      });
    },

    recoverSyncing(): Promise<number> {
      return cycle('[PendingStopStore] Failed to recover syncing entries:', (list) => {
        const nowMs = scheduler.now();
        const updatedAt = isoNow(scheduler);
        let recovered = 0;
        list.forEach((stop, index) => {
          if (!isStuckSyncing(stop, nowMs)) return;
          list[index] = { ...stop, status: 'queued', sync_started_at: null, sync_owner_id: null, updated_at: updatedAt };
          recovered += 1;
        });
        if (recovered > 0) log.info(`[PendingStopStore] Recovered ${recovered} stops stuck in syncing`);
        return { write: recovered > 0, result: recovered };
      });
    },

    removeSynced(): Promise<number> {
      return cycle('[PendingStopStore] Failed to remove synced entries:', (list) => {
        const kept = list.filter((s) => s.status !== 'synced');
        const removed = list.length - kept.length;
        list.splice(0, list.length, ...kept);
        return { write: removed > 0, result: removed };
      });
    },

    async getByServerId(serverId: number): Promise<PendingStop | null> {
      return (await getAll()).find((s) => s.server_time_entry_id === serverId) ?? null;
    },

    clear(): Promise<void> {
      return cycle('[PendingStopStore] Failed to clear queue:', (list) => {
        list.length = 0;
        return { write: true, result: undefined };
      });
    },

    // The locked cycle, for a service whose lookup and write must not be split.
    transact<T>(failure: string, change: (list: PendingStop[]) => T): Promise<T> {
      return cycle(failure, (list) => ({ write: true, result: change(list) }));
    },

    addInto,
  };
}

export type PendingStopStore = ReturnType<typeof createPendingStopStore>;

export const pendingStopStore: PendingStopStore = createPendingStopStore();

import { createUuidV4 } from '../foundation/deviceIdentity';
import { createLogger } from '../foundation/logger';
import { openStore } from '../foundation/storeHandle';
import { StoreFiles } from '../foundation/storeCatalog';
import { withStoreFileLock } from '../foundation/storeLock';
import { isoNow, systemScheduler, type Scheduler } from '../foundation/timers';
import { isStuckSyncing } from '../entries/syncRecovery';
import type { UsageType } from './usageNaming';

// Usage tallies waiting for the server, and checkpoints of the running session, in
// "tracker-usage-queue.json" under "usage_queue"; one item per usage session uid.

const log = createLogger('UsageQueue');

export interface UsageItem {
  type: UsageType;
  name: string;
  time_spent: number;
}

export type UsageQueueStatus = 'checkpoint' | 'queued' | 'syncing' | 'synced' | 'failed';

export interface UsageQueueItem {
  client_uid: string;
  time_entry_id: number | null;
  offline_time_entry_client_uid: string | null;
  organization_id: number | null;
  usage_data: UsageItem[];
  session_start_time: string;
  session_end_time: string;
  total_duration: number;
  status: UsageQueueStatus;
  last_error: string | null;
  retry_count: number;
  next_retry_at?: string | null;
  sync_started_at?: string | null;
  sync_owner_id?: string | null;
  created_at?: string;
  updated_at?: string;
}

export interface UsageQueueStats {
  total: number;
  queued: number;
  syncing: number;
  failed: number;
}

const KEY = 'usage_queue';
const FILE = StoreFiles.usageQueue;
export const RETRY_BASE_MS = 30000;
export const RETRY_MAX_MS = 600000;

function makeRunId(): string {
  try {
    return createUuidV4();
  } catch {
    return `usage-${Date.now()}-${Math.random()}`;
  }
}

// Tells this run's send attempts from an earlier run's; only recorded.
export const USAGE_SYNC_OWNER_ID = makeRunId();

export function retryDelayMs(previousRetryCount: number): number {
  return Math.min(RETRY_BASE_MS * 2 ** Math.max(0, previousRetryCount), RETRY_MAX_MS);
}

function isPurgeable(item: UsageQueueItem): boolean {
  const empty = !Array.isArray(item.usage_data) || item.usage_data.length === 0;
  return empty || (item.time_entry_id == null && !item.offline_time_entry_client_uid);
}

export function createUsageQueueStore(scheduler: Scheduler = systemScheduler) {
  async function read(): Promise<UsageQueueItem[]> {
    const handle = await openStore(FILE);
    const value = await handle.get<unknown>(KEY);
    return Array.isArray(value) ? (value as UsageQueueItem[]) : [];
  }

  async function getAll(): Promise<UsageQueueItem[]> {
    try {
      return await read();
    } catch (error) {
      log.error('Failed to read the usage queue:', error);
      return [];
    }
  }

  // One locked read-change-write cycle; a failed read fails it, so nothing unread is overwritten.
  function cycle<T>(failure: string, change: (list: UsageQueueItem[]) => { write: boolean; result: T }): Promise<T> {
    return withStoreFileLock(FILE, async () => {
      try {
        const list = [...(await read())];
        const { write, result } = change(list);
        if (write) {
          const handle = await openStore(FILE);
          await handle.setAndSave(KEY, list);
        }
        return result;
      } catch (error) {
        log.error(failure, error);
        throw error;
      }
    });
  }

  function put(item: UsageQueueItem, keepCreatedAt: boolean, emptyMessage: string): Promise<void> {
    if (!Array.isArray(item.usage_data) || item.usage_data.length === 0) {
      log.warn(emptyMessage);
      return Promise.resolve();
    }
    return cycle('Failed to write usage entry:', (list) => {
      const now = isoNow(scheduler);
      const index = list.findIndex((i) => i.client_uid === item.client_uid);
      if (index === -1) {
        list.push({ ...item, created_at: keepCreatedAt ? (item.created_at ?? now) : now, updated_at: now });
      } else {
        const old = list[index]!;
        list[index] = { ...old, ...item, created_at: keepCreatedAt ? (old.created_at ?? now) : (item.created_at ?? old.created_at ?? now), updated_at: now };
      }
      return { write: true, result: undefined };
    });
  }

  function update(uid: string, fields: Partial<UsageQueueItem>): Promise<void> {
    return cycle('Failed to update usage entry:', (list) => {
      const index = list.findIndex((i) => i.client_uid === uid);
      if (index === -1) throw new Error(`Usage entry not found: ${uid}`);
      list[index] = { ...list[index]!, ...fields, client_uid: uid, updated_at: isoNow(scheduler) };
      return { write: true, result: undefined };
    });
  }

  function updateEach(uids: readonly string[], fields: (item: UsageQueueItem) => Partial<UsageQueueItem>): Promise<number> {
    const wanted = new Set(uids);
    return cycle('Failed to update usage entries:', (list) => {
      const now = isoNow(scheduler);
      let changed = 0;
      list.forEach((item, index) => {
        if (!wanted.has(item.client_uid)) return;
        list[index] = { ...item, ...fields(item), client_uid: item.client_uid, updated_at: now };
        changed += 1;
      });
      return { write: changed > 0, result: changed };
    });
  }

  async function purgeOrphaned(): Promise<number> {
    try {
      const removed = await cycle('Failed to purge usage entries:', (list) => {
        const keep = list.filter((i) => !isPurgeable(i));
        const n = list.length - keep.length;
        list.splice(0, list.length, ...keep);
        return { write: n > 0, result: n };
      });
      if (removed > 0) log.info(`Purged ${removed} orphaned/empty usage entries`);
      return removed;
    } catch {
      return 0;
    }
  }

  async function getStats(): Promise<UsageQueueStats> {
    try {
      await purgeOrphaned();
      const list = await read();
      const count = (s: UsageQueueStatus) => list.filter((i) => i.status === s).length;
      return { total: list.length, queued: count('queued'), syncing: count('syncing'), failed: count('failed') };
    } catch (error) {
      log.error('Failed to count usage entries:', error);
      return { total: 0, queued: 0, syncing: 0, failed: 0 };
    }
  }

  function remove(uids: readonly string[]): Promise<number> {
    const gone = new Set(uids);
    return cycle('Failed to remove usage entries:', (list) => {
      const keep = list.filter((i) => !gone.has(i.client_uid));
      const n = list.length - keep.length;
      list.splice(0, list.length, ...keep);
      return { write: n > 0, result: n };
    });
  }

  function clearSyncFields() {
    return { sync_started_at: null, sync_owner_id: null, next_retry_at: null };
  }

  return {
    getAll,
    async getByStatus(status: UsageQueueStatus): Promise<UsageQueueItem[]> {
      return (await getAll()).filter((i) => i.status === status);
    },
    async getByClientUid(uid: string): Promise<UsageQueueItem | null> {
      return (await getAll()).find((i) => i.client_uid === uid) ?? null;
    },
    async getByOfflineEntryUid(offlineUid: string): Promise<UsageQueueItem[]> {
      return (await getAll()).filter((i) => i.offline_time_entry_client_uid === offlineUid);
    },
    // Due "queued" and "failed" items; an unreadable retry time counts as due. No attempt limit.
    async getPending(): Promise<UsageQueueItem[]> {
      await purgeOrphaned();
      const now = scheduler.now();
      return (await getAll()).filter((i) => {
        if (i.status !== 'queued' && i.status !== 'failed') return false;
        if (!i.next_retry_at) return true;
        const at = Date.parse(i.next_retry_at);
        return Number.isNaN(at) || at <= now;
      });
    },
    add(item: UsageQueueItem): Promise<void> {
      return put(item, false, 'Skipping add of empty usage data entry');
    },
    async upsert(item: UsageQueueItem): Promise<void> {
      await put(item, true, 'Skipping upsert of empty usage data entry');
      if (item.usage_data.length > 0) log.debug(`Upserted usage entry: ${item.client_uid} (${item.usage_data.length} items)`);
    },
    update,
    remove,
    async removeByClientUid(uid: string): Promise<boolean> {
      return (await remove([uid])) > 0;
    },
    removeSynced(): Promise<number> {
      return cycle('Failed to remove synced usage entries:', (list) => {
        const keep = list.filter((i) => i.status !== 'synced');
        const n = list.length - keep.length;
        list.splice(0, list.length, ...keep);
        return { write: n > 0, result: n };
      });
    },
    clear(): Promise<void> {
      return cycle('Failed to clear the usage queue:', (list) => {
        const had = list.length > 0;
        list.length = 0;
        return { write: had, result: undefined };
      });
    },
    purgeOrphaned,
    markAsSyncing(uids: readonly string[]): Promise<number> {
      const startedAt = isoNow(scheduler);
      return updateEach(uids, () => ({ status: 'syncing', sync_started_at: startedAt, sync_owner_id: USAGE_SYNC_OWNER_ID }));
    },
    markAsSynced(uids: readonly string[]): Promise<number> {
      return updateEach(uids, () => ({ status: 'synced', ...clearSyncFields() }));
    },
    markAsQueued(uids: readonly string[]): Promise<number> {
      return updateEach(uids, () => ({ status: 'queued', ...clearSyncFields() }));
    },
    markAsFailed(uids: readonly string[], message: string): Promise<number> {
      const now = scheduler.now();
      return updateEach(uids, (item) => {
        const previous = Number.isFinite(item.retry_count) ? item.retry_count : 0;
        return {
          status: 'failed',
          last_error: message,
          retry_count: previous + 1,
          sync_started_at: null,
          sync_owner_id: null,
          next_retry_at: new Date(now + retryDelayMs(previous)).toISOString(),
        };
      });
    },
    updateOfflineEntry(offlineUid: string, serverId: number): Promise<number> {
      return cycle('Failed to update usage entries of an offline entry:', (list) => {
        let changed = 0;
        const now = isoNow(scheduler);
        list.forEach((item, index) => {
          if (item.offline_time_entry_client_uid !== offlineUid) return;
          list[index] = { ...item, time_entry_id: serverId, offline_time_entry_client_uid: null, updated_at: now };
          changed += 1;
        });
        return { write: changed > 0, result: changed };
      });
    },
    // The offline uid and the status stay; only items still without a server id change.
    applyTimeEntryMapping(map: ReadonlyMap<string, number>): Promise<number> {
      if (map.size === 0) return Promise.resolve(0);
      return cycle('Failed to apply the time entry mapping:', (list) => {
        let changed = 0;
        const now = isoNow(scheduler);
        list.forEach((item, index) => {
          if (item.time_entry_id != null || !item.offline_time_entry_client_uid) return;
          const serverId = map.get(item.offline_time_entry_client_uid);
          if (serverId === undefined) return;
          list[index] = { ...item, time_entry_id: serverId, updated_at: now };
          changed += 1;
        });
        return { write: changed > 0, result: changed };
      });
    },
    async recoverSyncing(): Promise<number> {
      const now = scheduler.now();
      const stuck = (await getAll()).filter((i) => i.status === 'syncing');
      const due = stuck.filter((i) => isStuckSyncing(i, now)).map((i) => i.client_uid);
      if (due.length > 0) await updateEach(due, () => ({ status: 'queued', ...clearSyncFields() }));
      return stuck.length;
    },
    async recoverCheckpoints(): Promise<number> {
      const uids = (await getAll()).filter((i) => i.status === 'checkpoint').map((i) => i.client_uid);
      if (uids.length === 0) return 0;
      await updateEach(uids, () => ({ status: 'queued' }));
      log.info(`Recovered ${uids.length} orphaned checkpoint entries`);
      return uids.length;
    },
    getStats,
    async getQueuedCount(): Promise<number> {
      const stats = await getStats();
      return stats.queued + stats.failed;
    },
  };
}

export type UsageQueueStore = ReturnType<typeof createUsageQueueStore>;

export const usageQueueStore: UsageQueueStore = createUsageQueueStore();

import { openStore } from '../foundation/storeHandle';
import { StoreFiles } from '../foundation/storeCatalog';
import { withStoreFileLock } from '../foundation/storeLock';
import { isoNow, systemScheduler, type Scheduler } from '../foundation/timers';
import { queueStore as defaultQueueStore, type QueueStore } from './queueStore';
import { log } from '../foundation/logger';

export interface TimeEntryMapping {
  client_uid: string;
  server_id: number;
  synced_at: string;
}

// Retention: a pair is dropped only when it is older than this AND nothing queued
// locally still names its client uid. Media made under an offline id carry it in
// `offline_time_entry_client_uid` until they get a server id, and they can wait in
// their queues for a long time, so age alone is never enough. A pair that was
// dropped anyway can still be recovered from the server by the sync engine's
// reconcile call, which looks entries up by client uid.
export const MAPPING_RETENTION_MS = 30 * 24 * 60 * 60 * 1000;
export const MAPPING_PRUNE_INTERVAL_MS = 24 * 60 * 60 * 1000;

// The queues whose items may refer to an offline entry by its client uid.
export const MAPPING_REFERENCE_QUEUES: readonly { file: string; key: string }[] = [
  { file: StoreFiles.screenshotQueue, key: 'screenshots_queue' },
  { file: StoreFiles.camCaptureQueue, key: 'cam_captures_queue' },
  { file: StoreFiles.usageQueue, key: 'usage_queue' },
];

const KEY = 'mappings';
const FILE = StoreFiles.timeEntryMapping;

export interface MappingStoreDeps {
  scheduler?: Scheduler;
  queue?: QueueStore;
  // Client uids still referred to by queued items; raising means "unknown" and
  // prevents pruning.
  referencedClientUids?: () => Promise<Set<string>>;
}

function asMappings(value: unknown): TimeEntryMapping[] {
  return Array.isArray(value) ? (value as TimeEntryMapping[]) : [];
}

async function referencedByQueues(queue: QueueStore): Promise<Set<string>> {
  const uids = new Set<string>();
  for (const { file, key } of MAPPING_REFERENCE_QUEUES) {
    const handle = await openStore(file);
    const items: unknown = await handle.get<unknown>(key);
    if (items === undefined || items === null) continue;
    if (!Array.isArray(items)) throw new Error(`${file}: ${key} is not a list`);
    for (const item of items as unknown[]) {
      const uid = (item as { offline_time_entry_client_uid?: unknown } | null)?.offline_time_entry_client_uid;
      if (typeof uid === 'string' && uid !== '') uids.add(uid);
    }
  }
  for (const entry of await queue.getAll()) uids.add(entry.client_uid);
  return uids;
}

export function createTimeEntryMappingStore(deps: MappingStoreDeps = {}) {
  const scheduler = deps.scheduler ?? systemScheduler;
  const queue = deps.queue ?? defaultQueueStore;
  const referenced = deps.referencedClientUids ?? (() => referencedByQueues(queue));
  let lastPruneAt: number | null = null;

  // Inside a cycle a read failure propagates: writing over an unread file would
  // drop every pair in it.
  async function read(): Promise<TimeEntryMapping[]> {
    const handle = await openStore(FILE);
    return asMappings(await handle.get<unknown>(KEY));
  }

  async function write(list: TimeEntryMapping[]): Promise<void> {
    const handle = await openStore(FILE);
    await handle.setAndSave(KEY, list);
  }

  function upsertInto(list: TimeEntryMapping[], pairs: [string, number][], syncedAt: string): number {
    let added = 0;
    for (const [client_uid, server_id] of pairs) {
      const index = list.findIndex((m) => m.client_uid === client_uid);
      if (index === -1) {
        list.push({ client_uid, server_id, synced_at: syncedAt });
        added += 1;
      } else {
        list[index] = { client_uid, server_id, synced_at: syncedAt };
      }
    }
    return added;
  }

  async function prune(): Promise<number> {
    lastPruneAt = scheduler.now();
    let keep: Set<string>;
    try {
      keep = await referenced();
    } catch (error) {
      log.warn('[MappingStore] Skipping prune, queued items could not be read:', error);
      return 0;
    }
    const cutoff = scheduler.now() - MAPPING_RETENTION_MS;
    return withStoreFileLock(FILE, async () => {
      const list = await read();
      const kept = list.filter((m) => {
        const at = Date.parse(m.synced_at);
        return keep.has(m.client_uid) || Number.isNaN(at) || at >= cutoff;
      });
      const removed = list.length - kept.length;
      if (removed > 0) {
        await write(kept);
        log.info(`[MappingStore] Pruned ${removed} mappings older than 30 days`);
      }
      return removed;
    });
  }

  // Runs after a successful write, at most once a day; its failure never fails the write.
  async function pruneOccasionally(): Promise<void> {
    if (lastPruneAt !== null && scheduler.now() - lastPruneAt < MAPPING_PRUNE_INTERVAL_MS) return;
    try {
      await prune();
    } catch (error) {
      log.warn('[MappingStore] Prune failed:', error);
    }
  }

  async function loadAll(): Promise<TimeEntryMapping[]> {
    try {
      return await read();
    } catch (error) {
      log.error('[MappingStore] Failed to load mappings:', error);
      return [];
    }
  }

  return {
    async setMapping(clientUid: string, serverId: number): Promise<void> {
      try {
        await withStoreFileLock(FILE, async () => {
          const list = await read();
          upsertInto(list, [[clientUid, serverId]], isoNow(scheduler));
          await write(list);
        });
        log.info(`[MappingStore] Set mapping: ${clientUid} -> ${serverId}`);
      } catch (error) {
        log.error('[MappingStore] Failed to set mapping:', error);
        throw error;
      }
      await pruneOccasionally();
    },

    async bulkUpsert(map: Map<string, number> | Record<string, number>): Promise<number> {
      const pairs = map instanceof Map ? [...map.entries()] : Object.entries(map);
      if (pairs.length === 0) return 0;
      let added: number;
      try {
        added = await withStoreFileLock(FILE, async () => {
          const list = await read();
          const count = upsertInto(list, pairs, isoNow(scheduler));
          await write(list);
          return count;
        });
        log.info(`[MappingStore] Bulk upserted ${pairs.length} mappings (${added} new)`);
      } catch (error) {
        log.error('[MappingStore] Failed to bulk upsert:', error);
        return 0;
      }
      await pruneOccasionally();
      return added;
    },

    loadAll,

    async toIdMap(): Promise<Map<string, number>> {
      const map = new Map<string, number>();
      for (const m of await loadAll()) map.set(m.client_uid, m.server_id);
      return map;
    },

    prune,
  };
}

export type TimeEntryMappingStore = ReturnType<typeof createTimeEntryMappingStore>;

export const timeEntryMappingStore: TimeEntryMappingStore = createTimeEntryMappingStore();

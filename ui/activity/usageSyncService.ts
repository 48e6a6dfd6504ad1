import { endpoints } from '../foundation/endpoints';
import { http, type HttpClient } from '../foundation/http';
import { createLogger } from '../foundation/logger';
import { isBackendReachable } from '../foundation/reachability';
import { errorMessage } from '../foundation/timers';
import { queueStore as offlineQueueStore } from '../entries/queueStore';
import { timeEntryMappingStore } from '../entries/timeEntryMappingStore';
import { httpOrgContext, type OrgContext } from '../entries/sync/orgContext';
import { usageQueueStore, type UsageItem, type UsageQueueItem, type UsageQueueStore } from './usageQueueStore';

// Sends queued usage tallies: resolves entries that were started offline, merges all
// pending tallies of one time entry into one list and posts it with an operation id and
// payload hash that are the same for the same items, whatever order they were read in.

const log = createLogger('');

export interface UsageSyncResult {
  success: boolean;
  synced: number;
  failed: number;
  errors: string[];
}

export interface UsageSyncDeps {
  queue?: UsageQueueStore;
  http?: Pick<HttpClient, 'post'>;
  isReachable?: () => Promise<boolean>;
  getMappings?: () => Promise<ReadonlyMap<string, number>>;
  getOfflineEntry?: (clientUid: string) => Promise<{ server_id?: number | null } | null>;
  org?: OrgContext;
  digest?: ((text: string) => Promise<string>) | null;
  browserOnline?: () => boolean;
}

// Lines of the same (type, name) are added up in first-seen order, then sorted by
// "<type>:<name>" with the default locale-aware comparison.
export function mergeUsage(tallies: readonly (readonly UsageItem[])[]): UsageItem[] {
  const merged: UsageItem[] = [];
  for (const tally of tallies) {
    for (const line of tally) {
      const existing = merged.find((m) => m.type === line.type && m.name === line.name);
      if (existing) existing.time_spent += line.time_spent;
      else merged.push({ type: line.type, name: line.name, time_spent: line.time_spent });
    }
  }
  return merged.sort((a, b) => `${a.type}:${a.name}`.localeCompare(`${b.type}:${b.name}`));
}

function usageJson(list: readonly UsageItem[]): string {
  return JSON.stringify(list.map((i) => ({ type: i.type, name: i.name, time_spent: i.time_spent })));
}

async function webCryptoSha256(text: string): Promise<string> {
  const bytes = await globalThis.crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return [...new Uint8Array(bytes)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function defaultDigest(): ((text: string) => Promise<string>) | null {
  return typeof globalThis.crypto?.subtle?.digest === 'function' ? webCryptoSha256 : null;
}

export async function usageOperation(
  clientUids: readonly string[],
  merged: readonly UsageItem[],
  digest: ((text: string) => Promise<string>) | null = defaultDigest(),
): Promise<{ operation_id: string; payload_hash: string }> {
  const uids = [...clientUids].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const key = `${uids.join('|')}|${usageJson(merged)}`;
  const operationId = digest ? await digest(key) : key.replace(/[^A-Za-z0-9|_-]/g, '').slice(0, 100);
  const payload = `{"operationId":${JSON.stringify(operationId)},"usageData":${usageJson(merged)}}`;
  const payloadHash = digest ? await digest(payload) : payload.slice(0, 64);
  return { operation_id: operationId, payload_hash: payloadHash };
}

export function createUsageSyncService(deps: UsageSyncDeps = {}) {
  const queue = deps.queue ?? usageQueueStore;
  const client = deps.http ?? http;
  const isReachable = deps.isReachable ?? (() => isBackendReachable());
  const getMappings = deps.getMappings ?? (() => timeEntryMappingStore.toIdMap());
  const getOfflineEntry = deps.getOfflineEntry ?? ((uid: string) => offlineQueueStore.getByClientUid(uid));
  const org = deps.org ?? httpOrgContext;
  const digest = deps.digest === undefined ? defaultDigest() : deps.digest;
  const browserOnline = deps.browserOnline ?? (() => typeof navigator === 'undefined' || navigator.onLine !== false);

  async function syncTimeEntryUsage(timeEntryId: number, items: readonly UsageQueueItem[]): Promise<void> {
    const usageData = mergeUsage(items.map((i) => i.usage_data));
    const { operation_id, payload_hash } = await usageOperation(
      items.map((i) => i.client_uid),
      usageData,
      digest,
    );
    const previous = org.get();
    try {
      const itemOrg = items[0]?.organization_id ?? null;
      if (itemOrg !== null) {
        log.info(`[USAGE SYNC] Setting organization context to ${itemOrg} for time entry ${timeEntryId}`);
        org.set(itemOrg);
      } else if (previous === null) {
        throw new Error('Organization context not available - will retry later');
      }
      const answer = await client.post(endpoints.usage.record(timeEntryId), { usage_data: usageData, operation_id, payload_hash });
      log.info(`[USAGE SYNC] API SUCCESS for time entry ${timeEntryId}:`, answer);
    } finally {
      org.set(previous);
      log.info(`[USAGE SYNC] Restored organization context to ${String(previous)}`);
    }
  }

  // Gives items of offline entries their server id where one is known; drops items whose
  // offline entry no longer exists. Returns the items that can be sent.
  async function resolve(items: UsageQueueItem[]): Promise<UsageQueueItem[]> {
    const ready = items.filter((i) => i.time_entry_id != null);
    const waiting = items.filter((i) => i.time_entry_id == null);
    if (waiting.length === 0) return ready;
    let map: ReadonlyMap<string, number>;
    try {
      map = await getMappings();
    } catch {
      map = new Map();
    }
    try {
      for (const item of waiting) {
        const offlineUid = item.offline_time_entry_client_uid;
        if (!offlineUid) {
          log.warn(`[USAGE SYNC] Discarding invalid usage entry ${item.client_uid} (no time_entry_id or offline_uid)`);
          await queue.removeByClientUid(item.client_uid);
          continue;
        }
        let serverId = map.get(offlineUid) ?? null;
        let entry: { server_id?: number | null } | null | undefined;
        if (serverId === null) {
          entry = await getOfflineEntry(offlineUid);
          serverId = entry?.server_id ?? null;
        }
        if (serverId !== null) {
          await queue.updateOfflineEntry(offlineUid, serverId);
          ready.push({ ...item, time_entry_id: serverId, offline_time_entry_client_uid: null });
          log.info(`[USAGE SYNC] Auto-resolved server_id ${serverId} for offline time entry ${offlineUid}`);
        } else if (entry === null) {
          log.warn(`[USAGE SYNC] Discarding orphaned usage entry ${item.client_uid} (parent ${offlineUid} not found)`);
          await queue.removeByClientUid(item.client_uid);
        } else {
          log.info(`[USAGE SYNC] Usage entry ${item.client_uid} waits for offline time entry ${offlineUid}`);
        }
      }
    } catch (error) {
      log.error('[USAGE SYNC] Error auto-resolving time_entry_id for usage:', errorMessage(error));
    }
    return ready;
  }

  async function syncPending(): Promise<UsageSyncResult> {
    log.info('[NETWORK STATUS]', { browserOnline: browserOnline() });
    log.info('[USAGE SYNC] syncPending called');
    const result: UsageSyncResult = { success: true, synced: 0, failed: 0, errors: [] };
    try {
      if (!(await isReachable())) return { ...result, success: false, errors: ['Offline - cannot sync'] };
      const due = await queue.getPending();
      await queue.purgeOrphaned();
      const pending = due.filter(
        (i) => Array.isArray(i.usage_data) && i.usage_data.length > 0 && (i.time_entry_id != null || !!i.offline_time_entry_client_uid),
      );
      if (pending.length === 0) return result;

      const groups = new Map<number, UsageQueueItem[]>();
      for (const item of await resolve(pending)) {
        const id = item.time_entry_id!;
        groups.set(id, [...(groups.get(id) ?? []), item]);
      }
      for (const [timeEntryId, items] of groups) {
        const uids = items.map((i) => i.client_uid);
        await queue.markAsSyncing(uids);
        try {
          await syncTimeEntryUsage(timeEntryId, items);
          result.synced += items.length;
          await queue.markAsSynced(uids);
        } catch (error) {
          const message = errorMessage(error);
          result.failed += items.length;
          result.errors.push(`Time entry ${timeEntryId}: ${message}`);
          await queue.markAsFailed(uids, message);
        }
      }
      await queue.removeSynced();
      result.success = result.failed === 0;
      log.info('[USAGE SYNC] Sync completed:', { synced: result.synced, failed: result.failed });
      return result;
    } catch (error) {
      log.error('[USAGE SYNC] Sync failed:', errorMessage(error));
      return { ...result, success: false, errors: [...result.errors, errorMessage(error)] };
    }
  }

  async function getQueueStats(): Promise<{ total: number; pending: number; failed: number }> {
    try {
      const stats = await queue.getStats();
      return { total: stats.total, pending: stats.queued + stats.failed, failed: stats.failed };
    } catch {
      return { total: 0, pending: 0, failed: 0 };
    }
  }

  return {
    syncPending,
    syncTimeEntryUsage,
    getQueueStats,
    async getQueuedCount(): Promise<number> {
      return (await getQueueStats()).pending;
    },
    async clearQueue(): Promise<void> {
      try {
        await queue.clear();
      } catch (error) {
        log.error('[USAGE SYNC] Failed to clear the usage queue:', errorMessage(error));
      }
    },
  };
}

export type UsageSyncService = ReturnType<typeof createUsageSyncService>;

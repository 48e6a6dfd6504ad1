import { isBackendReachable as defaultReachable } from '../../foundation/reachability';
import { errorMessage, isoNow, systemScheduler, type Scheduler } from '../../foundation/timers';
import { entryTrace } from '../entryTrace';
import {
  pendingStopService as defaultPendingStops,
  type PendingStopService,
  type PendingStopSyncResult,
} from '../pendingStopService';
import { isHeldQueueEntry, queueService as defaultQueueService, type QueueService } from '../queueService';
import { queueStore as defaultQueueStore, type QueueStore, type QueuedTimeEntry } from '../queueStore';
import { timeEntriesApi as defaultApi, type TimeEntriesApi } from '../timeEntriesApi';
import {
  failureConflictId,
  failureMessage,
  failureStatus,
  isForeignAnswer,
  isNetworkLikeFailure,
  isOfflineConflictFailure,
} from '../timeEntryFailures';
import { timeEntryMappingStore as defaultMappings, type TimeEntryMappingStore } from '../timeEntryMappingStore';
import { getSyncMedia, type SyncMedia } from './mediaQueues';
import { httpOrgContext, type OrgContext } from './orgContext';
import { isStaleErrorMessage } from './stale';
import {
  timeEntrySyncApi as defaultSyncApi,
  type BatchSyncItem,
  type ReconcileResult,
  type TimeEntrySyncApi,
} from './timeEntrySyncApi';
import { log } from '../../foundation/logger';

export const BATCH_SIZE = 50;
export const MAX_ENTRY_ATTEMPTS = 3;

export interface PromotionResult {
  success: boolean;
  promoted: number;
  failed: number;
  error: string | null;
  serverId: number | null;
  clientUid: string | null;
  conflictId: number | null;
  conflictClientUid: string | null;
  isRunning: boolean;
}

export interface BatchResult {
  success: boolean;
  synced: number;
  failed: number;
  discarded: number;
  errors: string[];
  idMap: Map<string, number>;
}

export interface TimeEntrySyncResult extends BatchResult {
  screenshotsMapped: number;
  usageMapped: number;
  // Stops of promoted entries sent before the batches (see flushPendingStops).
  pendingStops: PendingStopSyncResult | null;
}

export interface SyncServiceDeps {
  queue?: QueueService;
  queueStore?: QueueStore;
  mappings?: TimeEntryMappingStore;
  pendingStops?: Pick<PendingStopService, 'enqueueStop'>;
  api?: Pick<TimeEntriesApi, 'reconcileOffline'>;
  syncApi?: TimeEntrySyncApi;
  org?: OrgContext;
  isBackendReachable?: () => Promise<boolean>;
  media?: () => SyncMedia;
  scheduler?: Scheduler;
  // Sends the pending stops made from promoted entries before the batches: a batch
  // entry that follows a promoted one on the timeline would otherwise overlap the
  // server entry still running and come back as a timer conflict.
  flushPendingStops?: () => Promise<PendingStopSyncResult>;
}

const emptyBatch = (): BatchResult => ({ success: true, synced: 0, failed: 0, discarded: 0, errors: [], idMap: new Map() });

function batchItem(entry: QueuedTimeEntry): BatchSyncItem {
  const item: BatchSyncItem = {
    client_uid: entry.client_uid,
    project_id: entry.project_id,
    task_id: entry.task_id ?? null,
    started_at: entry.started_at,
    ended_at: entry.stopped_at,
    notes: entry.notes ?? null,
    is_billable: entry.is_billable ?? false,
    source: entry.source ?? 'desktop',
    device_id: entry.device_id ?? null,
  };
  if (entry.source_timezone !== null && entry.source_timezone !== undefined) item.source_timezone = entry.source_timezone;
  if (typeof entry.mouse_count === 'number') item.mouse_count = entry.mouse_count;
  if (typeof entry.keyboard_count === 'number') item.keyboard_count = entry.keyboard_count;
  return item;
}

// A start whose answer never came may have made a server entry of its own. Only the tracking
// controller's run settles that (adopts or ends it); an entry sent before then, by any other
// run, would run beside it or be refused as a conflict and lose its time.
function awaitsLostStart(entry: QueuedTimeEntry): boolean {
  return typeof entry.start_unanswered_at === 'string' && typeof entry.server_id !== 'number';
}

function groupByOrganisation(entries: QueuedTimeEntry[]): { org: number | null; entries: QueuedTimeEntry[] }[] {
  const groups: { org: number | null; entries: QueuedTimeEntry[] }[] = [];
  for (const entry of entries) {
    const org = typeof entry.organization_id === 'number' ? entry.organization_id : null;
    let group = groups.find((g) => g.org === org);
    if (!group) {
      group = { org, entries: [] };
      groups.push(group);
    }
    group.entries.push(entry);
  }
  return groups;
}

function chunks<T>(list: T[], size: number): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
  return out;
}

export function createSyncService(deps: SyncServiceDeps = {}) {
  const queue = deps.queue ?? defaultQueueService;
  const store = deps.queueStore ?? defaultQueueStore;
  const mappings = deps.mappings ?? defaultMappings;
  const pendingStops = deps.pendingStops ?? defaultPendingStops;
  const api = deps.api ?? defaultApi;
  const syncApi = deps.syncApi ?? defaultSyncApi;
  const org = deps.org ?? httpOrgContext;
  const reachable = deps.isBackendReachable ?? defaultReachable;
  const media = deps.media ?? getSyncMedia;
  const scheduler = deps.scheduler ?? systemScheduler;

  // The server already holds an entry with this client uid. When that entry came from
  // a promotion whose answer was lost, it is still running on the server although the
  // local entry has ended: a pending stop with the local end closes it, and the server
  // answers "not running" (counted as done) when it had ended already.
  async function closeExisting(entry: QueuedTimeEntry, serverId: number): Promise<void> {
    if (!entry.stopped_at) return;
    try {
      await pendingStops.enqueueStop({
        server_time_entry_id: serverId,
        intended_ended_at: entry.stopped_at,
        reason: 'promoted_offline_stop',
        organization_id: entry.organization_id ?? null,
        notes: entry.notes,
        mouse_count: entry.mouse_count ?? null,
        keyboard_count: entry.keyboard_count ?? null,
      });
    } catch (error) {
      log.error(`[SyncService] Could not queue the closing stop for ${entry.client_uid}:`, error);
    }
  }

  async function reconcile(uids: string[], warning: string): Promise<ReconcileResult[]> {
    try {
      return await syncApi.reconcileTimeEntries(uids);
    } catch (error) {
      log.warn(warning, error);
      return [];
    }
  }

  // Applies reconcile answers to entries of a batch; `otherwise` handles ids the server does not know.
  async function applyReconciled(
    entries: QueuedTimeEntry[],
    results: ReconcileResult[],
    result: BatchResult,
    otherwise: (entry: QueuedTimeEntry) => Promise<void>,
    conflictError: string | null,
  ): Promise<void> {
    for (const entry of entries) {
      const uid = entry.client_uid;
      const found = results.find((r) => r.client_uid === uid);
      if (found?.status === 'existing' && typeof found.server_id === 'number') {
        await queue.markAsSynced(uid);
        result.synced += 1;
        result.idMap.set(uid, found.server_id);
        await closeExisting(entry, found.server_id);
      } else if (found?.status === 'conflict') {
        await queue.markAsConflict(uid, 'Offline timer conflict requires review.', found.conflict_id ?? null);
        result.failed += 1;
        if (conflictError) result.errors.push(conflictError.replace('{uid}', uid));
      } else if (found?.status === 'discarded') {
        await queue.discardStaleEntry(uid, 'Offline timer conflict was discarded by the user');
        result.discarded += 1;
      } else {
        await otherwise(entry);
      }
    }
  }

  async function syncBatch(entries: QueuedTimeEntry[]): Promise<BatchResult> {
    const result = emptyBatch();
    if (entries.length === 0) return result;
    const items = entries.map(batchItem);
    await queue.markAsSyncing(entries.map((e) => e.client_uid));
    log.info(
      '[SyncService] Batch sync payload:',
      items.map((i) => ({
        client_uid: i.client_uid,
        started_at: i.started_at,
        ended_at: i.ended_at,
        is_running: !i.ended_at,
      })),
    );
    const inBatch = new Map(entries.map((e) => [e.client_uid, e]));

    let answer;
    try {
      answer = await syncApi.batchSyncTimeEntries(items);
    } catch (error) {
      const status = failureStatus(error);
      const message = failureMessage(error) || 'Sync failed';
      const stale = isStaleErrorMessage(message);
      // Only the backend's own 404/410 says the data is gone; the same status from a proxy
      // or a wrong base path would throw away up to a whole batch of offline time.
      const gone = (status === 404 || status === 410) && !isForeignAnswer(error);
      if (gone || ((status === 403 || status === 422) && stale)) {
        log.info(`[Sync] Batch request returned ${status}, discarding all entries as stale`);
        for (const entry of entries) await queue.discardStaleEntry(entry.client_uid, `HTTP ${status}: ${message}`);
        result.discarded += entries.length;
        result.errors.push(`${entries.length} entries discarded (stale data)`);
        return result;
      }
      result.errors.push(message);
      const results = await reconcile(
        entries.map((e) => e.client_uid),
        '[SyncService] Time-entry reconciliation unavailable after failed batch:',
      );
      await applyReconciled(
        entries,
        results,
        result,
        async (entry) => {
          await queue.markAsFailed(entry.client_uid, message);
          result.failed += 1;
        },
        null,
      );
      result.success = result.failed === 0;
      return result;
    }

    const named = new Set<string>();
    for (const ack of [...answer.created, ...answer.existing]) {
      const uid = ack.client_uid;
      if (!uid || !inBatch.has(uid) || named.has(uid)) continue;
      named.add(uid);
      result.synced += 1;
      if (typeof ack.id === 'number') result.idMap.set(uid, ack.id);
    }
    // One write for the whole batch: the queue file is rewritten whole on every change.
    if (named.size > 0) {
      await store.updateMany(
        [...named].map((client_uid) => ({
          client_uid,
          updates: { status: 'synced', sync_started_at: null, sync_owner_id: null },
        })),
      );
    }
    for (const ack of answer.existing) {
      const entry = ack.client_uid ? inBatch.get(ack.client_uid) : undefined;
      if (entry && typeof ack.id === 'number') await closeExisting(entry, ack.id);
    }
    for (const failure of answer.errors) {
      const uid =
        failure.client_uid ??
        (typeof failure.index === 'number' ? (items[failure.index]?.client_uid ?? null) : null);
      if (!uid || !inBatch.has(uid) || named.has(uid)) continue;
      named.add(uid);
      const message = failure.error || 'Unknown error';
      if (failure.code === 'timer_conflict') {
        await queue.markAsConflict(uid, message, failure.conflict_id ?? null);
        result.failed += 1;
        result.errors.push(`Entry ${uid}: ${message}`);
      } else if (isStaleErrorMessage(message)) {
        log.info(`[Sync] Discarding stale item ${uid} reason=stale_error (${message})`);
        await queue.discardStaleEntry(uid, `stale_error (${message})`);
        result.discarded += 1;
      } else if (failure.code) {
        log.warn(`[Sync] Entry ${uid} refused with code ${failure.code}; kept as failed until retried`);
        await queue.markAsHeld(uid, message, failure.code);
        result.failed += 1;
        result.errors.push(`Entry ${uid}: ${message}`);
      } else {
        await queue.markAsFailed(uid, message);
        result.failed += 1;
        result.errors.push(`Entry ${uid}: ${message}`);
      }
    }

    const unnamed = entries.filter((e) => !named.has(e.client_uid));
    if (unnamed.length > 0) {
      const results = await reconcile(
        unnamed.map((e) => e.client_uid),
        '[SyncService] Time-entry reconciliation unavailable:',
      );
      await applyReconciled(
        unnamed,
        results,
        result,
        async (entry) => {
          await queue.markAsFailed(entry.client_uid, 'Time entry was not acknowledged by server');
          result.failed += 1;
          result.errors.push(`Entry ${entry.client_uid}: incomplete server response`);
        },
        'Entry {uid}: offline timer conflict',
      );
    }
    result.success = result.failed === 0;
    return result;
  }

  async function promoteRunningOfflineEntry(): Promise<PromotionResult> {
    const outcome: PromotionResult = {
      success: true,
      promoted: 0,
      failed: 0,
      error: null,
      serverId: null,
      clientUid: null,
      conflictId: null,
      conflictClientUid: null,
      isRunning: false,
    };
    const entry = await queue.getRunningEntry();
    if (!entry) {
      log.info('[Sync] No running offline entry to promote');
      return outcome;
    }
    const uid = entry.client_uid;
    if (typeof entry.server_id === 'number') {
      log.info(`[Sync] Running entry already promoted (server_id=${entry.server_id})`);
      return { ...outcome, serverId: entry.server_id, clientUid: uid, isRunning: true };
    }
    if (awaitsLostStart(entry)) {
      log.info(`[Sync] Running entry ${uid} waits until its unanswered start is settled`);
      return outcome;
    }
    log.info(`[Sync] Promoting running offline entry client_uid=${uid}`);
    log.info(
      `[Sync:Promotion] PRE-PROMOTE: client_uid=${uid}, project_id=${entry.project_id}, started_at=${entry.started_at}`,
    );
    async function record(serverId: number, startedAt: string, endedAt: string | null): Promise<PromotionResult> {
      log.info(
        `[Sync:Promotion] SERVER RESPONSE: id=${serverId}, started_at=${startedAt}, ended_at=${endedAt ?? 'null'}`,
      );
      await store.update(uid, endedAt ? { server_id: serverId, status: 'synced', stopped_at: endedAt } : { server_id: serverId });
      const after = await store.getByClientUid(uid);
      log.info(
        `[Sync:Promotion] VERIFY QUEUE UPDATE: client_uid=${uid}, server_id=${String(after?.server_id ?? null)}`,
      );
      await mappings.setMapping(uid, serverId);
      log.info(`[Sync] ✓ Promoted: client_uid=${uid} → server_id=${serverId}`);
      entryTrace(
        {
          phase: 'promote_running_offline',
          client_uid: uid,
          server_id: serverId,
          source: 'offline',
          started_at: entry!.started_at,
          stopped_at: endedAt,
          queueStoreStatus: after?.status ?? null,
        },
        scheduler,
      );
      return { ...outcome, promoted: 1, serverId, clientUid: uid, isRunning: !endedAt };
    }

    // The request may have reached the server with only its answer lost: ask the server
    // before reporting a failure, or the entry would be created a second time later
    // and the server's copy would run on after the local stop.
    async function repairLostAnswer(): Promise<number | null> {
      try {
        const [found] = (await syncApi.reconcileTimeEntries([uid])).filter((r) => r.client_uid === uid);
        return found?.status === 'existing' && typeof found.server_id === 'number' ? found.server_id : null;
      } catch {
        return null;
      }
    }

    try {
      const answer = await api.reconcileOffline({
        project_id: entry.project_id,
        task_id: entry.task_id,
        started_at: entry.started_at,
        source_timezone: entry.source_timezone,
        notes: entry.notes,
        is_billable: entry.is_billable,
        client_uid: uid,
        device_id: entry.device_id,
      });
      return await record(answer.id, answer.started_at, answer.ended_at ?? null);
    } catch (error) {
      if (isNetworkLikeFailure(error)) {
        const serverId = await repairLostAnswer();
        if (serverId !== null) {
          try {
            return await record(serverId, entry.started_at, null);
          } catch {
            // Reported as the original failure below.
          }
        }
      }
      const message = failureMessage(error) || 'Promotion failed';
      log.error('[Sync] ✗ Failed to promote running entry:', message);
      const failed: PromotionResult = { ...outcome, success: false, failed: 1, error: message };
      if (isOfflineConflictFailure(error)) {
        const conflictId = failureConflictId(error);
        try {
          await queue.markAsConflict(uid, message, conflictId);
        } catch (markError) {
          log.error('[Sync] Could not mark the running entry as a conflict:', markError);
        }
        return { ...failed, clientUid: uid, conflictId, conflictClientUid: uid };
      }
      return failed;
    }
  }

  async function resolveServerConflicts(): Promise<void> {
    let conflicts;
    try {
      conflicts = await syncApi.listTimerConflicts();
    } catch (error) {
      log.warn('[SyncService] Could not fetch server timer conflicts:', error);
      return;
    }
    if (conflicts.length === 0) return;
    log.info(
      `[SyncService] Found ${conflicts.length} pending timer conflict(s) on server. Auto-resolving as accept_trimmed...`,
    );
    for (const conflict of conflicts) {
      try {
        await syncApi.resolveTimerConflict(conflict.id, 'accept_trimmed');
        log.info(`[SyncService] ✓ Auto-resolved timer conflict ${conflict.id} (${conflict.client_uid})`);
      } catch (error) {
        log.warn(
          `[SyncService] Could not resolve conflict ${conflict.id} as accept_trimmed, attempting discard fallback:`,
          error,
        );
        try {
          await syncApi.resolveTimerConflict(conflict.id, 'discard');
        } catch {
          // The conflict stays on the server and is listed again at the next run.
        }
      }
    }
  }

  async function reconcileLocalConflicts(result: TimeEntrySyncResult): Promise<void> {
    const conflicts = await store.getByStatus('conflict');
    if (conflicts.length === 0) return;
    let results: ReconcileResult[];
    try {
      results = await syncApi.reconcileTimeEntries(conflicts.map((e) => e.client_uid));
    } catch (error) {
      result.success = false;
      result.errors.push(failureMessage(error) || 'Conflict reconciliation failed');
      return;
    }
    for (const entry of conflicts) {
      const uid = entry.client_uid;
      const found = results.find((r) => r.client_uid === uid);
      if (found?.status === 'existing' && typeof found.server_id === 'number') {
        await queue.markAsSynced(uid);
        await mappings.setMapping(uid, found.server_id);
        result.idMap.set(uid, found.server_id);
        log.info(`[SyncService] Reconciled conflict entry ${uid} -> server_id=${found.server_id}`);
      } else if (found?.status === 'discarded') {
        await queue.discardStaleEntry(uid, 'Offline timer conflict was discarded');
        result.discarded += 1;
      } else {
        result.failed += 1;
        result.errors.push(`Entry ${uid}: offline timer conflict requires review`);
      }
    }
  }

  async function handOverPromoted(entry: QueuedTimeEntry): Promise<void> {
    const serverId = entry.server_id!;
    const end = entry.stopped_at || entry.updated_at || isoNow(scheduler);
    const trace = {
      client_uid: entry.client_uid,
      server_id: serverId,
      source: 'offline',
      started_at: entry.started_at,
      stopped_at: entry.stopped_at,
      intended_ended_at: end,
      queueStoreStatus: entry.status,
    };
    entryTrace({ phase: 'sync_entry_decision', ...trace, decision: 'enqueue_pending_stop' }, scheduler);
    log.info(`[SyncService] Enqueueing pendingStop for promoted entry: server_id=${serverId}, ended_at=${end}`);
    await pendingStops.enqueueStop({
      server_time_entry_id: serverId,
      intended_ended_at: end,
      reason: 'promoted_offline_stop',
      organization_id: entry.organization_id ?? null,
      notes: entry.notes,
      mouse_count: entry.mouse_count ?? null,
      keyboard_count: entry.keyboard_count ?? null,
    });
    entryTrace({ phase: 'enqueue_pending_stop', ...trace }, scheduler);
    await queue.markAsSynced(entry.client_uid);
    log.info(`[SyncService] ✓ Promoted entry ${entry.client_uid} moved to pendingStop queue`);
  }

  async function syncAll(): Promise<TimeEntrySyncResult> {
    const result: TimeEntrySyncResult = { ...emptyBatch(), screenshotsMapped: 0, usageMapped: 0, pendingStops: null };
    if (!(await reachable())) return { ...result, success: false, errors: ['Cannot reach server'] };
    const pending = await queue.getPendingEntries();

    await resolveServerConflicts();
    await reconcileLocalConflicts(result);

    if (pending.length > 0) {
      log.info(`[SyncService] Syncing ${pending.length} time entries`);
      const promoted = pending.filter((e) => typeof e.server_id === 'number');
      const rest = pending.filter((e) => typeof e.server_id !== 'number');
      if (promoted.length > 0) {
        log.info(`[SyncService] Found ${promoted.length} promoted entries - need to stop via pendingStopService`);
        for (const entry of promoted) {
          try {
            await handOverPromoted(entry);
          } catch (error) {
            result.failed += 1;
            result.success = false;
            result.errors.push(`Entry ${entry.client_uid}: ${errorMessage(error)}`);
          }
        }
        if (deps.flushPendingStops) result.pendingStops = await deps.flushPendingStops();
      }

      const toSync: QueuedTimeEntry[] = [];
      for (const entry of rest) {
        if (isHeldQueueEntry(entry) || awaitsLostStart(entry)) continue;
        if ((entry.retry_count ?? 0) >= MAX_ENTRY_ATTEMPTS) {
          if (isStaleErrorMessage(entry.last_error)) {
            log.info(`[Sync] Discarding stale time entry client_uid=${entry.client_uid}`);
            await queue.discardStaleEntry(entry.client_uid, `Max retries exceeded: ${entry.last_error ?? ''}`);
            result.discarded += 1;
            continue;
          }
          log.info(`[Sync] Resetting retry count for transient failed entry client_uid=${entry.client_uid}`);
          await store.update(entry.client_uid, { retry_count: 0, status: 'queued' });
          toSync.push({ ...entry, retry_count: 0, status: 'queued' });
        } else {
          toSync.push(entry);
        }
      }

      const previousOrg = org.get();
      const groups = groupByOrganisation(toSync);
      log.info(`[SyncService] Grouped ${toSync.length} entries into ${groups.length} org group(s)`);
      try {
        for (const group of groups) {
          // Entries without an organisation go out under the one in force before the run.
          const target = group.org ?? previousOrg;
          if (org.get() !== target) org.set(target);
          if (group.org !== null) log.info(`[SyncService] Syncing ${group.entries.length} entries for org ${group.org}`);
          for (const batch of chunks(group.entries, BATCH_SIZE)) {
            const one = await syncBatch(batch);
            result.synced += one.synced;
            result.failed += one.failed;
            result.discarded += one.discarded;
            result.errors.push(...one.errors);
            for (const [uid, id] of one.idMap) result.idMap.set(uid, id);
            if (!one.success) result.success = false;
          }
        }
      } finally {
        if (org.get() !== previousOrg) org.set(previousOrg);
      }
    }
    // Also clears conflicts reconciled above when nothing else was pending.
    await queue.cleanupSynced();

    if (result.idMap.size > 0) {
      log.info(`[SyncService] Updating mapping store with ${result.idMap.size} mappings`);
      await mappings.bulkUpsert(result.idMap);
    }

    const { screenshots, usage } = media();
    if (screenshots) {
      result.screenshotsMapped = await screenshots.applyTimeEntryMapping(await mappings.toIdMap());
      if (result.screenshotsMapped > 0) log.info(`[SyncService] Applied mapping to ${result.screenshotsMapped} screenshots`);
    }
    if (usage && result.idMap.size > 0) {
      log.info(`[SyncService] Updating usage queue for ${result.idMap.size} synced offline entries`);
      result.usageMapped = await usage.applyTimeEntryMapping(result.idMap);
      log.info(`[SyncService] Applied mapping to ${result.usageMapped} usage entries`);
      try {
        log.info('[SyncService] Usage sync result:', await usage.syncPending());
      } catch (error) {
        log.error('[SyncService] Failed to sync usage entries:', error);
      }
    }
    return result;
  }

  // Stopped promoted entries become pending stops now, so that the pending-stop pass
  // that precedes the promotion ends their server entries first: promoting the next
  // running entry while an earlier one still runs on the server makes a conflict that
  // the automatic resolution can only discard.
  async function handOverStoppedPromoted(): Promise<number> {
    const promoted = (await queue.getPendingEntries()).filter((e) => typeof e.server_id === 'number');
    let handed = 0;
    for (const entry of promoted) {
      try {
        await handOverPromoted(entry);
        handed += 1;
      } catch (error) {
        log.error(`[SyncService] Could not hand over promoted entry ${entry.client_uid}:`, error);
      }
    }
    return handed;
  }

  async function getPendingCount(): Promise<number> {
    const [pending, conflicts] = await Promise.all([queue.getPendingEntries(), store.getByStatus('conflict')]);
    return pending.length + conflicts.length;
  }

  return { promoteRunningOfflineEntry, syncAll, syncBatch, getPendingCount, handOverStoppedPromoted };
}

export type SyncService = ReturnType<typeof createSyncService>;

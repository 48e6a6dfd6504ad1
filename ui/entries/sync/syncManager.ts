import { http as defaultHttp, type HttpClient } from '../../foundation/http';
import { isBackendReachable as defaultReachable, isRecentlyReachable } from '../../foundation/reachability';
import { NETWORK_CHECK_INTERVAL_MS } from '../../foundation/networkStatus';
import { isoNow, systemScheduler, type Scheduler } from '../../foundation/timers';
import type { PendingStopSyncResult } from '../pendingStopService';
import {
  isRepeatedlyFailedStop,
  pendingStopStore as defaultStopStore,
  type PendingStop,
  type PendingStopStore,
} from '../pendingStopStore';
import { isHeldQueueEntry, isPendingQueueEntry, queueService as defaultQueueService, type QueueService } from '../queueService';
import { queueStore as defaultQueueStore, type QueuedTimeEntry, type QueueStore } from '../queueStore';
import { failureMessage } from '../timeEntryFailures';
import { timeEntryMappingStore as defaultMappings, type TimeEntryMappingStore } from '../timeEntryMappingStore';
import { syncCamCaptures } from './camCaptureSync';
import { getSyncMedia, type MediaQueueItem, type MediaQueueStats, type SyncMedia } from './mediaQueues';
import { createSyncLane, type SyncLane } from './syncLane';
import type { SyncService } from './syncService';
import { timeEntrySyncApi as defaultSyncApi, type TimeEntrySyncApi } from './timeEntrySyncApi';
import { log } from '../../foundation/logger';

export type SyncStatus = 'synced' | 'syncing' | 'pending' | 'offline' | 'error';

export interface PendingCounts {
  screenshots: number;
  camCaptures: number;
  timeEntries: number;
  timerConflicts: number;
  pendingStops: number;
  usageData: number;
  authenticationBlocked: number;
  dependencyBlocked: number;
  permanentFailures: number;
  // Pending stops that failed repeatedly: shown among the failed items, sent again by "Retry failed".
  failedStops: number;
  // Time entries refused with a code this client does not know: shown among the failed
  // items, sent again by "Retry failed".
  failedEntries: number;
  total: number;
}

export interface SyncState {
  status: SyncStatus;
  pendingCounts: PendingCounts;
  isOnline: boolean;
  isSyncing: boolean;
  lastSyncAt: string | null;
  lastError: string | null;
}

export interface PromotedEntry {
  serverId: number;
  clientUid: string;
  isRunning: boolean;
}

export interface FullSyncResult {
  success: boolean;
  pendingStopsSynced: number;
  pendingStopsFailed: number;
  runningEntriesPromoted: number;
  runningEntriesFailed: number;
  promotedEntry: PromotedEntry | null;
  timerConflictClientUid: string | null;
  screenshotsSynced: number;
  screenshotsFailed: number;
  camCapturesSynced: number;
  camCapturesFailed: number;
  timeEntriesSynced: number;
  timeEntriesFailed: number;
  usageDataSynced: number;
  usageDataFailed: number;
  error: string | null;
}

export type SyncStateListener = (state: SyncState) => void;

export const MEDIA_RECONCILE_CHUNK = 100;

const zeroCounts = (): PendingCounts => ({
  screenshots: 0,
  camCaptures: 0,
  timeEntries: 0,
  timerConflicts: 0,
  pendingStops: 0,
  usageData: 0,
  authenticationBlocked: 0,
  dependencyBlocked: 0,
  permanentFailures: 0,
  failedStops: 0,
  failedEntries: 0,
  total: 0,
});

const zeroStats = (): MediaQueueStats => ({
  queued: 0,
  syncing: 0,
  failed: 0,
  authenticationBlocked: 0,
  dependencyBlocked: 0,
  permanent: 0,
});

export const emptyFullSyncResult = (): FullSyncResult => ({
  success: true,
  pendingStopsSynced: 0,
  pendingStopsFailed: 0,
  runningEntriesPromoted: 0,
  runningEntriesFailed: 0,
  promotedEntry: null,
  timerConflictClientUid: null,
  screenshotsSynced: 0,
  screenshotsFailed: 0,
  camCapturesSynced: 0,
  camCapturesFailed: 0,
  timeEntriesSynced: 0,
  timeEntriesFailed: 0,
  usageDataSynced: 0,
  usageDataFailed: 0,
  error: null,
});

export interface SyncManagerDeps {
  syncService: SyncService;
  // The pending-stop pass itself, unguarded: the full sync runs it inside the lane it holds.
  syncPendingStops: () => Promise<PendingStopSyncResult>;
  lane?: SyncLane;
  queue?: QueueService;
  queueStore?: QueueStore;
  stopStore?: PendingStopStore;
  mappings?: TimeEntryMappingStore;
  syncApi?: TimeEntrySyncApi;
  http?: HttpClient;
  isBackendReachable?: () => Promise<boolean>;
  media?: () => SyncMedia;
  scheduler?: Scheduler;
}

const isBlocked = (code: string | null | undefined) => code === 'authentication_blocked' || code === 'dependency_blocked';
const SCREENSHOT_TERMINAL_CODES = ['validation_failed', 'screenshot_quota_user', 'screenshot_quota_org', 'local_media_missing'];

export function createSyncManager(deps: SyncManagerDeps) {
  const syncService = deps.syncService;
  const lane = deps.lane ?? createSyncLane();
  const queue = deps.queue ?? defaultQueueService;
  const queueStore = deps.queueStore ?? defaultQueueStore;
  const stopStore = deps.stopStore ?? defaultStopStore;
  const mappings = deps.mappings ?? defaultMappings;
  const syncApi = deps.syncApi ?? defaultSyncApi;
  const client = deps.http ?? defaultHttp;
  const reachable = deps.isBackendReachable ?? defaultReachable;
  // The totals refresh (every few seconds) shows the network monitor's last answer rather
  // than asking the backend again; a sync itself always asks.
  const reachableForState = deps.isBackendReachable ?? (() => isRecentlyReachable(NETWORK_CHECK_INTERVAL_MS));
  const media = deps.media ?? getSyncMedia;
  const scheduler = deps.scheduler ?? systemScheduler;

  let state: SyncState = {
    status: 'synced',
    pendingCounts: zeroCounts(),
    isOnline: true,
    isSyncing: false,
    lastSyncAt: null,
    lastError: null,
  };
  const listeners = new Set<SyncStateListener>();

  function setState(changes: Partial<SyncState>): void {
    state = { ...state, ...changes };
    for (const listener of [...listeners]) {
      try {
        listener(state);
      } catch (error) {
        log.error('[SyncManager] listener failed:', error);
      }
    }
  }

  async function safeStats(read: (() => Promise<MediaQueueStats>) | undefined): Promise<MediaQueueStats> {
    if (!read) return zeroStats();
    try {
      return { ...zeroStats(), ...(await read()) };
    } catch {
      return zeroStats();
    }
  }

  // What the last refresh read, so a change of the local queues can be counted at once
  // without reading every queue or probing the backend again.
  interface Inputs {
    ss: MediaQueueStats;
    cam: MediaQueueStats;
    timeEntries: number;
    timerConflicts: number;
    pendingStops: number;
    failedStops: number;
    failedEntries: number;
    usage: number;
  }
  let inputs: Inputs = {
    ss: zeroStats(),
    cam: zeroStats(),
    timeEntries: 0,
    timerConflicts: 0,
    pendingStops: 0,
    failedStops: 0,
    failedEntries: 0,
    usage: 0,
  };

  function derive(from: Inputs, online: boolean): { status: SyncStatus; pendingCounts: PendingCounts } {
    const { ss, cam } = from;
    const ssWaiting = ss.queued + ss.syncing;
    const webcam = cam.queued + cam.syncing + cam.failed;
    const auth = ss.authenticationBlocked + cam.authenticationBlocked;
    const waiting = ss.dependencyBlocked + cam.dependencyBlocked;
    const permanent = ss.permanent + cam.permanent;
    const total =
      ssWaiting + ss.failed + webcam + from.timeEntries + from.pendingStops + from.usage + auth + waiting + from.timerConflicts;
    let status: SyncStatus;
    if (state.isSyncing) status = 'syncing';
    else if (!online) status = 'offline';
    else if (state.lastError && total > 0) status = 'error';
    else if (permanent > 0 || from.failedStops > 0 || from.failedEntries > 0) status = 'error';
    else if (total > 0) status = 'pending';
    else status = 'synced';
    return {
      status,
      pendingCounts: {
        screenshots: ssWaiting + ss.failed + ss.authenticationBlocked + ss.dependencyBlocked + ss.permanent,
        camCaptures: webcam + cam.authenticationBlocked + cam.dependencyBlocked + cam.permanent,
        timeEntries: from.timeEntries,
        timerConflicts: from.timerConflicts,
        pendingStops: from.pendingStops,
        usageData: from.usage,
        authenticationBlocked: auth,
        dependencyBlocked: waiting,
        permanentFailures: permanent,
        failedStops: from.failedStops,
        failedEntries: from.failedEntries,
        total,
      },
    };
  }

  const stopCounts = (stops: readonly PendingStop[]) => ({
    pendingStops: stops.filter((s) => s.status === 'queued' || s.status === 'failed').length,
    failedStops: stops.filter(isRepeatedlyFailedStop).length,
  });
  const entryCounts = (entries: readonly QueuedTimeEntry[]) => ({
    timeEntries: entries.filter(isPendingQueueEntry).length,
    timerConflicts: entries.filter((e) => e.status === 'conflict').length,
    failedEntries: entries.filter(isHeldQueueEntry).length,
  });

  async function refreshState(): Promise<SyncState> {
    log.info('[SyncManager] Refreshing state...');
    try {
      const { screenshots, camCaptures, usage } = media();
      const [ss, pending, conflicts, stops, usagePending, cam, online] = await Promise.all([
        safeStats(screenshots && (() => screenshots.getStats())),
        queue.getPendingEntries(),
        queueStore.getByStatus('conflict'),
        stopStore.getStats(),
        usage ? usage.getQueueStats().then((s) => s.pending, () => 0) : Promise.resolve(0),
        safeStats(camCaptures && (() => camCaptures.getStats())),
        reachableForState(),
      ]);
      inputs = {
        ss,
        cam,
        timeEntries: pending.length,
        timerConflicts: conflicts.length,
        pendingStops: stops.queued + stops.failed,
        failedStops: stops.failedRepeatedly ?? 0,
        failedEntries: pending.filter(isHeldQueueEntry).length,
        usage: usagePending,
      };
      const { status, pendingCounts } = derive(inputs, online);
      const c = pendingCounts;
      log.info(
        `[SyncManager] State: status=${status}, pending=${c.total} (ss=${ss.queued + ss.syncing}, ssFailed=${ss.failed}, cam=${cam.queued + cam.syncing + cam.failed}, te=${c.timeEntries}, stops=${c.pendingStops}, usage=${c.usageData}, auth=${c.authenticationBlocked}, waiting=${c.dependencyBlocked}, permanent=${c.permanentFailures}, timerConflicts=${c.timerConflicts}), online=${String(online)}`,
      );
      setState({ status, pendingCounts, isOnline: online });
    } catch (error) {
      log.error('[SyncManager] Failed to refresh state:', error);
      setState({ status: 'error', lastError: failureMessage(error) || 'Unknown error' });
    }
    return state;
  }

  // A stop queued offline or an offline entry stopped shows in the counts at once, not
  // only at the next refresh (which can be 30 s away).
  function recount(changes: Partial<Inputs>): void {
    const next = { ...inputs, ...changes };
    const same = (Object.keys(changes) as (keyof Inputs)[]).every((k) => next[k] === inputs[k]);
    if (same) return;
    inputs = next;
    const { status, pendingCounts } = derive(inputs, state.isOnline);
    setState({ status, pendingCounts });
  }

  function followLocalQueues(): () => void {
    const offs: (() => void)[] = [];
    if (typeof stopStore.subscribe === 'function') {
      offs.push(stopStore.subscribe(() => recount(stopCounts(stopStore.getState()))));
    }
    if (typeof queueStore.subscribe === 'function') {
      offs.push(queueStore.subscribe(() => recount(entryCounts(queueStore.getState()))));
    }
    return () => {
      for (const off of offs) off();
    };
  }
  const unfollowLocalQueues = followLocalQueues();

  // Offline ids of queued media that have no server id yet and no known mapping.
  async function recoverMediaMappings(map: Map<string, number>): Promise<void> {
    const { screenshots, camCaptures } = media();
    if (!screenshots && !camCaptures) return;
    const items: MediaQueueItem[] = [
      ...(screenshots ? await screenshots.getAll() : []),
      ...(camCaptures ? await camCaptures.getAll() : []),
    ];
    const missing = [
      ...new Set(
        items
          .filter((i) => (i.time_entry_id === null || i.time_entry_id === undefined) && i.offline_time_entry_client_uid)
          .map((i) => i.offline_time_entry_client_uid!)
          .filter((uid) => !map.has(uid)),
      ),
    ];
    if (missing.length === 0) return;
    const recovered = new Map<string, number>();
    try {
      for (let i = 0; i < missing.length; i += MEDIA_RECONCILE_CHUNK) {
        for (const r of await syncApi.reconcileTimeEntries(missing.slice(i, i + MEDIA_RECONCILE_CHUNK))) {
          if (r.status === 'existing' && typeof r.server_id === 'number' && r.server_id > 0) recovered.set(r.client_uid, r.server_id);
        }
      }
    } catch (error) {
      log.warn('[SyncManager] Could not reconcile missing time-entry mappings:', error);
    }
    if (recovered.size > 0) {
      await mappings.bulkUpsert(recovered);
      for (const [uid, id] of recovered) map.set(uid, id);
      log.info(`[SyncManager] Recovered ${recovered.size} time-entry mappings for queued media`);
    }
  }

  async function runSteps(result: FullSyncResult): Promise<void> {
    if (!(await reachable())) {
      log.info('[SyncManager] forceSync ABORT: offline');
      setState({ status: 'offline', isOnline: false });
      result.success = false;
      result.error = 'Offline - cannot sync';
      return;
    }

    await syncService.handOverStoppedPromoted();
    log.info('[SyncManager] Syncing pending stops...');
    const stops = await deps.syncPendingStops();
    result.pendingStopsSynced += stops.synced;
    result.pendingStopsFailed += stops.failed;
    if (!stops.success && stops.errors.length > 0) result.error ??= stops.errors[0]!;

    log.info('[SyncManager] Promoting running offline entries...');
    const promotion = await syncService.promoteRunningOfflineEntry();
    result.runningEntriesPromoted = promotion.promoted;
    result.runningEntriesFailed = promotion.failed;
    if (promotion.serverId !== null && promotion.clientUid !== null) {
      result.promotedEntry = { serverId: promotion.serverId, clientUid: promotion.clientUid, isRunning: promotion.isRunning };
      log.info(
        `[SyncManager] ✓ Promoted entry available: serverId=${promotion.serverId}, clientUid=${promotion.clientUid}`,
      );
    }
    result.timerConflictClientUid = promotion.conflictClientUid;
    if (!promotion.success && promotion.error) result.error = promotion.error;

    log.info('[SyncManager] Syncing time entries...');
    const entries = await syncService.syncAll();
    result.timeEntriesSynced = entries.synced;
    result.timeEntriesFailed = entries.failed;
    if (entries.pendingStops) {
      result.pendingStopsSynced += entries.pendingStops.synced;
      result.pendingStopsFailed += entries.pendingStops.failed;
    }
    if (!entries.success) result.error = entries.errors.join('; ');

    log.info('[SyncManager] Syncing newly generated pending stops...');
    const again = await deps.syncPendingStops();
    result.pendingStopsSynced += again.synced;
    result.pendingStopsFailed += again.failed;

    const map = await mappings.toIdMap();
    for (const [uid, id] of entries.idMap) map.set(uid, id);
    if (result.promotedEntry) {
      map.set(result.promotedEntry.clientUid, result.promotedEntry.serverId);
      log.info(
        `[SyncManager] Merged promoted entry mapping: ${result.promotedEntry.clientUid} -> ${result.promotedEntry.serverId}`,
      );
    }

    await recoverMediaMappings(map);

    const { screenshots, camCaptures, usage } = media();
    if (map.size > 0) {
      if (screenshots) {
        const n = await screenshots.applyTimeEntryMapping(map);
        log.info(`[SyncManager] Applied time entry mapping to ${n} screenshots`);
      }
      if (usage) {
        const n = await usage.applyTimeEntryMapping(map);
        log.info(`[SyncManager] Applied time entry mapping to ${n} usage entries`);
      }
    }

    if (screenshots) {
      log.info('[SyncManager] Syncing screenshots...');
      const drained = await screenshots.syncQueuedScreenshots();
      result.screenshotsSynced = drained.synced;
      result.screenshotsFailed = drained.failed;
    }

    if (camCaptures) {
      try {
        const cam = await syncCamCaptures(camCaptures, map, client, scheduler);
        result.camCapturesSynced = cam.synced;
        result.camCapturesFailed = cam.failed;
      } catch (error) {
        log.warn('[SyncManager] ❌ Failed to sync webcam captures:', error);
      }
    }

    if (usage) {
      log.info('[SyncManager] Syncing usage data...');
      try {
        const sent = await usage.syncPending();
        log.info('[SyncManager] Usage sync result:', sent);
        result.usageDataSynced = sent.synced;
        result.usageDataFailed = sent.failed;
      } catch (error) {
        log.error('[SyncManager] Usage sync failed:', error);
        result.usageDataFailed += 1;
        result.error ??= 'Usage sync failed';
      }
    }

    const failures = {
      media: result.screenshotsFailed + result.camCapturesFailed,
      other:
        result.pendingStopsFailed + result.runningEntriesFailed + result.timeEntriesFailed + result.usageDataFailed,
    };
    result.success = failures.media + failures.other === 0;
    state = { ...state, lastSyncAt: isoNow(scheduler) };
    if (!result.success && !result.error) {
      result.error = failures.other === 0 ? 'Media upload failed; will retry.' : `${failures.media + failures.other} items failed to sync`;
    }
    if (result.success) state = { ...state, lastError: null };
    log.info(
      `[SyncManager] forceSync COMPLETE: success=${String(result.success)}, ssSynced=${result.screenshotsSynced}, teSynced=${result.timeEntriesSynced}`,
    );
  }

  async function forceSync(): Promise<FullSyncResult> {
    if (state.isSyncing) {
      log.info('[SyncManager] forceSync NO-OP: already syncing');
      return emptyFullSyncResult();
    }
    log.info('[SyncManager] forceSync START');
    setState({ isSyncing: true, status: 'syncing', lastError: null });
    const result = emptyFullSyncResult();
    try {
      await lane.run(() => runSteps(result));
    } catch (error) {
      const message = failureMessage(error) || 'Sync failed';
      log.error('[SyncManager] forceSync ERROR:', error);
      result.success = false;
      result.error = message;
      state = { ...state, lastError: message };
    } finally {
      state = { ...state, isSyncing: false };
      const refreshed = await refreshState();
      const left = refreshed.pendingCounts.total;
      if (result.success && left > 0) {
        result.success = false;
        result.error = left === 1 ? `${left} item remain pending after sync` : `${left} items remain pending after sync`;
      }
    }
    return result;
  }

  async function retryRecoverableFailures(): Promise<number> {
    const { screenshots, camCaptures } = media();
    let reset = 0;
    reset += await queue.releaseHeld();
    // Failed stops are sent at once: their server entries run on until they land.
    const stops = await stopStore.retryFailedNow();
    if (stops > 0) {
      reset += stops;
      log.info(`[SyncManager] Sending ${stops} failed pending stop(s) again now`);
      try {
        await lane.run(deps.syncPendingStops);
      } catch (error) {
        log.error('[SyncManager] Pending-stop retry failed:', error);
      }
    }
    if (screenshots) {
      for (const item of await screenshots.getAll()) {
        const code = item.error_code ?? null;
        const permanent = item.status === 'permanently_failed' && code !== 'local_media_missing' && code !== 'stale_time_entry';
        if (permanent || code === 'authentication_blocked') {
          await screenshots.resetRetry(item.client_uid);
          reset += 1;
        }
      }
    }
    if (camCaptures) {
      for (const item of await camCaptures.getAll()) {
        if (item.status === 'permanently_failed' || item.error_code === 'authentication_blocked') {
          await camCaptures.resetRetry(item.client_uid);
          reset += 1;
        }
      }
    }
    await refreshState();
    return reset;
  }

  async function deleteTerminalFailures(): Promise<number> {
    const { screenshots, camCaptures } = media();
    let removed = 0;
    if (screenshots) {
      for (const item of await screenshots.getAll()) {
        const code = item.error_code ?? null;
        const terminal =
          item.status === 'permanently_failed' ||
          (item.status === 'failed' && item.retry_count >= 3) ||
          (code !== null && SCREENSHOT_TERMINAL_CODES.includes(code));
        if (terminal && !isBlocked(code)) {
          await screenshots.removeByClientUid(item.client_uid);
          removed += 1;
        }
      }
    }
    if (camCaptures) {
      for (const item of await camCaptures.getAll()) {
        const code = item.error_code ?? null;
        const terminal =
          item.status === 'permanently_failed' ||
          (item.status === 'failed' && item.retry_count >= 5) ||
          code === 'validation_failed';
        if (terminal && !isBlocked(code)) {
          await camCaptures.remove(item.client_uid);
          removed += 1;
        }
      }
    }
    await refreshState();
    return removed;
  }

  return {
    getState: (): SyncState => state,
    subscribe(listener: SyncStateListener): () => void {
      listeners.add(listener);
      try {
        listener(state);
      } catch (error) {
        log.error('[SyncManager] listener failed:', error);
      }
      return () => {
        listeners.delete(listener);
      };
    },
    refreshState,
    forceSync,
    retryRecoverableFailures,
    deleteTerminalFailures,
    // Whether a full sync or a pending-stop sync holds the lane.
    isBusy: (): boolean => state.isSyncing || lane.isBusy(),
    // Stops following the local queues (tests that make many managers).
    dispose: unfollowLocalQueues,
  };
}

export type SyncManager = ReturnType<typeof createSyncManager>;

import { createLogger } from '../foundation/logger';
import { errorMessage, type TimerHandle } from '../foundation/timers';
import { safeEndedAt } from '../entries/entryTrace';
import { isStopWaitingForRetry } from '../entries/pendingStopStore';
import type { QueuedTimeEntry } from '../entries/queueStore';
import type { TimeEntry } from '../entries/timeEntriesApi';
import type { SyncRunResult } from './controllerTypes';
import type { ControllerCore } from './core';
import type { EntrySyncPort } from './entryState';
import { startMatchesClick } from './startFlow';
import type { PendingTotals, SyncMessage } from './types';

// The sync action, its triggers, the promotion follow-up and the pending totals. It reaches
// the active entry only through the entry state's sync port.

export const PENDING_TOTALS_MS = 5000;
export const PERIODIC_SYNC_MS = 300000;
export const OFFLINE_SYNC_GAP_MS = 15000;
// Runs that keep failing are retried ever more rarely, never less often than this.
export const MAX_OFFLINE_SYNC_GAP_MS = 300000;
export const OFFLINE_SYNC_DELAY_MS = 1000;
export const SYNC_MESSAGE_MS = 3000;
export const DEEP_CACHE_DELAY_MS = 10000;
// A due stop's run starts just after its delay ends, so the stop counts as due.
const DUE_STOP_SLACK_MS = 250;

const log = createLogger('');

export interface SyncOrchestrator {
  runSync(options?: { silent?: boolean }): Promise<boolean>;
  refreshPendingTotal(): Promise<PendingTotals>;
  checkOfflineEntries(): Promise<void>;
  periodicSync(): Promise<void>;
  cameOnline(): void;
  scheduleDeepCache(): void;
  refreshDeepCache(): void;
  dispose(): void;
}

export interface SyncOrchestratorOptions {
  entries: EntrySyncPort;
  // Resolves once the queues' items left "syncing" by an earlier run are back in the queue.
  ready: () => Promise<void>;
  started: () => boolean;
}

function isOwnEntry(entry: TimeEntry, deviceId: string | null): boolean {
  if (entry.running_on_this_device === true) return true;
  return typeof entry.device_id === 'string' && entry.device_id !== '' && entry.device_id === deviceId;
}

export function createSyncOrchestrator(core: ControllerCore, options: SyncOrchestratorOptions): SyncOrchestrator {
  const { deps, scheduler, services } = core;
  const { entries } = options;
  let syncMessageTimer: TimerHandle | null = null;
  let deepCacheTimer: TimerHandle | null = null;
  let dueStopTimer: TimerHandle | null = null;
  let lastOfflineSyncAt = 0;
  // Consecutive runs that left work behind; they stretch the gap between automatic runs.
  let failedRuns = 0;

  function setSyncMessage(message: SyncMessage | null, clearAfterMs?: number): void {
    core.cancel(syncMessageTimer);
    syncMessageTimer = null;
    core.update({ syncMessage: message });
    if (message && clearAfterMs !== undefined) {
      syncMessageTimer = core.later(() => {
        syncMessageTimer = null;
        if (core.getState().syncMessage === message) core.update({ syncMessage: null });
      }, clearAfterMs);
    }
  }

  function retryGap(): number {
    return Math.min(OFFLINE_SYNC_GAP_MS * 2 ** Math.min(failedRuns, 10), MAX_OFFLINE_SYNC_GAP_MS);
  }

  // A start whose answer was lost may have created a server entry: before the offline entry
  // is promoted, adopt that entry (or end it), so one click never becomes two entries.
  // False when the server could not be asked; the promotion then waits for the next run.
  async function settleUnansweredStart(): Promise<boolean> {
    const start = entries.unansweredStart();
    if (!start) return true;
    const settled = async () => {
      entries.settleUnansweredStart(start.clientUid);
      await deps.queueStore
        .update(start.clientUid, { start_unanswered_at: null })
        .catch((error: unknown) => log.warn('[LostStart] Could not clear the unanswered-start mark:', errorMessage(error)));
      return true;
    };
    let running: TimeEntry | null;
    let deviceId: string | null;
    try {
      running = await deps.timeEntriesApi.getRunning();
      deviceId = await deps.getDeviceId().catch(() => null);
    } catch (error) {
      log.warn('[LostStart] Could not ask the server for its running entry:', errorMessage(error));
      return false;
    }
    if (!running || !isOwnEntry(running, deviceId) || !startMatchesClick(running.started_at, start.clickedAtMs)) {
      return settled();
    }
    // An entry this device already ended (its stop may still be on its way) is never the twin.
    try {
      if (await entries.stoppedHere(running.id)) {
        log.info(`[LostStart] Server entry ${running.id} was stopped here, not the unanswered start's`);
        return settled();
      }
    } catch (error) {
      log.warn('[LostStart] Could not read the stops of this device:', errorMessage(error));
      return false;
    }
    let queued: QueuedTimeEntry | null;
    try {
      queued = await deps.queueStore.getByClientUid(start.clientUid);
    } catch (error) {
      log.warn('[LostStart] Could not read the offline entry:', errorMessage(error));
      return false;
    }
    if (!queued) {
      entries.settleUnansweredStart(start.clientUid);
      return true;
    }
    if (queued.server_id === running.id) return settled();
    const sameProject = running.project_id === queued.project_id;
    const unsent = typeof queued.server_id !== 'number' && (queued.status === 'queued' || queued.status === 'failed');
    try {
      if (sameProject && unsent && !queued.stopped_at) {
        log.info(`[LostStart] Adopting server entry ${running.id} for offline entry ${queued.client_uid}`);
        await deps.queueStore.update(queued.client_uid, { server_id: running.id });
      } else if (sameProject && unsent && queued.stopped_at) {
        log.info(`[LostStart] Ending server entry ${running.id} as offline entry ${queued.client_uid} was stopped`);
        await deps.timeEntriesApi.stop(running.id, {
          ended_at: safeEndedAt(running.started_at, queued.stopped_at),
          reason: queued.stop_reason ?? 'manual_stop',
          ...(queued.notes ? { notes: queued.notes } : {}),
          mouse_count: queued.mouse_count ?? 0,
          keyboard_count: queued.keyboard_count ?? 0,
        });
        await deps.queueStore.update(queued.client_uid, { server_id: running.id, status: 'synced' });
      } else {
        // The offline entry reached the server on its own: the stray copy ends where it began.
        log.info(`[LostStart] Closing server entry ${running.id} at the offline entry's start`);
        await deps.timeEntriesApi.stop(running.id, {
          ended_at: safeEndedAt(running.started_at, queued.started_at),
          reason: 'manual_stop',
        });
      }
    } catch (error) {
      log.warn('[LostStart] Could not settle the server entry of an unanswered start:', errorMessage(error));
      return false;
    }
    return settled();
  }

  // A failed stop waits out its delay; when that ends it goes out at once, not with the next
  // 5-minute run, while its entry may still be running on the server.
  async function scheduleDueStop(): Promise<void> {
    const stops = deps.pendingStopService;
    if (!stops.getPending || !options.started()) return;
    let dueAt: number[];
    try {
      const now = scheduler.now();
      dueAt = (await stops.getPending()).filter((stop) => isStopWaitingForRetry(stop, now)).map((stop) => Date.parse(stop.next_retry_at!));
    } catch (error) {
      log.warn('[Sync] Could not read the pending stops:', errorMessage(error));
      return;
    }
    core.cancel(dueStopTimer);
    dueStopTimer = null;
    if (dueAt.length === 0) return;
    dueStopTimer = core.later(() => {
      dueStopTimer = null;
      if (core.getState().isOnline) void runSync({ silent: true });
    }, Math.max(0, Math.min(...dueAt) - scheduler.now()) + DUE_STOP_SLACK_MS);
  }

  async function followPromotion(promoted: SyncRunResult['promotedEntry'], stopsBefore: number): Promise<void> {
    const uid = entries.offlineUid();
    if (!promoted || !uid || promoted.clientUid !== uid) return;
    // A stop that began meanwhile answers for the entry; following now would bring it back.
    if (entries.stopsBegun() !== stopsBefore || core.getState().stopLock) return;
    if (!promoted.isRunning) {
      entries.dropOffline(uid);
      return;
    }
    if (!promoted.serverId) return;
    core.update({ isActionBusy: false });
    log.info('[Sync] Reset stop lock after offline→online transition');
    try {
      const running = await deps.timeEntriesApi.getRunning();
      if (running && running.id === promoted.serverId && entries.followPromoted(uid, running, stopsBefore)) {
        log.info('[Sync] ✓ State transition complete: now server-backed running entry');
      }
    } catch (error) {
      log.warn('[Sync] Failed to fetch promoted entry, stop may not hit server:', errorMessage(error));
    }
  }

  async function runSync(options: { silent?: boolean } = {}): Promise<boolean> {
    const silent = options.silent === true;
    if (core.getState().isSyncing) return false;
    await orchestrator.ready();
    try {
      const syncState = await deps.sync.refreshState();
      // The engine's counts leave out a running offline entry, which still waits for its promotion.
      if (syncState.pendingCounts.total === 0 && core.getState().offlineEntry === null && !entries.unansweredStart()) {
        failedRuns = 0;
        return true;
      }
    } catch (error) {
      log.warn('[Sync] Could not read pending counts, syncing anyway:', errorMessage(error));
    }
    if (core.getState().isSyncing) return false;
    core.update({ isSyncing: true });
    if (!silent) setSyncMessage(null);
    let ok = false;
    try {
      const stopsBefore = entries.stopsBegun();
      // Oldest first: an older unanswered start's server entry may still run.
      for (let i = 0; i < 20 && entries.unansweredStart(); i += 1) {
        if (!(await settleUnansweredStart())) throw new Error('Server not reachable');
      }
      const result = await deps.sync.forceSync();
      const uid = entries.offlineUid();
      if (uid && result.timerConflictClientUid === uid) {
        entries.dropOffline(uid);
        setSyncMessage({ type: 'error', text: result.error || 'Offline timer conflict requires review.' });
      } else {
        // A promotion that succeeded is followed even when other items of the run failed.
        await followPromotion(result.promotedEntry, stopsBefore);
        if (result.success) {
          ok = true;
          if (!silent) {
            const n =
              result.pendingStopsSynced + result.runningEntriesPromoted + result.timeEntriesSynced + result.screenshotsSynced;
            setSyncMessage({ type: 'success', text: n > 0 ? `Synced ${n} items` : 'All synced' }, SYNC_MESSAGE_MS);
          }
          try {
            await core.view().reloadProjects?.();
          } catch (error) {
            log.error('Failed to refresh projects after sync', errorMessage(error));
          }
        } else if (!silent) {
          setSyncMessage({ type: 'error', text: result.error || 'Sync failed' });
        }
      }
    } catch (error) {
      ok = false;
      if (!silent) setSyncMessage({ type: 'error', text: errorMessage(error) || 'Sync failed' });
    } finally {
      failedRuns = ok ? 0 : failedRuns + 1;
      core.update({ isSyncing: false });
      await refreshPendingTotal();
      await scheduleDueStop();
      const s = core.getState();
      core.update({ syncTick: s.syncTick + 1 });
      log.info(
        `[UIState] After sync: isOnline=${String(s.isOnline)} pendingTotal=${s.pendingTotal} offlineEntry=${String(
          s.offlineEntry !== null,
        )} runningEntry=${String(s.runningEntry !== null)} isServerTimerPending=${String(s.isServerTimerPending)}`,
      );
    }
    return ok;
  }

  async function refreshPendingTotal(): Promise<PendingTotals> {
    const safe = async (read: (() => Promise<number>) | undefined): Promise<number> => {
      if (!read) return 0;
      try {
        return await read();
      } catch {
        return 0;
      }
    };
    const screenshot = services.screenshot;
    const [timeEntries, pendingStops, screenshots] = await Promise.all([
      safe(() => deps.syncService.getPendingCount()),
      safe(() => deps.pendingStopService.getPendingCount()),
      safe(screenshot ? () => screenshot.getQueuedCount() : undefined),
    ]);
    const total = timeEntries + pendingStops + screenshots;
    log.debug(`[PendingTotals] timeEntries=${timeEntries} stops=${pendingStops} screenshots=${screenshots} total=${total}`);
    if (core.getState().pendingTotal !== total) core.update({ pendingTotal: total });
    return { timeEntries, pendingStops, screenshots, total };
  }

  async function checkOfflineEntries(): Promise<void> {
    const s = core.getState();
    if (!s.isOnline || s.isSyncing) return;
    if (lastOfflineSyncAt !== 0 && scheduler.now() - lastOfflineSyncAt < retryGap()) return;
    let pending: QueuedTimeEntry[];
    try {
      pending = await deps.queueService.getPendingEntries();
    } catch (error) {
      log.warn('[AutoSync] Could not read offline entries:', errorMessage(error));
      return;
    }
    // A running offline entry is not in the pending list, yet it waits for its promotion too.
    const awaitingPromotion = core.getState().offlineEntry !== null || entries.unansweredStart() !== null;
    if ((pending.length === 0 && !awaitingPromotion) || !options.started()) return;
    const now = core.getState();
    if (!now.isOnline || now.isSyncing) return;
    if (lastOfflineSyncAt !== 0 && scheduler.now() - lastOfflineSyncAt < retryGap()) return;
    if (pending.length > 0) log.info(`[AutoSync] Found ${pending.length} offline entries, triggering auto-sync`);
    else log.info('[AutoSync] Offline timer waits for its server entry, triggering auto-sync');
    lastOfflineSyncAt = scheduler.now();
    core.later(() => void runSync({ silent: true }), OFFLINE_SYNC_DELAY_MS);
  }

  async function periodicSync(): Promise<void> {
    const s = core.getState();
    if (!s.isOnline || s.isSyncing) return;
    const usageSync = services.usageSync;
    const totals = await refreshPendingTotal();
    let usagePending: number;
    try {
      usagePending = usageSync ? (await usageSync.getQueueStats()).pending : 0;
    } catch {
      usagePending = 0;
    }
    if (totals.total + usagePending <= 0) return;
    if (usageSync) {
      try {
        await usageSync.syncPending();
      } catch (error) {
        log.warn('[AutoSync] Usage sync failed:', errorMessage(error));
      }
    }
    await runSync({ silent: true });
  }

  function refreshDeepCache(): void {
    const cache = deps.deepCache;
    if (!cache) return;
    void cache.syncHierarchy().catch((error: unknown) => log.error('[LoadData] Deep sync failed:', errorMessage(error)));
  }

  const orchestrator = {
    runSync,
    refreshPendingTotal,
    checkOfflineEntries,
    periodicSync,
    ready: options.ready,
    cameOnline() {
      log.info('[AutoSync] Backend reachable again; syncing queued work');
      // A fresh connection deserves a prompt try, whatever the earlier runs met.
      failedRuns = 0;
      void runSync({ silent: true });
      orchestrator.scheduleDeepCache();
    },
    // The offline catalogue follows the server a little after the view comes online.
    scheduleDeepCache() {
      if (!deps.deepCache) return;
      core.cancel(deepCacheTimer);
      deepCacheTimer = core.later(() => {
        deepCacheTimer = null;
        if (!core.getState().isOnline) return;
        log.info('[DeepCache] Initializing background hierarchy sync...');
        refreshDeepCache();
      }, DEEP_CACHE_DELAY_MS);
    },
    refreshDeepCache,
    dispose() {
      syncMessageTimer = null;
      deepCacheTimer = null;
      dueStopTimer = null;
    },
  };
  return orchestrator;
}

import { createLogger } from '../foundation/logger';
import { errorMessage, sleep, type TimerHandle } from '../foundation/timers';
import type { EnqueueStopRequest } from '../entries/pendingStopService';
import type { QueuedTimeEntry } from '../entries/queueStore';
import { isStaleTimeEntryError } from '../entries/staleTimer';
import type { StopTimeEntryRequest, TimeEntry } from '../entries/timeEntriesApi';
import { failureMessage, failureStatus, isAlreadyStoppedFailure } from '../entries/timeEntryFailures';
import type { ActivityTracker, StopCounts } from './activityTracker';
import type { TimeEntryLike, TrackingControllerDeps } from './controllerTypes';
import type { ControllerCore } from './core';
import type { EntryState } from './entryState';
import { nonEmpty } from './state';
import type { PendingTotals, StopOptions, StopReason, StopResult } from './types';

// The one stop, for every reason: the user's Stop, logout, and the automatic and recovery
// stops. It ends whichever entry is active on the server, in the offline queue or, when the
// server cannot take it, as a pending stop carrying the same end, reason and counts.

export const STOP_WATCHDOG_MS = 30000;
export const RAPID_CLICK_WAIT_MS = 100;

const log = createLogger('');

// A server stop that finds the entry already ended has reached its goal.
export async function stopWithGrace(
  api: Pick<TrackingControllerDeps['timeEntriesApi'], 'stop'>,
  id: number,
  body: StopTimeEntryRequest,
  now: () => string,
): Promise<TimeEntryLike> {
  try {
    return await api.stop(id, body);
  } catch (error) {
    if (!isAlreadyStoppedFailure(error)) throw error;
    log.info(`[StopWithGrace] Entry ${id} already not running - treating as success (goal achieved)`);
    return {
      id,
      ended_at: body.ended_at ?? now(),
      notes: body.notes ?? null,
      mouse_count: body.mouse_count ?? null,
      keyboard_count: body.keyboard_count ?? null,
    };
  }
}

export interface StopFlowHooks {
  runSync(options: { silent: boolean }): Promise<boolean>;
  refreshPendingTotal(): Promise<PendingTotals>;
  refreshTodaySummary(label: string): Promise<void>;
}

export interface StopFlow {
  stop(options: StopOptions): Promise<StopResult>;
  handleStop(): Promise<void>;
  dispose(): void;
}

interface StopPoint {
  endedAt: string;
  counts: StopCounts;
  notes: string;
  reason: StopReason;
  grace: boolean;
  keepContext: boolean;
}

export function createStopFlow(core: ControllerCore, entries: EntryState, activity: ActivityTracker, hooks: StopFlowHooks): StopFlow {
  const { deps, scheduler, services } = core;
  let watchdog: TimerHandle | null = null;

  function armWatchdog(): void {
    core.cancel(watchdog);
    watchdog = core.later(() => {
      watchdog = null;
      if (!core.getState().stopLock) return;
      log.warn('[ManualStop] Force resetting stuck stop lock after timeout');
      core.update({ stopLock: false, isActionBusy: false });
    }, STOP_WATCHDOG_MS);
  }

  function disarmWatchdog(): void {
    core.cancel(watchdog);
    watchdog = null;
  }

  function stopBody(p: StopPoint): StopTimeEntryRequest {
    const body: StopTimeEntryRequest = { ended_at: p.endedAt, reason: p.reason };
    if (p.counts.measured) {
      body.mouse_count = p.counts.mouse;
      body.keyboard_count = p.counts.keyboard;
    }
    const text = nonEmpty(p.notes);
    if (text !== undefined) body.notes = text;
    return body;
  }

  function serverStop(id: number, p: StopPoint): Promise<unknown> {
    return p.grace ? stopWithGrace(deps.timeEntriesApi, id, stopBody(p), () => core.now()) : deps.timeEntriesApi.stop(id, stopBody(p));
  }

  function pendingStop(serverId: number, p: StopPoint): EnqueueStopRequest {
    return {
      server_time_entry_id: serverId,
      intended_ended_at: p.endedAt,
      reason: p.reason,
      organization_id: deps.organization.get(),
      notes: nonEmpty(p.notes) ?? null,
      mouse_count: p.counts.measured ? p.counts.mouse : null,
      keyboard_count: p.counts.measured ? p.counts.keyboard : null,
    };
  }

  async function queuePendingStop(request: EnqueueStopRequest): Promise<boolean> {
    try {
      await deps.pendingStopService.enqueueStop(request);
      return true;
    } catch (error) {
      log.error('[ManualStop] Failed to queue pending stop:', errorMessage(error));
      return false;
    }
  }

  function stopUsage(): void {
    try {
      services.usage?.stop();
    } catch (error) {
      log.warn('[ManualStop] Usage tracking stop failed:', errorMessage(error));
    }
  }

  // Whether the tracking context must be kept for usage records that still need it.
  async function contextFlushKeeps(): Promise<boolean> {
    const usageSync = services.usageSync;
    if (!usageSync) return false;
    let keep = false;
    if (core.getState().isOnline) {
      log.info('[ManualStop] Syncing usage data before clearing context...');
      try {
        const result = await usageSync.syncPending();
        if (result.failed > 0) keep = true;
      } catch (error) {
        log.warn('[ManualStop] Usage sync failed:', errorMessage(error));
        keep = true;
      }
      if (keep) log.warn('[ManualStop] Usage sync had failures, will not clear organization context');
    }
    try {
      const queued = await usageSync.countQueued();
      if (queued > 0) {
        log.warn(`[ManualStop] ${queued} pending usage entries, will not clear organization context`);
        keep = true;
      }
    } catch (error) {
      log.warn('[ManualStop] Could not count pending usage entries:', errorMessage(error));
    }
    return keep;
  }

  async function clearContext(): Promise<void> {
    try {
      await deps.trackingContextStore.clear('stopped');
    } catch (error) {
      log.error('[ManualStop] Failed to clear tracking context:', errorMessage(error));
    }
  }

  async function clearStoredTimer(p: StopPoint, keepContext: boolean): Promise<void> {
    try {
      await deps.timerStateStore.clear('stopped');
    } catch (error) {
      log.error('[ManualStop] Failed to clear timer state:', errorMessage(error));
    }
    if (p.keepContext) return;
    if (keepContext) {
      log.info('[ManualStop] Skipping tracking context clear due to pending usage or sync failure');
      return;
    }
    await clearContext();
  }

  const afterStop = (p: StopPoint) => (p.keepContext ? {} : { notes: '' });

  async function stopOfflineEntry(entry: QueuedTimeEntry, p: StopPoint): Promise<boolean> {
    const uid = entry.client_uid;
    const online = core.getState().isOnline;
    let queuedStop = false;
    let queued: QueuedTimeEntry | null = null;
    try {
      queued = await deps.queueStore.getByClientUid(uid);
    } catch (error) {
      log.error('[ManualStop] Failed to read queue entry:', errorMessage(error));
    }
    const stored = await deps.timerStateStore.load().catch(() => null);
    log.debug(
      `[ManualStop:Debug] queue entry ${uid} found=${String(queued !== null)} server_id=${String(queued?.server_id ?? null)} status=${
        queued?.status ?? 'none'
      } stored serverId=${String(stored?.serverId ?? null)} online=${String(online)}`,
    );

    const localStop = async () => {
      try {
        await deps.queueService.stopEntry(uid, p.notes, { mouse: p.counts.mouse, keyboard: p.counts.keyboard }, p.endedAt, p.reason);
      } catch (error) {
        log.error('[ManualStop] Local stop of queue entry failed:', errorMessage(error));
      }
    };

    if (queued && typeof queued.server_id === 'number' && online) {
      const serverId = queued.server_id;
      stopUsage();
      try {
        await serverStop(serverId, p);
        await deps.queueStore.update(uid, { stopped_at: p.endedAt, status: 'synced' });
      } catch (error) {
        log.warn('[ManualStop] Failed to stop via server API, falling back to local:', errorMessage(error));
        await localStop();
        queuedStop = await queuePendingStop(pendingStop(serverId, p));
      }
    } else if (queued) {
      stopUsage();
      await localStop();
    } else {
      log.warn(`[ManualStop] Queue entry missing for client_uid=${uid}`);
      await sleep(RAPID_CLICK_WAIT_MS, scheduler);
      const serverId = stored?.serverId;
      if (typeof serverId === 'number' && online) {
        stopUsage();
        try {
          await serverStop(serverId, p);
        } catch (error) {
          log.warn('[ManualStop] Failed to stop via server API, falling back to local:', errorMessage(error));
          queuedStop = await queuePendingStop(pendingStop(serverId, p));
        }
      } else {
        log.info('[ManualStop] No server entry found, clearing orphaned offline state');
      }
    }

    await clearStoredTimer(p, await contextFlushKeeps());
    entries.endOfflineEntry(uid, afterStop(p));
    if (core.getState().isOnline) {
      log.info('[AutoSync] Timer stopped, triggering sync...');
      void hooks.runSync({ silent: true });
    }
    return queuedStop;
  }

  async function stopServerEntryOnline(entry: TimeEntry, p: StopPoint): Promise<boolean> {
    let queuedStop = false;
    stopUsage();
    try {
      await serverStop(entry.id, p);
      await clearStoredTimer(p, await contextFlushKeeps());
    } catch (error) {
      const message = failureMessage(error) || 'Failed to stop timer';
      const status = failureStatus(error);
      if (isStaleTimeEntryError(message, status)) {
        log.warn('[StaleTimer] Stop failed with 404 - timer from old database, resetting...');
        try {
          await deps.resetStaleTimer(entry.id, 'stopTimer');
        } catch (resetError) {
          log.error('[StaleTimer] Reset failed:', errorMessage(resetError));
        }
        await clearContext();
        await entries.endServerEntry(entry, p.endedAt, { notes: '' });
        core.toast('warning', 'Previous timer was from an old database. It has been reset.', 5000);
        await hooks.refreshPendingTotal();
      } else {
        log.warn('[ManualStop] Server stop failed (network/server error), queueing pending stop for offline sync:', message);
        queuedStop = await queuePendingStop(pendingStop(entry.id, p));
        if (queuedStop) {
          // The pending stop now speaks for the entry; a stored timer left beside it would bring
          // the entry back at the next start (or stop it a second time after a shutdown). The
          // context stays for the usage records the failed sync may have left.
          await clearStoredTimer(p, true);
          core.toast('info', 'Timer stopped offline — will sync when online');
          await hooks.refreshPendingTotal();
        } else {
          core.update({ errorLine: message });
        }
      }
    }
    await entries.endServerEntry(entry, p.endedAt, afterStop(p));
    return queuedStop;
  }

  async function stopServerEntryOffline(entry: TimeEntry, p: StopPoint): Promise<boolean> {
    const queuedStop = await queuePendingStop(pendingStop(entry.id, p));
    if (!queuedStop) {
      // Without the pending stop the stored timer is the only trace left for recovery.
      await entries.endServerEntry({ id: entry.id, client_uid: null }, p.endedAt, { ...afterStop(p), errorLine: 'Failed to stop timer' });
      return false;
    }
    await entries.endServerEntry(entry, p.endedAt, afterStop(p));
    await clearStoredTimer(p, false);
    core.toast('info', 'Timer stopped offline — will sync when online');
    await hooks.refreshPendingTotal();
    return true;
  }

  async function stop(options: StopOptions): Promise<StopResult> {
    const s = core.getState();
    const { runningEntry, offlineEntry } = s;
    const kind = offlineEntry ? 'offline' : runningEntry ? 'server' : null;
    if (!kind) return { stopped: false, reason: 'nothing_running', kind: null, endedAt: null, queuedPendingStop: false };
    if (s.stopLock && options.reason !== 'manual_stop') {
      log.info(`[Stop] A stop is already running, ${options.reason} stop skipped`);
      return { stopped: false, reason: 'stop_in_progress', kind, endedAt: null, queuedPendingStop: false };
    }
    armWatchdog();
    try {
      services.screenshot?.stop();
      services.camCapture?.stop();
    } catch (error) {
      log.warn('[ManualStop] Capture service stop failed:', errorMessage(error));
    }
    deps.closeScreenshotOverlay().catch((error: unknown) =>
      log.warn('[ManualStop] close_screenshot_overlay failed (ignored):', errorMessage(error)),
    );
    entries.beginStop();
    const endedAt = options.endedAt ?? core.now();
    let queued = false;
    try {
      const counts = await activity.takeForStop();
      const p: StopPoint = {
        endedAt,
        counts,
        notes: core.getState().notes,
        reason: options.reason,
        grace: options.grace === true,
        keepContext: options.keepContext === true,
      };
      if (offlineEntry) queued = await stopOfflineEntry(offlineEntry, p);
      else if (runningEntry && core.getState().isOnline) queued = await stopServerEntryOnline(runningEntry, p);
      else if (runningEntry) queued = await stopServerEntryOffline(runningEntry, p);
    } finally {
      disarmWatchdog();
      entries.endStop();
    }
    return { stopped: true, reason: null, kind, endedAt, queuedPendingStop: queued };
  }

  async function handleStop(): Promise<void> {
    log.info('[ManualStop] User clicked Stop Timer');
    const s = core.getState();
    if (s.stopLock || s.isActionBusy) {
      log.warn('[ManualStop] Stop already in progress, forcing reset (rapid click detected)');
      core.update({ stopLock: false, isActionBusy: false });
      await sleep(RAPID_CLICK_WAIT_MS, scheduler);
    }
    const now = core.getState();
    if (!now.runningEntry && !now.offlineEntry) {
      log.info('[ManualStop] No timer running, nothing to stop');
      return;
    }
    core.update({ errorLine: null, isActionBusy: true, shouldAutoResume: false, autoResumeContext: null });
    if (deps.preferences?.localSettingsLoaded()) {
      deps.preferences
        .setCurrentProject(null)
        .catch((error: unknown) => log.warn('[ManualStop] Failed to reset preferences:', errorMessage(error)));
    }
    try {
      await stop({ reason: 'manual_stop' });
    } catch (error) {
      log.error('[ManualStop] Stop failed:', errorMessage(error));
    } finally {
      core.update({ isActionBusy: false });
      await hooks.refreshTodaySummary('[handleStop] Failed to refresh today summary:');
    }
  }

  return {
    stop,
    handleStop,
    dispose() {
      watchdog = null;
    },
  };
}

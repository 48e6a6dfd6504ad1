import { pendingStopService as defaultPendingStops } from '../../entries/pendingStopService';
import { queueService as defaultQueue } from '../../entries/queueService';
import { timeEntriesApi as defaultApi } from '../../entries/timeEntriesApi';
import { timerStateStore as defaultTimerState } from '../../entries/timerStateStore';
import { invoke } from '../../foundation/bridge';
import type { ActivityCounts } from '../../foundation/bridgeTypes';
import { clientCache as defaultClientCache } from '../../foundation/clientCache';
import { clientSelectionStore as defaultSelectionStore } from '../../foundation/clientSelectionStore';
import { clearActiveOrganizationId, getActiveOrganizationId } from '../../foundation/http';
import { isoNow, systemScheduler, type Scheduler } from '../../foundation/timers';
import { trackingContextStore as defaultContextStore } from '../../foundation/trackingContextStore';
import { log } from '../../foundation/logger';

// Before sign-out the running entry is stopped ("app_close"), on the server or, when it
// cannot be reached, as a pending stop; the offline queues stay for the next sign-in.

export interface LogoutSnapshot {
  runningEntryId: number | null;
  offlineClientUid: string | null;
  notes: string;
  activity: ActivityCounts;
}

export interface LogoutCleanupDeps {
  snapshot: () => LogoutSnapshot;
  // Stops the capture, usage and idle services that follow the entry.
  stopServices?: () => void;
  scheduler?: Scheduler;
  readActivity?: () => Promise<ActivityCounts>;
  api?: { stop(id: number, body: Record<string, unknown>): Promise<unknown> };
  pendingStops?: { enqueueStop(request: Parameters<typeof defaultPendingStops.enqueueStop>[0]): Promise<unknown> };
  queue?: { stopEntry(uid: string, notes: string | null, counts: ActivityCounts, stoppedAt: string, reason?: string | null): Promise<unknown> };
  timerState?: { clear(reason: 'logout'): Promise<void> };
  selectionStore?: { clear(): Promise<void> };
  clientCache?: { clear(): Promise<void> };
  contextStore?: { clear(reason: 'logout'): Promise<void> };
  activeOrganization?: () => number | null;
  clearActiveOrganization?: () => void;
}

export function createLogoutCleanup(deps: LogoutCleanupDeps): () => Promise<void> {
  const scheduler = deps.scheduler ?? systemScheduler;
  const readActivity = deps.readActivity ?? (() => invoke('get_and_reset_activity'));
  const api = deps.api ?? defaultApi;
  const pendingStops = deps.pendingStops ?? defaultPendingStops;
  const queue = deps.queue ?? defaultQueue;
  const timerState = deps.timerState ?? defaultTimerState;
  const selectionStore = deps.selectionStore ?? defaultSelectionStore;
  const clientCache = deps.clientCache ?? defaultClientCache;
  const contextStore = deps.contextStore ?? defaultContextStore;
  const activeOrganization = deps.activeOrganization ?? getActiveOrganizationId;
  const clearOrganization = deps.clearActiveOrganization ?? (() => clearActiveOrganizationId());

  async function counts(accumulated: ActivityCounts): Promise<ActivityCounts> {
    let fresh: ActivityCounts = { mouse: 0, keyboard: 0 };
    try {
      fresh = await readActivity();
    } catch (error) {
      log.error('[LogoutCleanup] get_and_reset_activity failed:', error);
    }
    return { mouse: accumulated.mouse + fresh.mouse, keyboard: accumulated.keyboard + fresh.keyboard };
  }

  return async () => {
    const snap = deps.snapshot();
    try {
      deps.stopServices?.();
    } catch (error) {
      log.error('[LogoutCleanup] Failed to stop services:', error);
    }
    const notes = snap.notes.trim() ? snap.notes : null;

    if (snap.runningEntryId !== null) {
      const c = await counts(snap.activity);
      // Taken before the request: a late answer must not move the end of the entry.
      const endedAt = isoNow(scheduler);
      try {
        await api.stop(snap.runningEntryId, {
          ...(notes ? { notes } : {}),
          reason: 'app_close',
          mouse_count: c.mouse,
          keyboard_count: c.keyboard,
        });
        log.info('[LogoutCleanup] Server timer stopped');
      } catch (error) {
        log.error('[LogoutCleanup] Server stop failed, queueing pending stop:', error);
        try {
          await pendingStops.enqueueStop({
            server_time_entry_id: snap.runningEntryId,
            intended_ended_at: endedAt,
            reason: 'app_close',
            organization_id: activeOrganization(),
            notes,
            mouse_count: c.mouse,
            keyboard_count: c.keyboard,
          });
          log.info('[LogoutCleanup] Pending server stop queued (offline) with activity counts');
        } catch (queueError) {
          log.error('[LogoutCleanup] Failed to queue pending stop:', queueError);
        }
      }
    }

    if (snap.offlineClientUid) {
      const c = await counts(snap.activity);
      try {
        await queue.stopEntry(snap.offlineClientUid, notes, c, isoNow(scheduler), 'app_close');
        log.info('[LogoutCleanup] Offline entry stopped');
      } catch (error) {
        log.error('[LogoutCleanup] Failed to stop offline entry:', error);
      }
    }

    await timerState.clear('logout');
    await selectionStore.clear();
    await clientCache.clear();
    clearOrganization();
    await contextStore.clear('logout');
    log.info('[LogoutCleanup] Preserving pending sync queues for auto-sync on next login');
  };
}

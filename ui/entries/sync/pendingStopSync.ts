import { isBackendReachable as defaultReachable } from '../../foundation/reachability';
import { errorMessage, systemScheduler, type Scheduler } from '../../foundation/timers';
import type { PendingStopSyncResult } from '../pendingStopService';
import {
  isStopWaitingForRetry,
  pendingStopStore as defaultStore,
  type PendingStop,
  type PendingStopStore,
} from '../pendingStopStore';
import { isStaleTimeEntryError } from '../staleTimer';
import { timeEntriesApi as defaultApi, type StopTimeEntryRequest, type TimeEntriesApi } from '../timeEntriesApi';
import { failureMessage, failureStatus, isPendingStopSettledFailure } from '../timeEntryFailures';
import { getSyncMedia, type SyncMedia } from './mediaQueues';
import { httpOrgContext, type OrgContext } from './orgContext';
import { log } from '../../foundation/logger';

export interface PendingStopSyncDeps {
  store?: PendingStopStore;
  api?: Pick<TimeEntriesApi, 'stop'>;
  org?: OrgContext;
  isBackendReachable?: () => Promise<boolean>;
  media?: () => SyncMedia;
  scheduler?: Scheduler;
}

function stopRequest(stop: PendingStop): StopTimeEntryRequest {
  const request: StopTimeEntryRequest = { ended_at: stop.intended_ended_at, reason: stop.reason };
  if (stop.notes !== null) request.notes = stop.notes;
  if (stop.mouse_count !== null) request.mouse_count = stop.mouse_count;
  if (stop.keyboard_count !== null) request.keyboard_count = stop.keyboard_count;
  return request;
}

// The pass over the pending stops, without any guard: callers run it inside the sync lane.
export function createPendingStopSync(deps: PendingStopSyncDeps = {}) {
  const store = deps.store ?? defaultStore;
  const api = deps.api ?? defaultApi;
  const org = deps.org ?? httpOrgContext;
  const reachable = deps.isBackendReachable ?? defaultReachable;
  const media = deps.media ?? getSyncMedia;
  const scheduler = deps.scheduler ?? systemScheduler;

  async function stopUsageTracking(id: number): Promise<void> {
    const tracker = media().usageTracker;
    if (!tracker) return;
    try {
      if (await tracker.isTrackingWith(id)) {
        await tracker.stop();
        log.info(`[PendingStop] Stopped usage tracking for entry ${id}`);
      } else {
        log.info(`[PendingStop] Not tracking with entry ${id}, skipping usage stop`);
      }
    } catch (error) {
      log.error(`[PendingStop] Failed to stop usage tracking for entry ${id}:`, error);
    }
  }

  return async function syncAll(): Promise<PendingStopSyncResult> {
    const result: PendingStopSyncResult = { success: true, synced: 0, failed: 0, discarded: 0, errors: [] };
    if (!(await reachable())) return { ...result, success: false, errors: ['Cannot reach server'] };
    const pending = await store.getPending();
    if (pending.length === 0) return result;

    // A stop is never dropped for failing: its server entry would run on and bill the time.
    // It waits a growing delay between attempts and ends only on a "nothing left to stop" answer.
    const nowMs = scheduler.now();
    for (const stop of pending) {
      const id = stop.server_time_entry_id;
      if (isStopWaitingForRetry(stop, nowMs)) {
        log.info(`[PendingStop] Stop for entry ${id} waits until ${stop.next_retry_at} (attempt ${stop.retry_count + 1})`);
        continue;
      }
      const previousOrg = org.get();
      try {
        await store.markAsSyncing(id);
        if (stop.organization_id !== null) org.set(stop.organization_id);
        await stopUsageTracking(id);
        try {
          await api.stop(id, stopRequest(stop));
          await store.markAsSynced(id);
          result.synced += 1;
        } catch (error) {
          const status = failureStatus(error);
          const message = failureMessage(error) || 'Stop sync failed';
          if (isPendingStopSettledFailure(error) || isStaleTimeEntryError(message, status)) {
            log.info(`[PendingStop] Entry ${id} already closed or not found (${message}) - marking as synced`);
            await store.markAsSynced(id);
            result.synced += 1;
          } else {
            await store.markAsFailed(id, message);
            result.failed += 1;
            result.errors.push(`Stop ${id}: ${message}`);
          }
        }
      } catch (error) {
        // A store write that failed: the stop stays as it is for the next run.
        result.failed += 1;
        result.errors.push(`Stop ${id}: ${errorMessage(error)}`);
      } finally {
        if (org.get() !== previousOrg) org.set(previousOrg);
      }
    }

    try {
      await store.removeSynced();
    } catch (error) {
      log.error('[PendingStop] Failed to remove synced stops:', error);
    }
    result.success = result.failed === 0;
    return result;
  };
}

import { createLogger } from '../../foundation/logger';
import { errorMessage } from '../../foundation/timers';
import type { ControllerCore } from '../core';
import type { EntryState } from '../entryState';
import { hasRunningTimer } from '../state';
import type { TrackingState } from '../types';
import { planRestore, readRestoreFacts } from './timerRestore';

// Start-up recovery of the tracker: items a crashed run left "syncing" go back to their
// queues before any sync, the tracking context (the organisation of later requests) comes
// back before the timer, and then the timer left from the last run, if any.

const log = createLogger('');

// Before the first sync run: items left "syncing" by an earlier run are sent again.
export async function recoverQueues(core: ControllerCore): Promise<void> {
  const { deps } = core;
  await Promise.all([
    deps.queueStore.recoverSyncing?.().catch((error: unknown) =>
      log.error('[TimeEntry] Failed to recover stuck syncing entries:', errorMessage(error)),
    ),
    deps.pendingStopService.recoverSyncing?.().catch((error: unknown) =>
      log.error('[PendingStop] Failed to recover stuck syncing entries:', errorMessage(error)),
    ),
  ]);
}

// A start whose answer never came, left by an earlier run: its server entry is settled at the
// next contact with the server, like one of this run.
export async function resumeUnansweredStart(core: ControllerCore, entries: EntryState): Promise<void> {
  const { deps } = core;
  try {
    const [running, pending] = await Promise.all([deps.queueService.getRunningEntry(), deps.queueService.getPendingEntries()]);
    const marked = [running, ...pending].filter((e): e is NonNullable<typeof e> => typeof e?.start_unanswered_at === 'string');
    const latest = marked.sort((a, b) => Date.parse(b.start_unanswered_at!) - Date.parse(a.start_unanswered_at!))[0];
    if (!latest) return;
    log.info(`[LostStart] Offline entry ${latest.client_uid} began with an unanswered server start`);
    entries.markUnansweredStart({
      clientUid: latest.client_uid,
      clickedAtMs: Date.parse(latest.start_unanswered_at!),
      projectId: latest.project_id,
    });
  } catch (error) {
    log.warn('[LostStart] Could not read the offline queue:', errorMessage(error));
  }
}

export async function restoreTrackingContext(core: ControllerCore): Promise<void> {
  const store = core.deps.trackingContextStore;
  if (!store.restore) return;
  try {
    const context = await store.restore();
    if (!context) return;
    log.info(
      `[GhostTimer] Restored tracking context: orgId=${context.organizationId}, projectId=${context.projectId}, projectName=${
        context.projectName
      }, taskId=${String(context.taskId)}, taskName=${String(context.taskName)}`,
    );
  } catch (error) {
    log.error('[GhostTimer] Failed to restore tracking context:', errorMessage(error));
  }
}

export interface RestoreHooks {
  started(): boolean;
  // A pending stop waits for an entry the server still runs.
  ghostFound(): void;
}

// The timer part of the screen's first load.
export async function restoreTimerAtStart(core: ControllerCore, entries: EntryState, hooks: RestoreHooks): Promise<void> {
  const { deps, scheduler } = core;
  const facts = await readRestoreFacts({
    getRunningQueueEntry: () => deps.queueService.getRunningEntry(),
    getRecoverableState: () => deps.timerStateStore.getRecoverableState(),
    isBackendReachable: () => deps.isBackendReachable(),
    getRunning: () => deps.timeEntriesApi.getRunning(),
    getDeviceId: () => deps.getDeviceId(),
    userId: () => core.view().getUser?.()?.id,
    getPendingStops: deps.pendingStopService.getPending ? () => deps.pendingStopService.getPending!() : undefined,
  });
  const { plan, logs, toasts } = planRestore(facts);
  const state = core.getState();
  // A start or stop made while the load was reading answers for itself.
  if (!hooks.started() || hasRunningTimer(state) || state.isActionBusy || state.stopLock) {
    log.info('[LoadData] Timer changed during the load, nothing restored');
    return;
  }
  for (const line of logs) log.info(line);
  if (plan.kind === 'none') {
    if (plan.timerOnOtherDevice) core.update({ timerOnOtherDevice: true });
    if (plan.closeQueued) {
      await deps.queueStore
        .update(plan.closeQueued.clientUid, { stopped_at: plan.closeQueued.stoppedAt, status: 'synced' })
        .catch((error: unknown) => log.error('[LoadData] Failed to close the stopped timer in the queue:', errorMessage(error)));
    }
    if (plan.clearStored) {
      await deps.timerStateStore
        .clear('stopped')
        .catch((error: unknown) => log.error('[LoadData] Failed to clear timer state:', errorMessage(error)));
    }
    if (plan.ghost) hooks.ghostFound();
  } else {
    const { selection, notes, activity } = plan;
    const patch: Partial<TrackingState> = {
      selectedClientId: selection.clientId,
      selectedClientName: selection.clientName,
      selectedProjectId: selection.projectId,
      selectedProjectName: selection.projectName,
      selectedTaskId: selection.taskId,
      selectedTaskName: selection.taskName,
      notes,
      activity,
    };
    if (plan.kind === 'offline') {
      core.trace({
        phase: 'loadData_restore',
        client_uid: plan.entry.client_uid,
        server_id: plan.entry.server_id ?? null,
        source: 'offline',
        started_at: plan.entry.started_at,
        isOnline: state.isOnline,
        notesLength: notes.length,
        secondsSinceStart: Math.max(0, Math.floor((scheduler.now() - Date.parse(plan.entry.started_at)) / 1000)),
      });
      entries.showOfflineEntry(plan.entry, patch);
    } else if (plan.kind === 'unconfirmed') {
      entries.showUnconfirmedServerEntry(plan.entry, patch);
    } else {
      entries.showServerEntry(plan.entry, { ...patch, timerOnOtherDevice: false });
      try {
        await deps.timerStateStore.save(plan.save);
        log.info('[CrashRecovery] Reconciled - server timer restored');
      } catch (error) {
        log.error('[LoadData] Failed to save timer state:', errorMessage(error));
      }
    }
  }
  for (const t of toasts) core.toast(t.type, t.text, t.durationMs);
}

import { createLogger } from '../../foundation/logger';
import { errorMessage } from '../../foundation/timers';
import type { ControllerCore } from '../core';
import type { EntryState } from '../entryState';
import { hasRunningTimer } from '../state';
import type { TrackingState } from '../types';
import type { LastStopInfo, TimerState } from '../../entries/timerStateStore';
import { markerPredatesRun, planRestore, planShutdown, readRestoreFacts, type RestoreFacts, type RestorePlan, type RestoreReadDeps, type ShutdownPlan } from './timerRestore';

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
    for (const entry of marked) {
      log.info(`[LostStart] Offline entry ${entry.client_uid} began with an unanswered server start`);
      entries.markUnansweredStart({
        clientUid: entry.client_uid,
        clickedAtMs: Date.parse(entry.start_unanswered_at!),
        projectId: entry.project_id,
      });
    }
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
  // Sends pending stops and stopped offline entries, and waits for the run.
  drain(): Promise<void>;
}

export interface StartupRestore {
  // The persisted state as it was found, before anything rewrote it; null when none was
  // recoverable or the shutdown rule ended it.
  recovered: TimerState | null;
  // A sync run already went out during the load.
  drained: boolean;
}

async function readLastStop(core: ControllerCore): Promise<LastStopInfo | null> {
  const store = core.deps.timerStateStore;
  if (!store.getLastStopInfo) return null;
  try {
    return await store.getLastStopInfo();
  } catch (error) {
    log.error('[Startup] Failed to read the last stop:', errorMessage(error));
    return null;
  }
}

// The previous run ended with a shutdown: its timer ends at the shutdown and is never resumed.
// Both stops are written before the queue is read again and before the drain counts them.
async function applyShutdown(core: ControllerCore, plan: ShutdownPlan): Promise<void> {
  const { deps } = core;
  for (const line of plan.logs) log.info(line);
  if (plan.pendingStop) {
    try {
      await deps.pendingStopService.enqueueStop(plan.pendingStop);
    } catch (error) {
      log.error('[Startup] Failed to queue shutdown stop:', errorMessage(error));
    }
  }
  if (plan.stopOffline) {
    const { clientUid, notes, mouse, keyboard } = plan.stopOffline;
    try {
      await deps.queueService.stopEntry(clientUid, notes, { mouse, keyboard }, plan.endedAt, 'shutdown');
    } catch (error) {
      log.error('[Startup] Failed to stop offline entry on shutdown:', errorMessage(error));
    }
  }
  if (plan.toast) core.toast(plan.toast.type, plan.toast.text, plan.toast.durationMs);
  await Promise.all([
    deps.timerStateStore.clear('stopped').catch((error: unknown) => log.error('[Startup] Failed to clear timer state:', errorMessage(error))),
    deps.trackingContextStore
      .clear('stopped')
      .catch((error: unknown) => log.error('[Startup] Failed to clear tracking context:', errorMessage(error))),
    deps.timerStateStore.clearLastStopReason?.().catch((error: unknown) =>
      log.error('[Startup] Failed to clear the last stop reason:', errorMessage(error)),
    ),
  ]);
  core.update({ autoResumeContext: null, shouldAutoResume: false });
}

// The shutdown rule, before any sync run may go out: a reconnect sync that sent the page's
// pending stop first would have the marker's stop sent again and refused. True when the
// previous run ended with a shutdown.
export async function applyShutdownRule(core: ControllerCore): Promise<boolean> {
  const { deps } = core;
  const lastStop = await readLastStop(core);
  if (lastStop?.reason !== 'shutdown') return false;
  const [stored, queued] = await Promise.all([
    deps.timerStateStore.getRecoverableState().catch((error: unknown) => {
      log.error('[GhostTimer] Failed to read the persisted timer:', errorMessage(error));
      return null;
    }),
    deps.queueService.getRunningEntry().catch(() => null),
  ]);
  // A marker from before this timer began (a shutdown that was cancelled) must not end it.
  if (markerPredatesRun(lastStop, stored, queued)) {
    log.warn('[Startup] Ignoring a shutdown marker older than the running timer');
    await deps.timerStateStore
      .clearLastStopReason?.()
      .catch((error: unknown) => log.error('[Startup] Failed to clear the last stop reason:', errorMessage(error)));
    return false;
  }
  const shutdown = planShutdown(lastStop, stored, queued, core.now(), deps.organization.get());
  if (shutdown) await applyShutdown(core, shutdown);
  return true;
}

// Asks the server whether the persisted entry still exists; a deleted one is forgotten here.
async function validateStored(core: ControllerCore, serverId: number): Promise<RestoreFacts['validated']> {
  const { deps } = core;
  const api = deps.timeEntriesApi;
  if (!api.getById) return null;
  log.info(`[GhostTimer] Validating server entry ${serverId}...`);
  try {
    const entry = await api.getById(serverId);
    if (entry) {
      log.info(`[GhostTimer] Server entry VALID: id=${serverId}, running=${String(entry.is_running ?? entry.ended_at === null)}`);
      return 'found';
    }
    log.info('[GhostTimer] Server entry NOT FOUND (404) - clearing ghost timer state');
    await Promise.all([
      deps.timerStateStore.clear('stopped').catch(() => undefined),
      deps.trackingContextStore.clear('stopped').catch(() => undefined),
    ]);
    return 'missing';
  } catch (error) {
    log.warn('[GhostTimer] Network error validating server entry, keeping local recoverable state:', errorMessage(error));
    return 'failed';
  }
}

// The ghost guard's list: a stop being sent (or left "syncing" by a killed run) still names
// an entry the user ended, whether or not the drain got it through.
function stopsOfRecord(core: ControllerCore): RestoreReadDeps['getPendingStops'] {
  const service = core.deps.pendingStopService;
  if (service.getUnsettled) return () => service.getUnsettled!();
  return service.getPending ? () => service.getPending!() : undefined;
}

// The timer part of the screen's first load.
export async function restoreTimerAtStart(
  core: ControllerCore,
  entries: EntryState,
  hooks: RestoreHooks,
  shutdownRan = false,
): Promise<StartupRestore> {
  return watchingForChanges(core, (touched) => restore(core, entries, hooks, touched, shutdownRan));
}

// A timer started or ended while the server is asked answers for itself, even when it is gone
// again by the time the answer comes.
async function watchingForChanges<T>(core: ControllerCore, work: (touched: () => boolean) => Promise<T>): Promise<T> {
  const initial = core.getState();
  let touched = false;
  const unsubscribe = core.subscribe(() => {
    const now = core.getState();
    if (now.runningEntry !== initial.runningEntry || now.offlineEntry !== initial.offlineEntry) touched = true;
  });
  try {
    return await work(() => touched);
  } finally {
    unsubscribe();
  }
}

async function restore(
  core: ControllerCore,
  entries: EntryState,
  hooks: RestoreHooks,
  touched: () => boolean,
  shutdownRan: boolean,
): Promise<StartupRestore> {
  const { deps } = core;
  // After a shutdown the rule has ended the previous run's timer already: nothing is recovered.
  let stored = shutdownRan
    ? null
    : await deps.timerStateStore.getRecoverableState().catch((error: unknown) => {
        log.error('[GhostTimer] Failed to read the persisted timer:', errorMessage(error));
        return null;
      });

  const reachable = await deps.isBackendReachable().catch(() => false);
  let validated: RestoreFacts['validated'] = null;
  let drained = false;
  if (stored) {
    log.info('[GhostTimer] Found persisted timer state:', {
      serverId: stored.serverId,
      clientUid: stored.clientUid,
      source: stored.source,
      startedAt: stored.startedAt,
      mouse_count: stored.mouse_count ?? 0,
      keyboard_count: stored.keyboard_count ?? 0,
    });
    const serverId = stored.serverId;
    if (typeof serverId === 'number' && stored.source === 'server' && reachable) {
      validated = await validateStored(core, serverId);
      if (validated === 'missing') stored = null;
    } else if (typeof serverId === 'number' && !reachable) {
      log.info('[GhostTimer] Offline - cannot validate server timer, keeping state');
    }
  }

  const facts = await readRestoreFacts({
    stored,
    reachable,
    validated,
    getRunningQueueEntry: () => deps.queueService.getRunningEntry(),
    getRunning: () => deps.timeEntriesApi.getRunning(),
    getDeviceId: () => deps.getDeviceId(),
    userId: () => core.view().getUser?.()?.id,
    getPendingStops: stopsOfRecord(core),
    getPendingEntryCount: () => deps.syncService.getPendingCount(),
    drain: () => {
      drained = true;
      return hooks.drain();
    },
  });
  const { plan, logs, toasts } = planRestore(facts);
  // The found record speaks for the restored timer only when it describes that entry.
  const describes =
    stored !== null &&
    ((plan.kind === 'offline' &&
      (stored.clientUid === plan.entry.client_uid || (typeof stored.serverId === 'number' && stored.serverId === plan.entry.server_id))) ||
      ((plan.kind === 'server' || plan.kind === 'unconfirmed') && stored.serverId === plan.entry.id));
  const result: StartupRestore = { recovered: describes ? stored : null, drained };
  const state = core.getState();
  // A start or stop made while the load was reading answers for itself.
  if (!hooks.started() || touched() || hasRunningTimer(state) || state.isActionBusy || state.stopLock) {
    log.info('[LoadData] Timer changed during the load, nothing restored');
    return { recovered: null, drained };
  }
  for (const line of logs) log.info(line);
  if (plan.kind === 'none') {
    if (plan.timerOnOtherDevice) core.update({ timerOnOtherDevice: true });
    await settleNoTimer(core, plan, hooks);
  } else {
    await showPlannedTimer(core, entries, plan, 'loadData_restore');
  }
  for (const t of toasts) core.toast(t.type, t.text, t.durationMs);
  return result;
}

// The timer part of the screen's Refresh. The start-up steps (tracking context, shutdown rule,
// ghost check, reconciliation) are not run again; what the server says now confirms the timer
// shown, or brings back one when none is. A timer shown as something else is left to the
// ownership check and the state consistency check, which own those changes.
export async function refreshTimer(core: ControllerCore, entries: EntryState, hooks: Pick<RestoreHooks, 'ghostFound' | 'drain'>): Promise<void> {
  try {
    await watchingForChanges(core, (touched) => refresh(core, entries, hooks, touched));
  } catch (error) {
    log.error('[Refresh] Timer refresh failed:', errorMessage(error));
  }
}

async function refresh(
  core: ControllerCore,
  entries: EntryState,
  hooks: Pick<RestoreHooks, 'ghostFound' | 'drain'>,
  touched: () => boolean,
): Promise<void> {
  const { deps } = core;
  const stored = await deps.timerStateStore.getRecoverableState().catch(() => null);
  const reachable = await deps.isBackendReachable().catch(() => false);
  const facts = await readRestoreFacts({
    stored,
    reachable,
    getRunningQueueEntry: () => deps.queueService.getRunningEntry(),
    getRunning: () => deps.timeEntriesApi.getRunning(),
    getDeviceId: () => deps.getDeviceId(),
    userId: () => core.view().getUser?.()?.id,
    getPendingStops: stopsOfRecord(core),
    getPendingEntryCount: () => deps.syncService.getPendingCount(),
    drain: () => hooks.drain(),
  });
  const { plan, logs, toasts } = planRestore(facts);
  const s = core.getState();
  if (touched() || s.isActionBusy || s.stopLock) {
    log.info('[Refresh] Timer changed during the refresh, nothing restored');
    return;
  }
  for (const line of logs) log.info(line);
  const shownServer = s.runningEntry;
  const shownOffline = s.offlineEntry;
  const nothingShown = shownServer === null && shownOffline === null;

  if (plan.kind === 'server' && shownServer !== null && shownServer.id === plan.entry.id && shownOffline === null) {
    // The same timer: the server confirms it; the field's notes and the counts stay as they are.
    if (s.isServerTimerPending) log.info(`[Refresh] Server confirmed running timer ${plan.entry.id}`);
    entries.showServerEntry(plan.entry, { timerOnOtherDevice: false });
    if (stored?.serverId !== plan.entry.id) await saveState(core, plan.save);
    return;
  }
  if (!nothingShown) {
    if (plan.kind === 'offline' && shownOffline?.client_uid === plan.entry.client_uid) traceOffline(core, 'refresh_clicked', plan.entry, s.notes.length);
    return;
  }
  if (plan.kind === 'none') {
    if (plan.timerOnOtherDevice) core.update({ timerOnOtherDevice: true });
    else if (s.timerOnOtherDevice && facts.server?.failed === false && facts.server.entry === null) {
      core.update({ timerOnOtherDevice: false });
      core.toast('info', 'Timer on other device has been stopped. You can now start a timer.');
    }
    await settleNoTimer(core, plan, hooks);
  } else {
    await showPlannedTimer(core, entries, plan, 'refresh_clicked');
  }
  for (const t of toasts) core.toast(t.type, t.text, t.durationMs);
}

type NoTimerPlan = Extract<RestorePlan, { kind: 'none' }>;
type TimerPlan = Exclude<RestorePlan, { kind: 'none' }>;

// Nothing runs: a queue entry the server already stopped is closed, a stale record cleared.
async function settleNoTimer(core: ControllerCore, plan: NoTimerPlan, hooks: Pick<RestoreHooks, 'ghostFound'>): Promise<void> {
  const { deps } = core;
  if (plan.closeQueued) {
    await deps.queueStore
      .update(plan.closeQueued.clientUid, { stopped_at: plan.closeQueued.stoppedAt, status: 'synced' })
      .catch((error: unknown) => log.error('[LoadData] Failed to close the stopped timer in the queue:', errorMessage(error)));
  }
  if (plan.clearStored) {
    await deps.timerStateStore.clear('stopped').catch((error: unknown) => log.error('[LoadData] Failed to clear timer state:', errorMessage(error)));
  }
  if (plan.ghost) hooks.ghostFound();
}

// The planned timer on screen, with what it was tracked against, its notes and counts.
async function showPlannedTimer(core: ControllerCore, entries: EntryState, plan: TimerPlan, phase: 'loadData_restore' | 'refresh_clicked'): Promise<void> {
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
    traceOffline(core, phase, plan.entry, notes.length);
    entries.showOfflineEntry(plan.entry, patch);
  } else if (plan.kind === 'unconfirmed') {
    entries.showUnconfirmedServerEntry(plan.entry, patch);
  } else {
    entries.showServerEntry(plan.entry, { ...patch, timerOnOtherDevice: false });
    await saveState(core, plan.save);
  }
}

async function saveState(core: ControllerCore, state: Parameters<ControllerCore['deps']['timerStateStore']['save']>[0]): Promise<void> {
  try {
    await core.deps.timerStateStore.save(state);
    log.info('[CrashRecovery] Reconciled - server timer restored');
  } catch (error) {
    log.error('[LoadData] Failed to save timer state:', errorMessage(error));
  }
}

function traceOffline(
  core: ControllerCore,
  phase: 'loadData_restore' | 'refresh_clicked',
  entry: { client_uid: string; server_id?: number | null; started_at: string },
  notesLength: number,
): void {
  const nowMs = core.scheduler.now();
  core.trace({
    phase,
    client_uid: entry.client_uid,
    server_id: entry.server_id ?? null,
    source: 'offline',
    started_at: entry.started_at,
    isOnline: core.getState().isOnline,
    notesLength,
    secondsSinceStart: Math.max(0, Math.floor((nowMs - Date.parse(entry.started_at)) / 1000)),
  });
}

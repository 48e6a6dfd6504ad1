import type { ActivityCounts } from '../../foundation/bridgeTypes';
import { createLogger } from '../../foundation/logger';
import { errorMessage } from '../../foundation/timers';
import type { QueuedTimeEntry } from '../../entries/queueStore';
import type { TimeEntry } from '../../entries/timeEntriesApi';
import type { EnqueueStopRequest } from '../../entries/pendingStopService';
import type { LastStopInfo, TimerState, TimerStateInput } from '../../entries/timerStateStore';
import type { TrackerSelection, TrackerToast } from '../types';

// Which timer, if any, runs on this device when the tracker starts. A shutdown ends the
// previous run's timer for good; otherwise a running offline queue entry wins, then the
// server's running entry when the backend answers, and the persisted state only while it
// does not. Reading is separate from deciding so the rules stay plain functions.
// Ghost guard: an entry with a queued pending stop was stopped by the user; it is never
// brought back as running, whatever the server or the persisted state still says.

const log = createLogger('');

export interface RestoreFacts {
  // The running entry of the offline queue.
  queued: QueuedTimeEntry | null;
  // The persisted timer state (not one written at logout).
  stored: TimerState | null;
  // Whether the backend answered; null when it was not asked.
  reachable: boolean | null;
  // The server's running entry; `failed` when the request did not succeed.
  server: { failed: true } | { failed: false; entry: TimeEntry | null } | null;
  // This device's id; null when it could not be read.
  deviceId: string | null;
  userId: number;
  // Server entries with a queued (not yet sent) stop, with the stop's end.
  pendingStops?: { serverId: number; endedAt: string }[];
  // What the server said of the persisted state's entry: null when it was not asked.
  validated?: 'found' | 'missing' | 'failed' | null;
}

// The previous run's timer after a shutdown: ended at the shutdown, never resumed.
export interface ShutdownPlan {
  endedAt: string;
  pendingStop: EnqueueStopRequest | null;
  stopOffline: { clientUid: string; notes: string | null; mouse: number; keyboard: number } | null;
  logs: string[];
  toast: TrackerToast | null;
}

export const SHUTDOWN_TOAST_MS = 8000;
export const GHOST_CLEARED_TOAST_MS = 4000;

export function planShutdown(
  lastStop: LastStopInfo | null,
  stored: TimerState | null,
  queued: QueuedTimeEntry | null,
  now: string,
  organizationId: number | null,
): ShutdownPlan | null {
  if (lastStop?.reason !== 'shutdown') return null;
  const logs = ['[Startup] Detected previous shutdown stop - stopping running timer and blocking auto-resume'];
  const endedAt = validTime(lastStop.timestamp) ?? validTime(stored?.closedAt) ?? validTime(stored?.savedAt) ?? now;
  const counts = { mouse: stored?.mouse_count ?? 0, keyboard: stored?.keyboard_count ?? 0 };
  let pendingStop: EnqueueStopRequest | null = null;
  if (typeof stored?.serverId === 'number') {
    logs.push(`[Startup] Queueing shutdown stop for server entry ${stored.serverId} at ${endedAt}`);
    pendingStop = {
      server_time_entry_id: stored.serverId,
      intended_ended_at: endedAt,
      reason: 'shutdown',
      organization_id: organizationId,
      ...(stored.notes ? { notes: stored.notes } : {}),
      mouse_count: counts.mouse,
      keyboard_count: counts.keyboard,
    };
  }
  let stopOffline: ShutdownPlan['stopOffline'] = null;
  if (queued) {
    logs.push(`[Startup] Stopping offline entry due to shutdown: ${queued.client_uid} at ${endedAt}`);
    stopOffline = { clientUid: queued.client_uid, notes: queued.notes, ...counts };
  }
  const toast: TrackerToast | null =
    pendingStop || stopOffline
      ? { type: 'warning', text: 'Timer stopped due to system shutdown. Manual start required.', durationMs: SHUTDOWN_TOAST_MS }
      : null;
  return { endedAt, pendingStop, stopOffline, logs, toast };
}

// A marker written before the running record began belongs to an earlier run (a shutdown
// that was cancelled, or one the last start never used): it must not end this timer.
export function markerPredatesRun(lastStop: LastStopInfo, stored: TimerState | null, queued: QueuedTimeEntry | null): boolean {
  const marker = validTime(lastStop.timestamp);
  const start = validTime(stored?.startedAt) ?? validTime(queued?.started_at);
  return marker !== null && start !== null && Date.parse(marker) < Date.parse(start);
}

function validTime(value: string | null | undefined): string | null {
  if (typeof value !== 'string' || value === '') return null;
  const ms = Date.parse(value);
  return Number.isNaN(ms) ? null : new Date(ms).toISOString();
}

export interface RestoreReadDeps {
  // The persisted state as the shutdown rule and the ghost check left it.
  stored: TimerState | null;
  reachable: boolean;
  validated?: RestoreFacts['validated'];
  getRunningQueueEntry(): Promise<QueuedTimeEntry | null>;
  getRunning(): Promise<TimeEntry | null>;
  getDeviceId(): Promise<string>;
  userId(): number | null | undefined;
  getPendingStops?(): Promise<{ server_time_entry_id: number; intended_ended_at: string }[]>;
  // Stopped offline entries still to be sent.
  getPendingEntryCount?(): Promise<number>;
  // Sends what is pending, so the server's answer below already knows of every stop.
  drain?(): Promise<void>;
}

interface Shown {
  selection: TrackerSelection;
  notes: string;
  activity: ActivityCounts;
}

export type RestorePlan =
  | ({ kind: 'offline'; entry: QueuedTimeEntry } & Shown)
  | ({ kind: 'server'; entry: TimeEntry; save: TimerStateInput } & Shown)
  // A server timer the backend could not confirm: shown from the persisted state.
  | ({ kind: 'unconfirmed'; entry: TimeEntry } & Shown)
  | {
      kind: 'none';
      clearStored: boolean;
      timerOnOtherDevice: boolean;
      // A promoted queue entry whose server entry has a pending stop: closed at that stop's end.
      closeQueued?: { clientUid: string; stoppedAt: string };
      // A pending stop waits for an entry that still runs: send it soon.
      ghost?: boolean;
    };

export interface PlannedRestore {
  plan: RestorePlan;
  logs: string[];
  toasts: TrackerToast[];
}

export async function readRestoreFacts(deps: RestoreReadDeps): Promise<RestoreFacts> {
  const readStops = async () => {
    try {
      const stops = (await deps.getPendingStops?.()) ?? [];
      return stops.map((p) => ({ serverId: p.server_time_entry_id, endedAt: p.intended_ended_at }));
    } catch (error) {
      log.warn('[LoadData] Could not read pending stops:', errorMessage(error));
      return [];
    }
  };
  const [queued, pendingStops] = await Promise.all([deps.getRunningQueueEntry(), readStops()]);
  const facts: RestoreFacts = {
    queued,
    stored: deps.stored,
    reachable: deps.reachable,
    server: null,
    deviceId: null,
    userId: deps.userId() ?? 0,
    pendingStops,
    validated: deps.validated ?? null,
  };
  if (!deps.reachable) return facts;
  const entries = await (deps.getPendingEntryCount?.() ?? Promise.resolve(0)).catch(() => 0);
  if (deps.drain && pendingStops.length + entries > 0) {
    log.info(`[LoadData] Draining ${pendingStops.length} pending stops and ${entries} time entries before checking running state`);
    try {
      await deps.drain();
    } catch (error) {
      log.warn('[LoadData] Drain failed:', errorMessage(error));
    }
    facts.pendingStops = await readStops();
  }
  try {
    facts.server = { failed: false, entry: await deps.getRunning() };
  } catch (error) {
    log.warn('[LoadData] Running entry request failed:', errorMessage(error));
    facts.server = { failed: true };
  }
  facts.deviceId = await deps.getDeviceId().catch(() => null);
  return facts;
}

const countsOf = (state: TimerState | null): ActivityCounts => ({
  mouse: state?.mouse_count ?? 0,
  keyboard: state?.keyboard_count ?? 0,
});

const noCounts = (): ActivityCounts => ({ mouse: 0, keyboard: 0 });

// Whether the server's running entry belongs to this device.
export function ownership(entry: TimeEntry, deviceId: string | null): { owned: boolean; log: string } {
  if (entry.running_on_this_device === true) {
    return { owned: true, log: '[LoadData] Timer ownership confirmed via running_on_this_device flag' };
  }
  const theirs = typeof entry.device_id === 'string' && entry.device_id !== '' ? entry.device_id : null;
  if (theirs !== null && deviceId !== null && theirs === deviceId) {
    return { owned: true, log: '[LoadData] Timer ownership confirmed via device_id match' };
  }
  if (entry.running_on_this_device === false || (theirs !== null && deviceId !== null)) {
    return {
      owned: false,
      log: `[LoadData] Timer running on different device (this=${deviceId ?? 'unknown'}, timer=${theirs ?? 'unknown'})`,
    };
  }
  return { owned: true, log: '[LoadData] Timer has no device ownership info, restoring for backward compatibility' };
}

// The running entry as the persisted state describes it, while the server cannot say.
export function entryFromState(state: TimerState, serverId: number, userId: number): TimeEntry {
  return {
    id: serverId,
    user_id: userId,
    project_id: state.projectId,
    task_id: state.taskId,
    notes: state.notes === '' ? null : state.notes,
    started_at: state.startedAt,
    ended_at: null,
    duration_seconds: null,
    duration_hours: null,
    formatted_duration: null,
    is_locked: false,
    is_running: true,
    source: 'desktop',
    client_uid: null,
    device_id: null,
    created_at: state.startedAt,
    updated_at: state.savedAt,
  };
}

function selectionFromState(state: TimerState): TrackerSelection {
  return {
    clientId: state.clientId,
    clientName: state.clientName,
    projectId: state.projectId,
    projectName: state.projectName,
    taskId: state.taskId,
    taskName: state.taskName,
  };
}

export function planRestore(facts: RestoreFacts): PlannedRestore {
  const logs: string[] = [];
  const toasts: TrackerToast[] = [];
  const { queued, stored } = facts;
  // A guarded entry was stopped by the user: nothing is being recovered.
  const done = (plan: RestorePlan): PlannedRestore => ({
    plan,
    logs,
    toasts: plan.kind === 'none' && plan.ghost ? toasts.filter((t) => !t.text.startsWith('Recovering timer')) : toasts,
  });
  const nothing = (clearStored = false, timerOnOtherDevice = false) =>
    done({ kind: 'none', clearStored, timerOnOtherDevice });
  const stopFor = (id: number | null | undefined) =>
    typeof id === 'number' ? (facts.pendingStops ?? []).find((p) => p.serverId === id) : undefined;
  const guarded = (id: number) => {
    logs.push(`[LoadData] Ghost guard: Server running entry ${id} has pending stop, not restoring`);
  };

  const serverId = stored?.serverId;
  if (facts.validated === 'found') {
    toasts.push({ type: 'info', text: 'Recovering timer from previous session...', durationMs: 3000 });
  } else if (facts.validated === 'missing') {
    toasts.push({ type: 'warning', text: 'Previous timer no longer exists. State cleared.', durationMs: GHOST_CLEARED_TOAST_MS });
  } else if (facts.validated === 'failed' || (facts.reachable === false && typeof serverId === 'number')) {
    toasts.push({ type: 'info', text: 'Recovering timer (offline)...', durationMs: 3000 });
  }

  const queuedStop = stopFor(queued?.server_id);
  if (queued && queuedStop) {
    guarded(queuedStop.serverId);
    return done({
      kind: 'none',
      clearStored: false,
      timerOnOtherDevice: false,
      closeQueued: { clientUid: queued.client_uid, stoppedAt: queuedStop.endedAt },
      ghost: true,
    });
  }

  if (queued) {
    const own = queued.notes ?? '';
    const kept = stored?.notes ?? '';
    // The persisted state describes this entry only when it names it.
    const same = stored !== null && stored.clientUid === queued.client_uid;
    logs.push(`[LoadData] Restoring running offline entry ${queued.client_uid}`);
    return done({
      kind: 'offline',
      entry: { ...queued, notes: kept.length > own.length ? kept : queued.notes },
      selection: {
        clientId: queued.client_id ?? null,
        clientName: queued.client_name ?? null,
        projectId: queued.project_id,
        projectName: queued.project_name ?? null,
        taskId: queued.task_id,
        taskName: queued.task_name ?? null,
      },
      notes: kept.length > own.length ? kept : own,
      activity: same ? countsOf(stored) : noCounts(),
    });
  }

  const unconfirmed = (state: TimerState, id: number): PlannedRestore => {
    if (stopFor(id)) {
      guarded(id);
      return done({ kind: 'none', clearStored: false, timerOnOtherDevice: false, ghost: true });
    }
    return done({
      kind: 'unconfirmed',
      entry: entryFromState(state, id, facts.userId),
      selection: selectionFromState(state),
      notes: state.notes,
      activity: countsOf(state),
    });
  };

  if (!facts.reachable) {
    if (!stored || typeof serverId !== 'number') return nothing();
    return unconfirmed(stored, serverId);
  }
  if (!facts.server || facts.server.failed) {
    logs.push('[LoadData] Server check for running timer failed (network error), preserving local state');
    // The server could not say: the persisted timer keeps running as it was left.
    return stored && typeof serverId === 'number' ? unconfirmed(stored, serverId) : nothing();
  }

  const running = facts.server.entry;
  if (!running) {
    const stale = stored?.source === 'server';
    if (stale) logs.push('[CrashRecovery] Server timer no longer running, clearing stale state');
    return nothing(stale);
  }
  if (stopFor(running.id)) {
    guarded(running.id);
    return done({ kind: 'none', clearStored: false, timerOnOtherDevice: false, ghost: true });
  }
  // Without a project the entry cannot be shown or stopped from here.
  if (typeof running.project_id !== 'number') return nothing();

  const owner = ownership(running, facts.deviceId);
  logs.push(owner.log);
  if (!owner.owned) {
    toasts.push({
      type: 'info',
      text: 'A timer was running in another session. Starting here will auto-close it.',
      durationMs: 3000,
    });
    return nothing(true, true);
  }

  logs.push('[TRACKER_STARTUP] Restoring running timer to UI');
  const mine = stored !== null && running.id === serverId ? stored : null;
  const same = mine !== null;
  const serverNotes = running.notes ?? '';
  // Notes typed while the server could not be reached live only in the persisted state.
  const notes = serverNotes !== '' || !mine ? serverNotes : mine.notes;
  const selection: TrackerSelection = {
    clientId: mine?.clientId ?? null,
    clientName: mine?.clientName ?? null,
    projectId: running.project_id,
    projectName: running.project?.name ?? mine?.projectName ?? null,
    taskId: running.task_id,
    taskName: mine && running.task_id === mine.taskId ? mine.taskName : null,
  };
  return done({
    kind: 'server',
    entry: running,
    selection,
    notes,
    activity: same ? countsOf(mine) : noCounts(),
    save: {
      serverId: running.id,
      clientUid: null,
      projectId: running.project_id,
      projectName: selection.projectName,
      clientId: selection.clientId,
      clientName: selection.clientName,
      taskId: selection.taskId,
      taskName: selection.taskName,
      notes,
      startedAt: running.started_at,
      source: 'server',
    },
  });
}

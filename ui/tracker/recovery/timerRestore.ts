import type { ActivityCounts } from '../../foundation/bridgeTypes';
import { createLogger } from '../../foundation/logger';
import { errorMessage } from '../../foundation/timers';
import type { QueuedTimeEntry } from '../../entries/queueStore';
import type { TimeEntry } from '../../entries/timeEntriesApi';
import type { TimerState, TimerStateInput } from '../../entries/timerStateStore';
import type { TrackerSelection, TrackerToast } from '../types';

// Which timer, if any, runs on this device when the tracker starts: a running offline
// queue entry first, else the persisted timer state, checked against the server when it
// can be reached. Reading is separate from deciding so the rules stay a plain function.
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
}

export interface RestoreReadDeps {
  getRunningQueueEntry(): Promise<QueuedTimeEntry | null>;
  getRecoverableState(): Promise<TimerState | null>;
  isBackendReachable(): Promise<boolean>;
  getRunning(): Promise<TimeEntry | null>;
  getDeviceId(): Promise<string>;
  userId(): number | null | undefined;
  getPendingStops?(): Promise<{ server_time_entry_id: number; intended_ended_at: string }[]>;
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
  const [queued, stored, pendingStops] = await Promise.all([deps.getRunningQueueEntry(), deps.getRecoverableState(), readStops()]);
  const facts: RestoreFacts = {
    queued,
    stored,
    reachable: null,
    server: null,
    deviceId: null,
    userId: deps.userId() ?? 0,
    pendingStops,
  };
  // Only a persisted server timer without an offline entry needs the server's word.
  if (queued || typeof stored?.serverId !== 'number') return facts;
  facts.reachable = await deps.isBackendReachable().catch(() => false);
  if (!facts.reachable) return facts;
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
  const done = (plan: RestorePlan): PlannedRestore => ({ plan, logs, toasts });
  const nothing = (clearStored = false, timerOnOtherDevice = false) =>
    done({ kind: 'none', clearStored, timerOnOtherDevice });
  const stopFor = (id: number | null | undefined) =>
    typeof id === 'number' ? (facts.pendingStops ?? []).find((p) => p.serverId === id) : undefined;
  const guarded = (id: number) => {
    logs.push(`[LoadData] Ghost guard: Server running entry ${id} has pending stop, not restoring`);
  };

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

  const serverId = stored?.serverId;
  if (!stored || typeof serverId !== 'number') return nothing();
  if (stopFor(serverId)) {
    guarded(serverId);
    return done({ kind: 'none', clearStored: false, timerOnOtherDevice: false, ghost: true });
  }

  const unconfirmed = (): PlannedRestore => {
    toasts.push({ type: 'info', text: 'Recovering timer (offline)...', durationMs: 3000 });
    return done({
      kind: 'unconfirmed',
      entry: entryFromState(stored, serverId, facts.userId),
      selection: selectionFromState(stored),
      notes: stored.notes,
      activity: countsOf(stored),
    });
  };

  if (!facts.reachable) {
    logs.push('[GhostTimer] Offline - cannot validate server timer, keeping state');
    return unconfirmed();
  }
  if (!facts.server || facts.server.failed) {
    logs.push('[LoadData] Server check for running timer failed (network error), preserving local state');
    return unconfirmed();
  }

  const running = facts.server.entry;
  if (!running) {
    logs.push('[CrashRecovery] Server timer no longer running, clearing stale state');
    return nothing(true);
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
  const same = running.id === serverId;
  const serverNotes = running.notes ?? '';
  // Notes typed while the server could not be reached live only in the persisted state.
  const notes = serverNotes !== '' || !same ? serverNotes : stored.notes;
  const selection: TrackerSelection = {
    clientId: same ? stored.clientId : null,
    clientName: same ? stored.clientName : null,
    projectId: running.project_id,
    projectName: running.project?.name ?? (same ? stored.projectName : null),
    taskId: running.task_id,
    taskName: same && running.task_id === stored.taskId ? stored.taskName : null,
  };
  return done({
    kind: 'server',
    entry: running,
    selection,
    notes,
    activity: same ? countsOf(stored) : noCounts(),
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

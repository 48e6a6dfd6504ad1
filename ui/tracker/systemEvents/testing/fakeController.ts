import type { QueuedTimeEntry } from '../../../entries/queueStore';
import type { TimeEntry } from '../../../entries/timeEntriesApi';
import { initialTrackingState } from '../../state';
import type { TrackingState } from '../../types';
import type { AutoStartResult, AutoStopOptions, AutoStopResult, SystemEventsController } from '../ports';

export function trackingState(patch: Partial<TrackingState> = {}): TrackingState {
  return {
    ...initialTrackingState(),
    selectedClientId: 3,
    selectedClientName: 'Acme',
    selectedProjectId: 11,
    selectedProjectName: 'Website',
    selectedTaskId: 21,
    selectedTaskName: 'Design',
    notes: 'drafting the header',
    ...patch,
  };
}

export function serverEntry(patch: Partial<TimeEntry> = {}): TimeEntry {
  return {
    id: 501,
    project_id: 11,
    task_id: 21,
    started_at: '2026-03-04T08:00:00.000Z',
    ended_at: null,
    notes: 'drafting the header',
    client_uid: null,
    ...patch,
  } as TimeEntry;
}

export function offlineEntry(patch: Partial<QueuedTimeEntry> = {}): QueuedTimeEntry {
  return {
    client_uid: 'uid-1',
    project_id: 11,
    task_id: 21,
    started_at: '2026-03-04T08:00:00.000Z',
    stopped_at: null,
    notes: 'queued notes',
    status: 'pending',
    server_id: null,
    ...patch,
  } as QueuedTimeEntry;
}

// The controller's stop and start as the system events see them: a stop ends whichever
// entry is active (while holding the stop lock), a start shows the scripted outcome.
export class FakeController implements SystemEventsController {
  state: TrackingState;
  readonly stops: AutoStopOptions[] = [];
  readonly starts: TrackingState[] = [];
  manualStops = 0;
  // Set to make stops of a server entry end as pending stops (no network).
  serverStopQueues = false;
  stopFails = false;
  nextStart: AutoStartResult = { ok: true, reason: null, entryId: 777, usedMode: 'server' };
  private readonly listeners = new Set<() => void>();

  constructor(state: Partial<TrackingState> = {}) {
    this.state = trackingState(state);
  }

  private set(patch: Partial<TrackingState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  getState = () => this.state;
  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  stop = async (options: AutoStopOptions): Promise<AutoStopResult> => {
    const s = this.state;
    const kind = s.offlineEntry ? 'offline' : s.runningEntry ? 'server' : null;
    if (!kind) return { stopped: false, reason: 'nothing_running', kind: null, endedAt: null, queuedPendingStop: false };
    if (s.stopLock) return { stopped: false, reason: 'stop_in_progress', kind, endedAt: null, queuedPendingStop: false };
    this.stops.push({ ...options, notes: s.notes } as AutoStopOptions);
    this.set({ stopLock: true });
    await Promise.resolve();
    if (this.stopFails) {
      this.set({ stopLock: false });
      throw new Error('queue write failed');
    }
    this.set({
      stopLock: false,
      runningEntry: null,
      offlineEntry: null,
      activity: { mouse: 0, keyboard: 0 },
      ...(options.keepContext ? {} : { notes: '' }),
    });
    return { stopped: true, reason: null, kind, endedAt: options.endedAt ?? null, queuedPendingStop: kind === 'server' && this.serverStopQueues };
  };

  startTimer = async (): Promise<AutoStartResult> => {
    this.starts.push(this.state);
    await Promise.resolve();
    const result = this.nextStart;
    if (result.ok && result.usedMode === 'server') this.set({ runningEntry: serverEntry({ id: Number(result.entryId) }) });
    if (result.ok && result.usedMode === 'offline') this.set({ offlineEntry: offlineEntry({ client_uid: String(result.entryId) }) });
    return result;
  };

  handleStop = async () => {
    this.manualStops += 1;
    await this.stop({ reason: 'manual_stop' });
  };

  setSelection = (selection: Parameters<SystemEventsController['setSelection']>[0]) => {
    const patch: Partial<TrackingState> = {};
    if (selection.clientId !== undefined) patch.selectedClientId = selection.clientId;
    if (selection.clientName !== undefined) patch.selectedClientName = selection.clientName;
    if (selection.projectId !== undefined) patch.selectedProjectId = selection.projectId;
    if (selection.projectName !== undefined) patch.selectedProjectName = selection.projectName;
    if (selection.taskId !== undefined) patch.selectedTaskId = selection.taskId;
    if (selection.taskName !== undefined) patch.selectedTaskName = selection.taskName;
    this.set(patch);
  };

  setNotes = (text: string) => this.set({ notes: text });

  setAutoResume = (patch: Parameters<SystemEventsController['setAutoResume']>[0]) => this.set(patch);
}

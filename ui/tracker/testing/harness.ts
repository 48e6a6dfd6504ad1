/* eslint-disable @typescript-eslint/require-await -- the fakes answer like the async modules they stand in for */
import { vi } from 'vitest';
import { HttpError } from '../../foundation/http';
import type { EnqueueStopRequest } from '../../entries/pendingStopService';
import type { PendingStop } from '../../entries/pendingStopStore';
import type { QueuedTimeEntry } from '../../entries/queueStore';
import type { TimeEntry } from '../../entries/timeEntriesApi';
import type { TimerState, TimerStateInput } from '../../entries/timerStateStore';
import type { TrackingContext, TrackingContextInput } from '../../foundation/trackingContextStore';
import { createTrackingController, type SyncRunResult, type TrackingControllerDeps } from '../controller';
import type { TrackerToast } from '../types';

// In-memory stand-ins for the stores, the API and the sync engine, recording what the
// controller asked of them. Time is driven by Vitest's fake timers.

export const T0 = Date.parse('2025-03-10T09:00:00.000Z');

export function serverEntry(id: number, fields: Partial<TimeEntry> = {}): TimeEntry {
  return {
    id,
    user_id: 1,
    project_id: 11,
    project: { name: 'Website' },
    task_id: null,
    notes: null,
    started_at: new Date(Date.now()).toISOString(),
    ended_at: null,
    is_running: true,
    duration_seconds: null,
    duration_hours: null,
    formatted_duration: null,
    is_locked: false,
    source: 'desktop',
    client_uid: null,
    device_id: 'device-A',
    running_on_this_device: true,
    created_at: new Date(Date.now()).toISOString(),
    updated_at: new Date(Date.now()).toISOString(),
    ...fields,
  };
}

export const networkDown = () => new HttpError('Network request failed', 0, true);
export const serverError = (message: string, status: number) => new HttpError(message, status);

export function syncResult(fields: Partial<SyncRunResult> = {}): SyncRunResult {
  return {
    success: true,
    error: null,
    pendingStopsSynced: 0,
    runningEntriesPromoted: 0,
    timeEntriesSynced: 0,
    screenshotsSynced: 0,
    timerConflictClientUid: null,
    promotedEntry: null,
    ...fields,
  };
}

export function createHarness(options: { online?: boolean } = {}) {
  let nextUid = 1;
  let nextServerId = 500;
  const queue = new Map<string, QueuedTimeEntry>();
  const pendingStops: EnqueueStopRequest[] = [];
  const timerStateSaves: TimerStateInput[] = [];
  let timerState: TimerState | null = null;
  const contextWrites: TrackingContextInput[] = [];
  const contextClears: string[] = [];
  const toasts: TrackerToast[] = [];
  const flags: string[] = [];
  const sounds: string[] = [];
  const net = { isOnline: options.online ?? true, listeners: new Set<() => void>() };
  const trayHandlers = new Map<string, Set<() => void>>();
  let organization: number | null = 7;
  // What the fake server considers running for this user.
  let serverRunning: TimeEntry | null = null;

  const api = {
    start: vi.fn(async (request: { project_id: number; task_id?: number | null; notes?: string | null }) => {
      serverRunning = serverEntry(nextServerId++, {
        project_id: request.project_id,
        task_id: request.task_id ?? null,
        notes: request.notes ?? null,
      });
      return serverRunning;
    }),
    stop: vi.fn(async (id: number) => {
      if (serverRunning?.id === id) serverRunning = null;
      return serverEntry(id, { is_running: false, ended_at: new Date(Date.now()).toISOString() });
    }),
    forceStop: vi.fn(async (): Promise<TimeEntry | null> => {
      const stopped = serverRunning;
      serverRunning = null;
      return stopped;
    }),
    getRunning: vi.fn(async (): Promise<TimeEntry | null> => serverRunning),
  };

  const queueService = {
    enqueueStart: vi.fn(async (request: Parameters<TrackingControllerDeps['queueService']['enqueueStart']>[0]) => {
      const now = new Date(Date.now()).toISOString();
      const entry: QueuedTimeEntry = {
        client_uid: `uid-${nextUid++}`,
        project_id: request.project_id,
        project_name: request.project_name,
        task_id: request.task_id ?? null,
        task_name: request.task_name,
        client_id: request.client_id,
        client_name: request.client_name,
        organization_id: request.organization_id,
        started_at: request.started_at ?? now,
        source_timezone: request.source_timezone ?? null,
        stopped_at: null,
        notes: request.notes ?? null,
        is_billable: false,
        source: 'desktop',
        device_id: 'device-A',
        status: 'queued',
        last_error: null,
        retry_count: 0,
        created_at: now,
        updated_at: now,
      };
      queue.set(entry.client_uid, entry);
      return entry;
    }),
    stopEntry: vi.fn(
      async (uid: string, notes?: string | null, counts?: { mouse?: number; keyboard?: number } | null, stoppedAt?: string | null) => {
        const entry = queue.get(uid);
        if (!entry) throw new Error(`Entry not found: ${uid}`);
        const updated: QueuedTimeEntry = {
          ...entry,
          stopped_at: stoppedAt ?? new Date(Date.now()).toISOString(),
          notes: notes ?? entry.notes,
          mouse_count: counts?.mouse,
          keyboard_count: counts?.keyboard,
        };
        queue.set(uid, updated);
        return updated;
      },
    ),
    getPendingEntries: vi.fn(async () =>
      [...queue.values()].filter((e) => (e.status === 'queued' || e.status === 'failed') && e.stopped_at),
    ),
    getRunningEntry: vi.fn(
      async () => [...queue.values()].find((e) => e.stopped_at === null && e.status !== 'synced' && e.status !== 'conflict') ?? null,
    ),
  };

  const queueStore = {
    recoverSyncing: vi.fn(async () => 0),
    getByClientUid: vi.fn(async (uid: string) => queue.get(uid) ?? null),
    update: vi.fn(async (uid: string, changes: Partial<QueuedTimeEntry>) => {
      const entry = queue.get(uid);
      if (!entry) throw new Error('missing');
      const updated = { ...entry, ...changes };
      queue.set(uid, updated);
      return updated;
    }),
  };

  const pendingStopService = {
    enqueueStop: vi.fn(async (request: EnqueueStopRequest) => {
      pendingStops.push(request);
      return request;
    }),
    getPendingCount: vi.fn(async () => pendingStops.length),
    getPending: vi.fn(async (): Promise<PendingStop[]> =>
      pendingStops.map((p) => ({
        ...p,
        notes: p.notes ?? null,
        mouse_count: p.mouse_count ?? null,
        keyboard_count: p.keyboard_count ?? null,
        status: 'queued' as const,
        retry_count: 0,
        last_error: null,
        created_at: p.intended_ended_at,
        updated_at: p.intended_ended_at,
      })),
    ),
    recoverSyncing: vi.fn(async () => 0),
    syncAll: vi.fn(async () => ({ success: true, synced: 0, failed: 0, discarded: 0, errors: [] })),
  };

  const timerStateStore = {
    save: vi.fn(async (input: TimerStateInput) => {
      timerStateSaves.push(input);
      timerState = { savedAt: new Date(Date.now()).toISOString(), wasLoggedOut: false, ...input };
    }),
    load: vi.fn(async () => timerState),
    getRecoverableState: vi.fn(async () => (timerState?.wasLoggedOut ? null : timerState)),
    clear: vi.fn(async () => {
      timerState = null;
    }),
    updateRuntimeState: vi.fn(async () => undefined),
  };

  const sync = {
    refreshState: vi.fn(async () => ({ pendingCounts: { total: 1 } })),
    forceSync: vi.fn(async () => syncResult()),
  };

  const reachable = vi.fn(async () => net.isOnline);
  const checkNow = vi.fn(async () => undefined);
  const resetStaleTimer = vi.fn(async (id: number, source: string) => {
    void [id, source];
    timerState = null;
  });
  const activity = vi.fn(async () => ({ mouse: 3, keyboard: 5 }));
  const deepCache = { syncHierarchy: vi.fn(async () => undefined) };
  const contextRestore = vi.fn(async (): Promise<TrackingContext | null> => null);

  const deps: TrackingControllerDeps = {
    timeEntriesApi: api,
    queueService,
    queueStore,
    pendingStopService,
    timerStateStore,
    resetStaleTimer,
    trackingContextStore: {
      set: vi.fn(async (context: TrackingContextInput) => {
        contextWrites.push(context);
      }),
      restore: contextRestore,
      clear: vi.fn(async (reason: string) => {
        contextClears.push(reason);
      }),
    },
    organization: {
      get: () => organization,
      set: (id: number) => {
        organization = id;
      },
    },
    getDeviceId: async () => 'device-A',
    network: {
      getState: () => ({ isOnline: net.isOnline }),
      subscribe: (listener) => {
        net.listeners.add(listener);
        return () => net.listeners.delete(listener);
      },
      checkNow,
    },
    isBackendReachable: reachable,
    sync,
    syncService: { getPendingCount: vi.fn(async () => [...queue.values()].filter((e) => e.stopped_at && e.status === 'queued').length) },
    runningFlag: { setRunning: () => flags.push('running'), setStopped: () => flags.push('stopped') },
    sounds: { playStart: () => sounds.push('start'), playStop: () => sounds.push('stop') },
    getAndResetActivity: activity,
    closeScreenshotOverlay: vi.fn(async () => null),
    listen: (event, handler) => {
      const set = trayHandlers.get(event) ?? new Set();
      set.add(handler);
      trayHandlers.set(event, set);
      return () => set.delete(handler);
    },
    toasts: { show: (toast) => toasts.push(toast) },
    deepCache,
    timezone: () => 'Europe/Madrid',
    entryTrace: () => undefined,
  };

  const controller = createTrackingController(deps);

  return {
    controller,
    deps,
    api,
    reachable,
    checkNow,
    deepCache,
    contextRestore,
    get serverRunning() {
      return serverRunning;
    },
    set serverRunning(value: TimeEntry | null) {
      serverRunning = value;
    },
    resetStaleTimer,
    activity,
    queue,
    queueService,
    queueStore,
    pendingStops,
    pendingStopService,
    timerStateSaves,
    timerStateStore,
    get timerState() {
      return timerState;
    },
    set timerState(value: TimerState | null) {
      timerState = value;
    },
    contextWrites,
    contextClears,
    toasts,
    flags,
    sounds,
    sync,
    get organization() {
      return organization;
    },
    setOnline(online: boolean) {
      net.isOnline = online;
      for (const listener of [...net.listeners]) listener();
    },
    // A periodic check of the monitor that finds nothing changed.
    report() {
      for (const listener of [...net.listeners]) listener();
    },
    tray(event: 'tray-start-timer' | 'tray-stop-timer') {
      for (const handler of [...(trayHandlers.get(event) ?? [])]) handler();
    },
    select(projectId = 11, taskId: number | null = null) {
      controller.setSelection({
        clientId: 3,
        clientName: 'Acme',
        projectId,
        projectName: 'Website',
        taskId,
        taskName: taskId === null ? null : 'Design',
      });
    },
  };
}

export type Harness = ReturnType<typeof createHarness>;

// Lets every pending promise chain and due timer run.
export async function settle(ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
}

import type { ActivityCounts } from '../foundation/bridgeTypes';
import type { Scheduler } from '../foundation/timers';
import type { TrackingContext, TrackingContextInput } from '../foundation/trackingContextStore';
import type { EntryTraceRecord } from '../entries/entryTrace';
import type { EnqueueStopRequest } from '../entries/pendingStopService';
import type { PendingStop } from '../entries/pendingStopStore';
import type { EnqueueStartRequest, StopCounts } from '../entries/queueService';
import type { QueueEntryChanges, QueuedTimeEntry } from '../entries/queueStore';
import type { StartTimeEntryRequest, StopTimeEntryRequest, TimeEntry } from '../entries/timeEntriesApi';
import type { ClearReason, LastStopInfo, RuntimeStateChanges, TimerState, TimerStateInput } from '../entries/timerStateStore';
import type {
  LinuxPermissionPort,
  PendingTotals,
  PermissionPort,
  PreferencePort,
  ScreenshotCapPort,
  StartOptions,
  StartResult,
  StopOptions,
  StopResult,
  ToastSink,
  TrackerSelection,
  TrackerServices,
  TrackerViewPort,
  TrackingState,
} from './types';

// The sync engine as the controller drives it.
export interface SyncRunResult {
  success: boolean;
  error: string | null;
  pendingStopsSynced: number;
  runningEntriesPromoted: number;
  timeEntriesSynced: number;
  screenshotsSynced: number;
  timerConflictClientUid: string | null;
  promotedEntry: { clientUid: string; serverId: number; isRunning: boolean } | null;
}

export interface SyncPort {
  refreshState(): Promise<{ pendingCounts: { total: number } }>;
  forceSync(): Promise<SyncRunResult>;
}

export interface NetworkPort {
  getState(): { isOnline: boolean };
  subscribe(listener: () => void): () => void;
  checkNow(): Promise<void>;
  start?(): void;
  stop?(): void;
}

export type TrayEvent = 'tray-start-timer' | 'tray-stop-timer';

export interface TrackingControllerDeps {
  scheduler?: Scheduler;
  timeEntriesApi: {
    start(request: StartTimeEntryRequest): Promise<TimeEntry>;
    stop(id: number, request?: StopTimeEntryRequest): Promise<TimeEntry>;
    forceStop(request?: StopTimeEntryRequest): Promise<TimeEntry | null>;
    getRunning(): Promise<TimeEntry | null>;
    // null when the server no longer knows the entry.
    getById?(id: number): Promise<TimeEntry | null>;
  };
  queueService: {
    enqueueStart(request: EnqueueStartRequest): Promise<QueuedTimeEntry>;
    stopEntry(
      clientUid: string,
      notes?: string | null,
      counts?: StopCounts | null,
      stoppedAt?: string | null,
      reason?: string | null,
    ): Promise<QueuedTimeEntry>;
    getPendingEntries(): Promise<QueuedTimeEntry[]>;
    getRunningEntry(): Promise<QueuedTimeEntry | null>;
  };
  queueStore: {
    getByClientUid(clientUid: string): Promise<QueuedTimeEntry | null>;
    update(clientUid: string, changes: QueueEntryChanges): Promise<QueuedTimeEntry>;
    // Entries left "syncing" by a run that ended early go back to the queue.
    recoverSyncing?(): Promise<number>;
  };
  pendingStopService: {
    enqueueStop(request: EnqueueStopRequest): Promise<unknown>;
    getPendingCount(): Promise<number>;
    getPending?(): Promise<PendingStop[]>;
    // Stops not yet confirmed by the server, whatever their state.
    getUnsettled?(): Promise<PendingStop[]>;
    recoverSyncing?(): Promise<number>;
    syncAll(): Promise<unknown>;
  };
  timerStateStore: {
    save(state: TimerStateInput): Promise<void>;
    load(): Promise<TimerState | null>;
    // The persisted state unless it was written at logout.
    getRecoverableState(): Promise<TimerState | null>;
    clear(reason: ClearReason): Promise<void>;
    updateRuntimeState(changes: RuntimeStateChanges): Promise<void>;
    // The shutdown marker and other stop reasons of the last run.
    getLastStopInfo?(): Promise<LastStopInfo | null>;
    clearLastStopReason?(): Promise<void>;
  };
  resetStaleTimer(entryId: number, source: string): Promise<unknown>;
  trackingContextStore: {
    set(context: TrackingContextInput): Promise<void>;
    clear(reason: ClearReason): Promise<void>;
    // Makes the stored context's organisation active again.
    restore?(): Promise<TrackingContext | null>;
  };
  organization: { get(): number | null; set(id: number): void };
  getDeviceId(): Promise<string>;
  network: NetworkPort;
  isBackendReachable(): Promise<boolean>;
  sync: SyncPort;
  syncService: { getPendingCount(): Promise<number> };
  runningFlag: { setRunning(): void; setStopped(): void; markRestoreSettled?(): void };
  sounds: { playStart(): void; playStop(): void };
  // "get_and_reset_activity"; a rejection is tolerated everywhere.
  getAndResetActivity(): Promise<ActivityCounts>;
  closeScreenshotOverlay(): Promise<unknown>;
  listen(event: TrayEvent, handler: () => void): () => void;
  // The offline catalogue (clients, projects, tasks); refreshed after coming online and on Refresh.
  deepCache?: { syncHierarchy(): Promise<void> };
  toasts?: ToastSink;
  permissions?: PermissionPort;
  screenshotCap?: ScreenshotCapPort;
  preferences?: PreferencePort;
  linux?: LinuxPermissionPort;
  services?: TrackerServices;
  // The timezone of this machine, when the signed-in user has none.
  timezone?: () => string;
  entryTrace?: (record: EntryTraceRecord) => void;
}

export type TimeEntryLike = Pick<TimeEntry, 'id' | 'ended_at' | 'notes'> & {
  mouse_count?: number | null;
  keyboard_count?: number | null;
  [field: string]: unknown;
};

export interface TrackingController {
  getState: () => TrackingState;
  subscribe: (listener: () => void) => () => void;
  // The Start Timer button: the start with the screen's checks, its toasts and error line.
  handleStart: () => Promise<void>;
  // The Stop Timer button: stop({ reason: 'manual_stop' }) after releasing a stuck stop.
  handleStop: () => Promise<void>;
  // Diagnostics name of the manual stop.
  stopTimer: () => Promise<void>;
  // The one start: the current selection and notes, on the server or in the offline queue.
  startTimer: (options?: StartOptions) => Promise<StartResult>;
  // The one stop, for every reason; an automatic stop that finds a stop running does nothing.
  stop: (options: StopOptions) => Promise<StopResult>;
  setSelection: (selection: Partial<TrackerSelection>) => void;
  setNotes: (text: string) => void;
  setErrorLine: (text: string | null) => void;
  // The auto-resume fields of the state, for the system-event handling.
  setAutoResume: (patch: Partial<Pick<TrackingState, 'shouldAutoResume' | 'autoResumeContext' | 'autoResumeInFlight'>>) => void;
  runSync: (options?: { silent?: boolean }) => Promise<boolean>;
  refreshPendingTotal: () => Promise<PendingTotals>;
  checkOwnership: () => Promise<void>;
  stopWithGrace: (id: number, body: StopTimeEntryRequest) => Promise<TimeEntryLike>;
  // The offline catalogue, refreshed in the background (the screen's Refresh).
  refreshDeepCache: () => void;
  // The timer part of the screen's Refresh: the server's running entry confirms the timer shown
  // (an unconfirmed one stops showing as offline) or brings one back when none is shown.
  refreshTimer: () => Promise<void>;
  // The tracker screen lends its dropdowns, cap info, user and toast while mounted.
  attachView: (port: TrackerViewPort) => () => void;
  // Resolves when the timer left from the last run, if any, is restored.
  start: () => Promise<void>;
  dispose: () => void;
}

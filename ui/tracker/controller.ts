import type { ActivityCounts } from '../foundation/bridgeTypes';
import { errorMessage, isoNow, sleep, systemScheduler, type Scheduler, type TimerHandle } from '../foundation/timers';
import type { EntryTraceRecord } from '../entries/entryTrace';
import type { EnqueueStopRequest } from '../entries/pendingStopService';
import type { EnqueueStartRequest, StopCounts } from '../entries/queueService';
import type { QueueEntryChanges, QueuedTimeEntry } from '../entries/queueStore';
import { isStaleTimeEntryError } from '../entries/staleTimer';
import type { StartTimeEntryRequest, StopTimeEntryRequest, TimeEntry } from '../entries/timeEntriesApi';
import {
  failureMessage,
  failureStatus,
  isAlreadyStoppedFailure,
  isNetworkLikeFailure,
  isTimerRunningElsewhereFailure,
} from '../entries/timeEntryFailures';
import type { ClearReason, RuntimeStateChanges, TimerState, TimerStateInput } from '../entries/timerStateStore';
import type { TrackingContextInput } from '../foundation/trackingContextStore';
import { planRestore, readRestoreFacts } from './timerRestore';
import type {
  EffectivePrefsLike,
  LinuxPermissionPort,
  PendingTotals,
  PermissionPort,
  PreferencePort,
  ScreenshotCapPort,
  SyncMessage,
  ToastSink,
  TrackerSelection,
  TrackerServices,
  TrackerToast,
  TrackerToastType,
  TrackerViewPort,
  TrackingState,
} from './types';

export const DISPLAY_TICK_MS = 1000;
export const OWNERSHIP_CHECK_MS = 4000;
export const PENDING_TOTALS_MS = 5000;
export const PERIODIC_SYNC_MS = 300000;
export const OFFLINE_SYNC_GAP_MS = 15000;
export const OFFLINE_SYNC_DELAY_MS = 1000;
export const ACTIVITY_POLL_MS = 10000;
export const STOP_WATCHDOG_MS = 30000;
export const RAPID_CLICK_WAIT_MS = 100;
export const DROPDOWN_RETRY_MS = 100;
export const SYNC_MESSAGE_MS = 3000;
export const DEFAULT_TOAST_MS = 3000;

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
  };
  pendingStopService: {
    enqueueStop(request: EnqueueStopRequest): Promise<unknown>;
    getPendingCount(): Promise<number>;
    syncAll(): Promise<unknown>;
  };
  timerStateStore: {
    save(state: TimerStateInput): Promise<void>;
    load(): Promise<TimerState | null>;
    // The persisted state unless it was written at logout.
    getRecoverableState(): Promise<TimerState | null>;
    clear(reason: ClearReason): Promise<void>;
    updateRuntimeState(changes: RuntimeStateChanges): Promise<void>;
  };
  resetStaleTimer(entryId: number, source: string): Promise<unknown>;
  trackingContextStore: {
    set(context: TrackingContextInput): Promise<void>;
    clear(reason: ClearReason): Promise<void>;
  };
  organization: { get(): number | null; set(id: number): void };
  getDeviceId(): Promise<string>;
  network: NetworkPort;
  isBackendReachable(): Promise<boolean>;
  sync: SyncPort;
  syncService: { getPendingCount(): Promise<number> };
  runningFlag: { setRunning(): void; setStopped(): void };
  sounds: { playStart(): void; playStop(): void };
  // "get_and_reset_activity"; a rejection is tolerated everywhere.
  getAndResetActivity(): Promise<ActivityCounts>;
  closeScreenshotOverlay(): Promise<unknown>;
  listen(event: TrayEvent, handler: () => void): () => void;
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

export interface TrackingController {
  getState: () => TrackingState;
  subscribe: (listener: () => void) => () => void;
  handleStart: () => Promise<void>;
  handleStop: () => Promise<void>;
  // Diagnostics name of the manual stop.
  stopTimer: () => Promise<void>;
  setSelection: (selection: Partial<TrackerSelection>) => void;
  setNotes: (text: string) => void;
  setErrorLine: (text: string | null) => void;
  runSync: (options?: { silent?: boolean }) => Promise<boolean>;
  refreshPendingTotal: () => Promise<PendingTotals>;
  checkOwnership: () => Promise<void>;
  stopWithGrace: (id: number, body: StopTimeEntryRequest) => Promise<TimeEntryLike>;
  // The tracker screen lends its dropdowns, cap info, user and toast while mounted.
  attachView: (port: TrackerViewPort) => () => void;
  // Resolves when the timer left from the last run, if any, is restored.
  start: () => Promise<void>;
  dispose: () => void;
}

export type TimeEntryLike = Pick<TimeEntry, 'id' | 'ended_at' | 'notes'> & {
  mouse_count?: number | null;
  keyboard_count?: number | null;
  [field: string]: unknown;
};

export function hasRunningTimer(state: Pick<TrackingState, 'runningEntry' | 'offlineEntry'>): boolean {
  return state.runningEntry !== null || state.offlineEntry !== null;
}

export function isOfflineUi(
  state: Pick<TrackingState, 'isOnline' | 'isServerTimerPending' | 'offlineEntry' | 'runningEntry'>,
): boolean {
  return (
    !state.isOnline || state.isServerTimerPending || (state.offlineEntry !== null && state.runningEntry === null)
  );
}

// hours:minutes:seconds, each at least two digits; hours are not capped.
export function formatDuration(seconds: number): string {
  const total = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(Math.floor(total / 3600))}:${pad(Math.floor((total % 3600) / 60))}:${pad(total % 60)}`;
}

export function initialTrackingState(isOnline = true): TrackingState {
  return {
    runningEntry: null,
    offlineEntry: null,
    isServerTimerPending: false,
    timerOnOtherDevice: false,
    isActionBusy: false,
    stopLock: false,
    shouldAutoResume: false,
    autoResumeContext: null,
    autoResumeInFlight: false,
    activity: { mouse: 0, keyboard: 0 },
    elapsedSeconds: 0,
    selectedClientId: null,
    selectedClientName: null,
    selectedProjectId: null,
    selectedProjectName: null,
    selectedTaskId: null,
    selectedTaskName: null,
    notes: '',
    isSyncing: false,
    pendingTotal: 0,
    syncMessage: null,
    syncTick: 0,
    isOnline,
    errorLine: null,
  };
}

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
    console.log(`[StopWithGrace] Entry ${id} already not running - treating as success (goal achieved)`);
    return {
      id,
      ended_at: body.ended_at ?? now(),
      notes: body.notes ?? null,
      mouse_count: body.mouse_count ?? null,
      keyboard_count: body.keyboard_count ?? null,
    };
  }
}

const nonEmpty = (text: string | null | undefined): string | undefined =>
  typeof text === 'string' && text !== '' ? text : undefined;
const orUndefined = <T>(value: T | null | undefined): T | undefined => (value === null ? undefined : value);

function localTimezone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch {
    return 'UTC';
  }
}

function entryKey(state: Pick<TrackingState, 'runningEntry' | 'offlineEntry'>): string {
  if (state.runningEntry) return `server:${state.runningEntry.id}`;
  if (state.offlineEntry) return `offline:${state.offlineEntry.client_uid}`;
  return 'none';
}

function activeStartedAt(state: TrackingState): string | null {
  return state.runningEntry?.started_at ?? state.offlineEntry?.started_at ?? null;
}

export function createTrackingController(deps: TrackingControllerDeps): TrackingController {
  const scheduler = deps.scheduler ?? systemScheduler;
  const services: TrackerServices = deps.services ?? {};
  const trace = deps.entryTrace ?? ((record: EntryTraceRecord) => console.log(`[EntryTrace][${record.phase}]`, record));
  let state = initialTrackingState(deps.network.getState().isOnline);
  const listeners = new Set<() => void>();
  let view: TrackerViewPort = {};

  // Timers owned by the controller; all are cleared by dispose.
  const intervals: TimerHandle[] = [];
  const timeouts = new Set<TimerHandle>();
  const unlisten: (() => void)[] = [];
  let started = false;
  let restoring: Promise<void> = Promise.resolve();
  let displayTimer: TimerHandle | null = null;
  let activityTimer: TimerHandle | null = null;
  let watchdog: TimerHandle | null = null;
  let syncMessageTimer: TimerHandle | null = null;

  // Change detection for the services that follow the active entry.
  let servicesEvaluated = false;
  let lastRunning = false;
  let lastEntryKey = 'none';
  let lastEntryRecord: TimeEntry | QueuedTimeEntry | null = null;
  let lastScreenshotKey = '';
  let lastCamKey = '';
  let lastUsageKey = '';
  let lastIdleKey = '';
  let lastOnline = state.isOnline;
  let lastSyncing = state.isSyncing;
  let lastOfflineSyncAt = 0;
  let lastActivityPollAt = 0;
  let idleUnsubscribe: (() => void) | null = null;

  function getState(): TrackingState {
    return state;
  }

  function update(patch: Partial<TrackingState>): void {
    state = { ...state, ...patch };
    for (const listener of [...listeners]) {
      try {
        listener();
      } catch (error) {
        console.error('[Tracker] listener failed:', error);
      }
    }
    if (started) followState();
  }

  function later(callback: () => void, ms: number): TimerHandle {
    const handle = scheduler.setTimeout(() => {
      timeouts.delete(handle);
      callback();
    }, ms);
    timeouts.add(handle);
    return handle;
  }

  function cancel(handle: TimerHandle | null): void {
    if (handle === null) return;
    scheduler.clearTimeout(handle);
    timeouts.delete(handle);
  }

  function toast(type: TrackerToastType, text: string, durationMs = DEFAULT_TOAST_MS): void {
    const record: TrackerToast = { type, text, durationMs };
    const sink = deps.toasts ?? (view.showToast ? { show: (t: TrackerToast) => view.showToast?.(t) } : null);
    if (!sink) {
      console.log(`[Toast] (${type}) ${text}`);
      return;
    }
    try {
      sink.show(record);
    } catch (error) {
      console.error('[Toast] failed to show:', error);
    }
  }

  const now = () => isoNow(scheduler);
  const timezone = () => view.getUser?.()?.timezone || (deps.timezone ?? localTimezone)();

  // ---------------------------------------------------------------- start

  function startRequest(s: TrackingState, projectId: number): StartTimeEntryRequest {
    const request: StartTimeEntryRequest = { project_id: projectId, source_timezone: timezone() };
    if (s.selectedTaskId !== null) request.task_id = s.selectedTaskId;
    const notes = nonEmpty(s.notes);
    if (notes !== undefined) request.notes = notes;
    return request;
  }

  function selectionFields(s: TrackingState) {
    return {
      projectName: s.selectedProjectName,
      clientId: s.selectedClientId,
      clientName: s.selectedClientName,
      taskId: s.selectedTaskId,
      taskName: s.selectedTaskName,
      notes: s.notes,
    };
  }

  function setServerEntry(entry: TimeEntry): void {
    update({ runningEntry: entry, offlineEntry: null, isServerTimerPending: false });
  }

  function saveServerTimerState(entry: TimeEntry, s: TrackingState): void {
    deps.timerStateStore
      .save({
        serverId: entry.id,
        clientUid: null,
        projectId: entry.project_id,
        ...selectionFields(s),
        startedAt: entry.started_at,
        source: 'server',
      })
      .catch((error: unknown) => console.error('[TimerStart] Background save failed:', error));
  }

  async function resolvePreferences(projectId: number | null, label: string): Promise<EffectivePrefsLike | null> {
    const prefs = deps.preferences;
    if (!prefs?.localSettingsLoaded()) return null;
    try {
      return await prefs.setCurrentProject(projectId);
    } catch (error) {
      console.error(label, error);
      return null;
    }
  }

  function applyPreferences(prefs: EffectivePrefsLike | null): void {
    if (!prefs || !deps.preferences) return;
    try {
      deps.preferences.applyRuntimePreferences(prefs, 'timer_start');
    } catch (error) {
      console.error('[TimerStart] Failed to apply preferences:', error);
    }
  }

  async function startOffline(s: TrackingState, projectId: number, organizationId: number | null, fallback: boolean) {
    const entry = await deps.queueService.enqueueStart({
      project_id: projectId,
      project_name: orUndefined(s.selectedProjectName),
      task_id: s.selectedTaskId,
      task_name: orUndefined(s.selectedTaskName),
      client_id: orUndefined(s.selectedClientId),
      client_name: orUndefined(s.selectedClientName),
      notes: nonEmpty(s.notes) ?? null,
      is_billable: false,
      organization_id: orUndefined(organizationId),
      source_timezone: timezone(),
    });
    applyPreferences(await resolvePreferences(projectId, '[TimerStart] Failed to pre-resolve preferences:'));
    if (!fallback) {
      trace({
        phase: 'start_manual',
        client_uid: entry.client_uid,
        server_id: null,
        source: 'offline',
        started_at: entry.started_at,
        isOnline: state.isOnline,
        actuallyOnline: false,
      });
    }
    update({ offlineEntry: entry, runningEntry: null, isServerTimerPending: false });
    await deps.timerStateStore.save({
      serverId: null,
      clientUid: entry.client_uid,
      projectId: entry.project_id,
      ...selectionFields(s),
      startedAt: entry.started_at,
      source: 'offline',
    });
  }

  async function guardedStart(s: TrackingState, projectId: number): Promise<void> {
    const prefs = deps.preferences;
    const local = prefs?.getLocalSettings() ?? null;

    // Linux permissions.
    if (deps.linux?.isLinux()) {
      try {
        const effective = prefs?.getEffectivePrefs() ?? null;
        const report = await deps.linux.check(effective?.webcamEnabled === true);
        if (report.is_snap && !report.all_granted) {
          view.openLinuxPermissionsDialog?.();
          toast('warning', 'Please grant required Linux permissions before starting the timer.', 6000);
          return;
        }
        if (report.input_status === 'unavailable' && !deps.linux.limitedTrackingChosen()) {
          view.openLinuxPermissionsDialog?.();
          toast('warning', 'Linux activity tracking is unavailable. You can continue with limited tracking.', 6000);
          return;
        }
      } catch (error) {
        console.warn('[TimerStart] Linux permission check failed (ignored):', errorMessage(error));
      }
    }

    if (deps.permissions) {
      const verdict = await deps.permissions.validateTimerStart(projectId, s.selectedTaskId, s.notes);
      if (!verdict.allowed) {
        console.log('[TimerStart] Permissions not granted, timer blocked (permission modal shown)');
        return;
      }
    }

    // Organisation of the project.
    const expectedOrg = view.getProjectOrganizationId?.(projectId) ?? null;
    if (expectedOrg !== null && deps.organization.get() !== expectedOrg) {
      console.log(`[TimerStart] ORG MISMATCH or MISSING! Fixing: setting orgId=${expectedOrg}`);
      deps.organization.set(expectedOrg);
      try {
        await deps.trackingContextStore.set({
          organizationId: expectedOrg,
          projectId,
          projectName: s.selectedProjectName ?? '',
          clientId: s.selectedClientId,
          clientName: s.selectedClientName,
          taskId: s.selectedTaskId,
          taskName: s.selectedTaskName,
        });
      } catch (error) {
        console.error('[TimerStart] Failed to write tracking context:', error);
      }
    }
    const capOrg = expectedOrg ?? deps.organization.get();

    let effective = await resolvePreferences(projectId, '[TimerStart] Failed to pre-resolve preferences:');
    effective ??= prefs?.getEffectivePrefs() ?? null;

    // Screenshot allowance.
    const screenshotsOn = effective?.screenshotEnabled ?? local?.screenshotEnabled ?? true;
    const webcamOn = effective?.webcamEnabled ?? local?.webcamEnabled ?? true;
    if (screenshotsOn || webcamOn) {
      const cap = view.getCapInfo?.() ?? null;
      if (
        cap &&
        cap.remaining !== null &&
        cap.remaining <= 0 &&
        (cap.planKey ?? '').toLowerCase() !== 'enterprise'
      ) {
        toast('warning', "You've used all your screenshots according to your plan. Please contact your admin.", 8000);
        return;
      }
      if (capOrg !== null && deps.screenshotCap) {
        const verdict = await deps.screenshotCap.canCapture(capOrg);
        if (!verdict.allowed) {
          toast('warning', verdict.reason || 'Screenshot limit reached. Please contact your admin.', 8000);
          return;
        }
      }
    }

    update({ errorLine: null });
    let actuallyOnline = state.isOnline;
    if (!actuallyOnline) {
      try {
        actuallyOnline = await deps.isBackendReachable();
      } catch {
        actuallyOnline = false;
      }
      if (actuallyOnline) void deps.network.checkNow().catch(() => undefined);
    }
    console.log(
      `[TimerStart] Decision: actuallyOnline=${String(actuallyOnline)} → using ${actuallyOnline ? 'server' : 'offline'} mode`,
    );

    if (!actuallyOnline) {
      await startOffline(s, projectId, deps.organization.get(), false);
      return;
    }

    const request = startRequest(s, projectId);
    const [outcome, resolved] = await Promise.all([
      deps.timeEntriesApi.start(request).then(
        (entry) => ({ ok: true as const, entry }),
        (error: unknown) => ({ ok: false as const, error }),
      ),
      resolvePreferences(projectId, '[TimerStart] Failed to pre-resolve preferences:'),
    ]);
    if (outcome.ok) {
      applyPreferences(resolved);
      setServerEntry(outcome.entry);
      saveServerTimerState(outcome.entry, s);
      return;
    }

    const failure = outcome.error;
    if (isNetworkLikeFailure(failure)) {
      console.warn('[TimeEntryStart] Network error, falling back to offline mode');
      // The monitor may not have seen the outage; without its offline report the
      // reconnect that promotes this entry would never be noticed.
      void deps.network.checkNow().catch(() => undefined);
      const clientOrg = s.selectedClientId !== null ? view.getClientOrganizationId?.(s.selectedClientId) : undefined;
      const organizationId =
        s.selectedClientId !== null ? (clientOrg ?? null) : (view.getUser?.()?.organization_id ?? null);
      await startOffline(s, projectId, organizationId, true);
      return;
    }

    if (isTimerRunningElsewhereFailure(failure)) {
      console.warn('[TimeEntryStart] Server timer conflict detected. Resolving via forceStop...');
      try {
        await deps.pendingStopService.syncAll();
        await deps.timeEntriesApi.forceStop();
        update({ timerOnOtherDevice: false });
        const entry = await deps.timeEntriesApi.start(request);
        setServerEntry(entry);
        // Persisted like any server start, so a restart or shutdown can find and stop it.
        saveServerTimerState(entry, s);
        toast('success', 'Previous session closed & timer started');
        return;
      } catch (error) {
        console.error('[TimeEntryStart] Failed to auto-resolve running timer conflict:', error);
      }
    }

    const message = failureMessage(failure);
    console.error('[TimeEntryStart] Server rejected request - timer NOT started', failure);
    update({ errorLine: message || 'Failed to start timer' });
    toast('warning', `Failed to start timer: ${message || 'Server error'}`, 5000);
  }

  async function refreshTodaySummary(label: string): Promise<void> {
    try {
      await view.refreshTodaySummary?.();
    } catch (error) {
      console.error(label, error);
    }
  }

  async function handleStart(): Promise<void> {
    const s = state;
    console.log('[TRACKER_START_CLICKED] Start button clicked!', {
      projectId: s.selectedProjectId,
      taskId: s.selectedTaskId,
      timerOnOtherDevice: s.timerOnOtherDevice,
      isActionBusy: s.isActionBusy,
      isOnline: s.isOnline,
    });
    if (s.isActionBusy) {
      console.log('[TimerStart] Action already in progress, skipping');
      return;
    }
    if (s.selectedProjectId === null) {
      update({ errorLine: 'Please select a project' });
      return;
    }
    if (s.timerOnOtherDevice) {
      try {
        await deps.timeEntriesApi.forceStop();
        update({ timerOnOtherDevice: false });
      } catch (error) {
        console.warn('[TimerStart] forceStop warning (backend create will still auto-heal):', error);
      }
    }
    if (view.hasOpenDropdown?.()) {
      view.closeDropdowns?.();
      later(() => {
        // A start made meanwhile must not be doubled.
        if (!hasRunningTimer(state)) void handleStart();
      }, DROPDOWN_RETRY_MS);
      return;
    }

    update({ isActionBusy: true });
    try {
      await guardedStart(state, s.selectedProjectId);
    } catch (error) {
      console.error('[TimerStart] Start failed:', error);
    } finally {
      update({ isActionBusy: false });
      await refreshTodaySummary('[handleStart] Failed to refresh today summary:');
    }
  }

  // ---------------------------------------------------------------- stop

  function armWatchdog(): void {
    cancel(watchdog);
    watchdog = later(() => {
      watchdog = null;
      if (!state.stopLock) return;
      console.warn('[ManualStop] Force resetting stuck stop lock after timeout');
      update({ stopLock: false, isActionBusy: false });
    }, STOP_WATCHDOG_MS);
  }

  function disarmWatchdog(): void {
    cancel(watchdog);
    watchdog = null;
  }

  // T and the counts to send, taken once right after the stop lock is set.
  async function stopPoint(): Promise<{ endedAt: string; counts: ActivityCounts }> {
    const endedAt = now();
    const acc = state.activity;
    try {
      const fresh = await deps.getAndResetActivity();
      update({ activity: { mouse: 0, keyboard: 0 } });
      return { endedAt, counts: { mouse: acc.mouse + fresh.mouse, keyboard: acc.keyboard + fresh.keyboard } };
    } catch (error) {
      console.warn('[ActivityTrack] Final activity fetch failed, sending accumulated counts:', errorMessage(error));
      return { endedAt, counts: { ...acc } };
    }
  }

  function stopBody(endedAt: string, notes: string, counts: ActivityCounts): StopTimeEntryRequest {
    const body: StopTimeEntryRequest = {
      ended_at: endedAt,
      reason: 'manual_stop',
      mouse_count: counts.mouse,
      keyboard_count: counts.keyboard,
    };
    const text = nonEmpty(notes);
    if (text !== undefined) body.notes = text;
    return body;
  }

  function pendingStop(serverId: number, endedAt: string, notes: string, counts: ActivityCounts): EnqueueStopRequest {
    return {
      server_time_entry_id: serverId,
      intended_ended_at: endedAt,
      reason: 'manual_stop',
      organization_id: deps.organization.get(),
      notes: nonEmpty(notes) ?? null,
      mouse_count: counts.mouse,
      keyboard_count: counts.keyboard,
    };
  }

  function stopUsage(): void {
    try {
      services.usage?.stop();
    } catch (error) {
      console.warn('[ManualStop] Usage tracking stop failed:', error);
    }
  }

  // Whether the tracking context must be kept for usage records that still need it.
  async function contextFlushKeeps(): Promise<boolean> {
    const usageSync = services.usageSync;
    if (!usageSync) return false;
    let keep = false;
    if (state.isOnline) {
      console.log('[ManualStop] Syncing usage data before clearing context...');
      try {
        const result = await usageSync.syncPending();
        if (result.failed > 0) keep = true;
      } catch (error) {
        console.warn('[ManualStop] Usage sync failed:', error);
        keep = true;
      }
      if (keep) console.warn('[ManualStop] Usage sync had failures, will not clear organization context');
    }
    try {
      const queued = await usageSync.countQueued();
      if (queued > 0) {
        console.warn(`[ManualStop] ${queued} pending usage entries, will not clear organization context`);
        keep = true;
      }
    } catch (error) {
      console.warn('[ManualStop] Could not count pending usage entries:', error);
    }
    return keep;
  }

  async function clearStoredTimer(keepContext: boolean): Promise<void> {
    try {
      await deps.timerStateStore.clear('stopped');
    } catch (error) {
      console.error('[ManualStop] Failed to clear timer state:', error);
    }
    if (keepContext) {
      console.log('[ManualStop] Skipping tracking context clear due to pending usage or sync failure');
      return;
    }
    await clearContext();
  }

  async function clearContext(): Promise<void> {
    try {
      await deps.trackingContextStore.clear('stopped');
    } catch (error) {
      console.error('[ManualStop] Failed to clear tracking context:', error);
    }
  }

  async function queuePendingStop(request: EnqueueStopRequest): Promise<boolean> {
    try {
      await deps.pendingStopService.enqueueStop(request);
      return true;
    } catch (error) {
      console.error('[ManualStop] Failed to queue pending stop:', error);
      return false;
    }
  }

  // Clears the entry only if it is still the one this stop was for.
  function clearServerEntry(id: number): void {
    if (state.runningEntry?.id === id || state.runningEntry === null) {
      update({ runningEntry: null, isServerTimerPending: false, notes: '' });
    }
  }

  async function stopOfflineEntry(entry: QueuedTimeEntry): Promise<void> {
    update({ stopLock: true });
    const { endedAt, counts } = await stopPoint();
    const notes = state.notes;
    const uid = entry.client_uid;
    const online = state.isOnline;
    let queued: QueuedTimeEntry | null = null;
    try {
      queued = await deps.queueStore.getByClientUid(uid);
    } catch (error) {
      console.error('[ManualStop] Failed to read queue entry:', error);
    }
    const stored = await deps.timerStateStore.load().catch(() => null);
    console.log('[ManualStop:Debug] queue entry', queued);
    console.log('[ManualStop:Debug] timer state', stored);
    console.log(`[ManualStop:Debug] online=${String(online)}`);

    const localStop = async () => {
      try {
        await deps.queueService.stopEntry(uid, notes, counts, endedAt);
      } catch (error) {
        console.error('[ManualStop] Local stop of queue entry failed:', error);
      }
    };

    if (queued && typeof queued.server_id === 'number' && online) {
      const serverId = queued.server_id;
      stopUsage();
      try {
        await deps.timeEntriesApi.stop(serverId, stopBody(endedAt, notes, counts));
        await deps.queueStore.update(uid, { stopped_at: endedAt, status: 'synced' });
        update({ runningEntry: null, isServerTimerPending: false });
      } catch (error) {
        console.warn('[ManualStop] Failed to stop via server API, falling back to local:', error);
        await localStop();
        await queuePendingStop(pendingStop(serverId, endedAt, notes, counts));
      }
    } else if (queued) {
      stopUsage();
      await localStop();
    } else {
      console.warn(`[ManualStop] Queue entry missing for client_uid=${uid}`);
      await sleep(RAPID_CLICK_WAIT_MS, scheduler);
      const again = await deps.queueStore.getByClientUid(uid).catch(() => null);
      console.log('[ManualStop:Debug] queue entry re-read', again);
      const serverId = stored?.serverId;
      if (typeof serverId === 'number' && online) {
        stopUsage();
        try {
          await deps.timeEntriesApi.stop(serverId, stopBody(endedAt, notes, counts));
        } catch (error) {
          console.warn('[ManualStop] Failed to stop via server API, falling back to local:', error);
          await queuePendingStop(pendingStop(serverId, endedAt, notes, counts));
        }
      } else {
        console.log('[ManualStop] No server entry found, clearing orphaned offline state');
      }
    }

    await clearStoredTimer(await contextFlushKeeps());
    disarmWatchdog();
    update({ stopLock: false, offlineEntry: null, notes: '' });
    if (state.isOnline) {
      console.log('[AutoSync] Timer stopped, triggering sync...');
      void runSync({ silent: true });
    }
  }

  // A promoted offline entry keeps a running twin in the queue; once its server entry is
  // stopped here, the twin is closed too, or a restart would bring the timer back.
  async function closePromotedTwin(entry: TimeEntry, endedAt: string): Promise<void> {
    const uid = entry.client_uid;
    if (!uid) return;
    try {
      const twin = await deps.queueStore.getByClientUid(uid);
      if (!twin || twin.server_id !== entry.id || twin.stopped_at) return;
      await deps.queueStore.update(uid, { stopped_at: endedAt, status: 'synced' });
    } catch (error) {
      console.warn('[ManualStop] Could not close the queue entry of the promoted timer:', error);
    }
  }

  async function stopServerEntryOnline(entry: TimeEntry): Promise<void> {
    update({ stopLock: true });
    const { endedAt, counts } = await stopPoint();
    const notes = state.notes;
    stopUsage();
    try {
      await deps.timeEntriesApi.stop(entry.id, stopBody(endedAt, notes, counts));
      await clearStoredTimer(await contextFlushKeeps());
    } catch (error) {
      const message = failureMessage(error) || 'Failed to stop timer';
      const status = failureStatus(error);
      if (isStaleTimeEntryError(message, status)) {
        console.warn('[StaleTimer] Stop failed with 404 - timer from old database, resetting...');
        try {
          await deps.resetStaleTimer(entry.id, 'stopTimer');
        } catch (resetError) {
          console.error('[StaleTimer] Reset failed:', resetError);
        }
        await clearContext();
        clearServerEntry(entry.id);
        toast('warning', 'Previous timer was from an old database. It has been reset.', 5000);
        await refreshPendingTotal();
      } else {
        console.warn('[ManualStop] Server stop failed (network/server error), queueing pending stop for offline sync:', error);
        if (await queuePendingStop(pendingStop(entry.id, endedAt, notes, counts))) {
          toast('info', 'Timer stopped offline — will sync when online');
          await refreshPendingTotal();
        } else {
          update({ errorLine: message });
        }
      }
    }
    await closePromotedTwin(entry, endedAt);
    disarmWatchdog();
    update({ stopLock: false });
    clearServerEntry(entry.id);
  }

  async function stopServerEntryOffline(entry: TimeEntry): Promise<void> {
    update({ stopLock: true });
    const { endedAt, counts } = await stopPoint();
    const notes = state.notes;
    const queuedStop = await queuePendingStop(pendingStop(entry.id, endedAt, notes, counts));
    if (queuedStop) await closePromotedTwin(entry, endedAt);
    disarmWatchdog();
    update({ stopLock: false });
    clearServerEntry(entry.id);
    if (!queuedStop) {
      // Without the pending stop the stored timer is the only trace left for recovery.
      update({ errorLine: 'Failed to stop timer' });
      return;
    }
    await clearStoredTimer(false);
    toast('info', 'Timer stopped offline — will sync when online');
  }

  async function handleStop(): Promise<void> {
    console.log('[ManualStop] User clicked Stop Timer');
    if (state.stopLock || state.isActionBusy) {
      console.warn('[ManualStop] Stop already in progress, forcing reset (rapid click detected)');
      update({ stopLock: false, isActionBusy: false });
      await sleep(RAPID_CLICK_WAIT_MS, scheduler);
    }
    const { runningEntry, offlineEntry } = state;
    if (!runningEntry && !offlineEntry) {
      console.log('[ManualStop] No timer running, nothing to stop');
      return;
    }
    armWatchdog();
    update({ errorLine: null, isActionBusy: true, shouldAutoResume: false, autoResumeContext: null });
    try {
      services.screenshot?.stop();
      services.camCapture?.stop();
    } catch (error) {
      console.warn('[ManualStop] Capture service stop failed:', error);
    }
    deps.closeScreenshotOverlay().catch((error: unknown) =>
      console.warn('[ManualStop] close_screenshot_overlay failed (ignored):', errorMessage(error)),
    );
    if (deps.preferences?.localSettingsLoaded()) {
      deps.preferences
        .setCurrentProject(null)
        .catch((error: unknown) => console.warn('[ManualStop] Failed to reset preferences:', error));
    }
    try {
      if (offlineEntry) await stopOfflineEntry(offlineEntry);
      else if (runningEntry && state.isOnline) await stopServerEntryOnline(runningEntry);
      else if (runningEntry) await stopServerEntryOffline(runningEntry);
    } catch (error) {
      console.error('[ManualStop] Stop failed:', error);
      disarmWatchdog();
      update({ stopLock: false });
    } finally {
      update({ isActionBusy: false });
      await refreshTodaySummary('[handleStop] Failed to refresh today summary:');
    }
  }

  // ---------------------------------------------------------------- ownership

  async function checkOwnership(): Promise<void> {
    const before = state;
    if (!before.isOnline || before.isSyncing || before.isActionBusy) return;
    try {
      const [server, deviceId] = await Promise.all([deps.timeEntriesApi.getRunning(), deps.getDeviceId()]);
      const s = state;
      // A start, stop or sync that began while asking answers for itself.
      if (
        s.isActionBusy ||
        s.isSyncing ||
        s.runningEntry !== before.runningEntry ||
        s.offlineEntry !== before.offlineEntry
      ) {
        return;
      }
      if (!server) {
        if (s.runningEntry && !s.offlineEntry) {
          console.warn('[TimerOwnershipCheck] Server timer was stopped remotely! Stopping local timer...');
          update({ runningEntry: null, isServerTimerPending: false, timerOnOtherDevice: false });
          await deps.timerStateStore.clear('stopped').catch((error: unknown) => console.error(error));
          toast('info', 'Timer was stopped remotely.');
          return;
        }
        if (s.timerOnOtherDevice) update({ timerOnOtherDevice: false });
        return;
      }
      const otherDevice =
        server.running_on_this_device === false ||
        (typeof server.device_id === 'string' && server.device_id !== '' && server.device_id !== deviceId);
      if (s.runningEntry && (server.id !== s.runningEntry.id || otherDevice)) {
        console.warn('[TimerOwnershipCheck] Timer was taken over by another device! Stopping local tracking...');
        update({ runningEntry: null, isServerTimerPending: false, timerOnOtherDevice: true });
        await deps.timerStateStore.clear('stopped').catch((error: unknown) => console.error(error));
        toast('warning', 'Timer was started on another device. Local tracking stopped.');
        return;
      }
      if (s.timerOnOtherDevice !== otherDevice) update({ timerOnOtherDevice: otherDevice });
    } catch (error) {
      console.warn('[TimerOwnershipCheck] Network check failed (server unreachable):', errorMessage(error));
    }
  }

  // ---------------------------------------------------------------- sync

  function setSyncMessage(message: SyncMessage | null, clearAfterMs?: number): void {
    cancel(syncMessageTimer);
    syncMessageTimer = null;
    update({ syncMessage: message });
    if (message && clearAfterMs !== undefined) {
      syncMessageTimer = later(() => {
        syncMessageTimer = null;
        if (state.syncMessage === message) update({ syncMessage: null });
      }, clearAfterMs);
    }
  }

  async function runSync(options: { silent?: boolean } = {}): Promise<boolean> {
    const silent = options.silent === true;
    if (state.isSyncing) return false;
    try {
      const syncState = await deps.sync.refreshState();
      // The engine's counts leave out a running offline entry, which still waits for its promotion.
      if (syncState.pendingCounts.total === 0 && state.offlineEntry === null) return true;
    } catch (error) {
      console.warn('[Sync] Could not read pending counts, syncing anyway:', errorMessage(error));
    }
    if (state.isSyncing) return false;
    update({ isSyncing: true });
    if (!silent) setSyncMessage(null);
    let ok = false;
    try {
      const result = await deps.sync.forceSync();
      const offline = state.offlineEntry;
      if (offline && result.timerConflictClientUid === offline.client_uid) {
        update({ offlineEntry: null, runningEntry: null });
        setSyncMessage({ type: 'error', text: result.error || 'Offline timer conflict requires review.' });
      } else if (result.success) {
        ok = true;
        if (!silent) {
          const n =
            result.pendingStopsSynced + result.runningEntriesPromoted + result.timeEntriesSynced + result.screenshotsSynced;
          setSyncMessage({ type: 'success', text: n > 0 ? `Synced ${n} items` : 'All synced' }, SYNC_MESSAGE_MS);
        }
        await followPromotion(result.promotedEntry);
        try {
          await view.reloadProjects?.();
        } catch (error) {
          console.error('Failed to refresh projects after sync', error);
        }
      } else if (!silent) {
        setSyncMessage({ type: 'error', text: result.error || 'Sync failed' });
      }
    } catch (error) {
      ok = false;
      if (!silent) setSyncMessage({ type: 'error', text: errorMessage(error) || 'Sync failed' });
    } finally {
      update({ isSyncing: false });
      await refreshPendingTotal();
      update({ syncTick: state.syncTick + 1 });
      console.log('[UIState] After sync:', {
        isOnline: state.isOnline,
        pendingTotal: state.pendingTotal,
        offlineEntry: state.offlineEntry !== null,
        runningEntry: state.runningEntry !== null,
        isServerTimerPending: state.isServerTimerPending,
      });
    }
    return ok;
  }

  async function followPromotion(promoted: SyncRunResult['promotedEntry']): Promise<void> {
    const offline = state.offlineEntry;
    if (!promoted || !offline || promoted.clientUid !== offline.client_uid) return;
    if (!promoted.isRunning) {
      update({ offlineEntry: null, runningEntry: null });
      return;
    }
    if (!promoted.serverId) return;
    update({ stopLock: false, isActionBusy: false });
    console.log('[Sync] Reset stop lock after offline→online transition');
    try {
      const running = await deps.timeEntriesApi.getRunning();
      if (running && running.id === promoted.serverId && state.offlineEntry?.client_uid === offline.client_uid) {
        update({ runningEntry: running, offlineEntry: null });
        console.log('[Sync] ✓ State transition complete: now server-backed running entry');
      }
    } catch (error) {
      console.warn('[Sync] Failed to fetch promoted entry, stop may not hit server:', error);
    }
  }

  async function refreshPendingTotal(): Promise<PendingTotals> {
    const safe = async (read: (() => Promise<number>) | undefined): Promise<number> => {
      if (!read) return 0;
      try {
        return await read();
      } catch {
        return 0;
      }
    };
    const [timeEntries, pendingStops, screenshots] = await Promise.all([
      safe(() => deps.syncService.getPendingCount()),
      safe(() => deps.pendingStopService.getPendingCount()),
      safe(services.screenshot ? () => services.screenshot!.getQueuedCount() : undefined),
    ]);
    const total = timeEntries + pendingStops + screenshots;
    console.log(`[PendingTotals] timeEntries=${timeEntries} stops=${pendingStops} screenshots=${screenshots} total=${total}`);
    if (state.pendingTotal !== total) update({ pendingTotal: total });
    return { timeEntries, pendingStops, screenshots, total };
  }

  async function checkOfflineEntries(): Promise<void> {
    if (!state.isOnline || state.isSyncing) return;
    if (lastOfflineSyncAt !== 0 && scheduler.now() - lastOfflineSyncAt < OFFLINE_SYNC_GAP_MS) return;
    let pending: QueuedTimeEntry[];
    try {
      pending = await deps.queueService.getPendingEntries();
    } catch (error) {
      console.warn('[AutoSync] Could not read offline entries:', error);
      return;
    }
    // A running offline entry is not in the pending list, yet it waits for its promotion too.
    const awaitingPromotion = state.offlineEntry !== null;
    if ((pending.length === 0 && !awaitingPromotion) || !started) return;
    if (!state.isOnline || state.isSyncing) return;
    if (lastOfflineSyncAt !== 0 && scheduler.now() - lastOfflineSyncAt < OFFLINE_SYNC_GAP_MS) return;
    if (pending.length > 0) console.log(`[AutoSync] Found ${pending.length} offline entries, triggering auto-sync`);
    else console.log('[AutoSync] Offline timer waits for its server entry, triggering auto-sync');
    lastOfflineSyncAt = scheduler.now();
    later(() => void runSync({ silent: true }), OFFLINE_SYNC_DELAY_MS);
  }

  async function periodicSync(): Promise<void> {
    if (!state.isOnline || state.isSyncing) return;
    const usageSync = services.usageSync;
    const totals = await refreshPendingTotal();
    let usagePending: number;
    try {
      usagePending = usageSync ? (await usageSync.getQueueStats()).pending : 0;
    } catch {
      usagePending = 0;
    }
    if (totals.total + usagePending <= 0) return;
    if (usageSync) {
      try {
        await usageSync.syncPending();
      } catch (error) {
        console.warn('[AutoSync] Usage sync failed:', error);
      }
    }
    await runSync({ silent: true });
  }

  // ---------------------------------------------------------------- services that follow the entry

  function captureEnabled(effective: boolean | null | undefined, local: boolean | null | undefined): boolean {
    return effective ?? local ?? true;
  }

  function guard(label: string, action: () => void): void {
    try {
      action();
    } catch (error) {
      console.warn(`[TimerServices] ${label} failed:`, error);
    }
  }

  function followState(): void {
    const s = state;
    const running = hasRunningTimer(s);
    const key = entryKey(s);
    const record = s.runningEntry ?? s.offlineEntry;
    const prefs = deps.preferences;
    const effective = prefs?.getEffectivePrefs() ?? null;
    const local = prefs?.getLocalSettings() ?? null;
    const runningId = s.runningEntry?.id ?? null;
    const offlineUid = s.offlineEntry?.client_uid ?? null;

    if (!servicesEvaluated || running !== lastRunning) {
      guard('running flag', () => (running ? deps.runningFlag.setRunning() : deps.runningFlag.setStopped()));
      if (servicesEvaluated) guard('timer sound', () => (running ? deps.sounds.playStart() : deps.sounds.playStop()));
    }

    const screenshotOn = captureEnabled(effective?.screenshotEnabled, local?.screenshotEnabled);
    const screenshotKey = `${String(runningId)}|${String(offlineUid)}|${String(screenshotOn)}`;
    const shot = services.screenshot;
    if (shot && screenshotKey !== lastScreenshotKey) {
      lastScreenshotKey = screenshotKey;
      guard('screenshot service', () => {
        shot.stop();
        if (runningId !== null && screenshotOn) {
          if (deps.organization.get() === null) console.warn('[TimerServices] Screenshots start without an active organisation');
          shot.start(runningId);
        } else if (offlineUid !== null && screenshotOn) shot.startOffline(offlineUid);
      });
    }

    const camOn = effective?.webcamEnabled ?? true;
    const camKey = `${String(runningId)}|${String(offlineUid)}|${String(camOn)}`;
    const cam = services.camCapture;
    if (cam && camKey !== lastCamKey) {
      lastCamKey = camKey;
      guard('webcam service', () => {
        if (s.runningEntry && camOn) cam.start(s.runningEntry.id, s.runningEntry.project_id);
        else if (s.offlineEntry && camOn) cam.startOffline(s.offlineEntry.client_uid, s.offlineEntry.project_id);
        else cam.stop();
      });
    }

    const usage = services.usage;
    const usageKey = `${String(runningId)}|${String(offlineUid)}|${String(s.isOnline)}`;
    if (usage && usageKey !== lastUsageKey) {
      lastUsageKey = usageKey;
      guard('usage service', () => {
        if (s.runningEntry) {
          if (!usage.isTrackingWith(s.runningEntry.id, s.runningEntry.client_uid)) usage.start(s.runningEntry.id);
        } else if (s.offlineEntry) {
          if (!usage.isTrackingWith(null, s.offlineEntry.client_uid)) usage.startOffline(s.offlineEntry.client_uid);
        } else usage.stop();
      });
      if (s.isOnline) void services.usageSync?.syncPending().catch(() => undefined);
    }

    const idle = services.idle;
    const idleOn = captureEnabled(effective?.idleEnabled, local?.idleEnabled);
    const idleKey = `${String(runningId)}|${String(offlineUid)}|${String(idleOn)}|${String(s.shouldAutoResume)}`;
    if (idle && idleKey !== lastIdleKey) {
      lastIdleKey = idleKey;
      guard('idle service', () => {
        if (!s.shouldAutoResume) idle.stop();
        if (running && idleOn) idle.start();
        else if (!(s.shouldAutoResume && idleOn)) idle.stop();
      });
    }

    if (key !== lastEntryKey || record !== lastEntryRecord) {
      const keyChanged = key !== lastEntryKey;
      lastEntryKey = key;
      lastEntryRecord = record;
      onActiveEntryChanged(running, keyChanged);
    }

    if (s.isOnline !== lastOnline) {
      const cameOnline = s.isOnline && !lastOnline;
      lastOnline = s.isOnline;
      if (cameOnline) {
        console.log('[AutoSync] Backend reachable again; syncing queued work');
        void runSync({ silent: true });
      }
      void checkOfflineEntries();
    } else if (s.isSyncing !== lastSyncing) {
      void checkOfflineEntries();
    }
    lastSyncing = s.isSyncing;
    lastRunning = running;
    servicesEvaluated = true;
  }

  function onActiveEntryChanged(running: boolean, keyChanged: boolean): void {
    stopDisplayTick();
    if (!running) {
      stopActivityPoll();
      if (state.elapsedSeconds !== 0 || state.activity.mouse !== 0 || state.activity.keyboard !== 0) {
        update({ elapsedSeconds: 0, activity: { mouse: 0, keyboard: 0 } });
      }
      return;
    }
    tickDisplay();
    displayTimer = scheduler.setInterval(tickDisplay, DISPLAY_TICK_MS);
    if (keyChanged && state.isOnline) void services.usageSync?.syncPending().catch(() => undefined);
    void primeActivity();
    startActivityPoll();
  }

  function tickDisplay(): void {
    const startedAt = activeStartedAt(state);
    const startMs = startedAt ? Date.parse(startedAt) : NaN;
    const elapsed = Number.isNaN(startMs) ? 0 : Math.max(0, Math.floor((scheduler.now() - startMs) / 1000));
    if (elapsed !== state.elapsedSeconds) update({ elapsedSeconds: elapsed });
  }

  function stopDisplayTick(): void {
    if (displayTimer !== null) scheduler.clearInterval(displayTimer);
    displayTimer = null;
  }

  function lastActivityAt(): string {
    const at = services.idle?.getRealLastActivityTime();
    return new Date(typeof at === 'number' && at > 0 ? at : scheduler.now()).toISOString();
  }

  // The native counters start from zero for the new entry.
  async function primeActivity(): Promise<void> {
    try {
      await services.idle?.fetchCurrentIdleMs();
    } catch {
      // only informative
    }
    try {
      await deps.getAndResetActivity();
    } catch (error) {
      console.warn('[ActivityTrack] Initial reset failed:', errorMessage(error));
    }
    lastActivityPollAt = scheduler.now();
    if (!hasRunningTimer(state)) return;
    deps.timerStateStore
      .updateRuntimeState({ lastActivityAt: lastActivityAt() })
      .catch((error: unknown) => console.warn('[ActivityTrack] Runtime state update failed:', error));
  }

  async function pollActivity(): Promise<void> {
    if (!hasRunningTimer(state)) return;
    if (scheduler.now() - lastActivityPollAt < ACTIVITY_POLL_MS) return;
    lastActivityPollAt = scheduler.now();
    const key = entryKey(state);
    try {
      const fresh = await deps.getAndResetActivity();
      if (entryKey(state) !== key) return;
      const activity = { mouse: state.activity.mouse + fresh.mouse, keyboard: state.activity.keyboard + fresh.keyboard };
      update({ activity });
      await deps.timerStateStore.updateRuntimeState({
        lastActivityAt: lastActivityAt(),
        mouse_count: activity.mouse,
        keyboard_count: activity.keyboard,
      });
    } catch (error) {
      console.warn('[ActivityTrack] Periodic fetch failed:', errorMessage(error));
    }
  }

  // Idle ticks pace the reads when idle detection runs; until it exists a timer of our own does.
  function startActivityPoll(): void {
    if (idleUnsubscribe || activityTimer !== null) return;
    const idle = services.idle;
    if (idle) {
      idleUnsubscribe = idle.subscribe((event) => {
        if (event.type === 'idle_tick') void pollActivity();
      });
    } else {
      activityTimer = scheduler.setInterval(() => void pollActivity(), ACTIVITY_POLL_MS);
    }
  }

  function stopActivityPoll(): void {
    idleUnsubscribe?.();
    idleUnsubscribe = null;
    if (activityTimer !== null) scheduler.clearInterval(activityTimer);
    activityTimer = null;
  }

  // ---------------------------------------------------------------- lifecycle

  // The timer part of the screen's first load.
  async function restoreAtStart(): Promise<void> {
    const facts = await readRestoreFacts({
      getRunningQueueEntry: () => deps.queueService.getRunningEntry(),
      getRecoverableState: () => deps.timerStateStore.getRecoverableState(),
      isBackendReachable: () => deps.isBackendReachable(),
      getRunning: () => deps.timeEntriesApi.getRunning(),
      getDeviceId: () => deps.getDeviceId(),
      userId: () => view.getUser?.()?.id,
    });
    const { plan, logs, toasts } = planRestore(facts);
    // A start or stop made while the load was reading answers for itself.
    if (!started || hasRunningTimer(state) || state.isActionBusy || state.stopLock) {
      console.log('[LoadData] Timer changed during the load, nothing restored');
      return;
    }
    for (const line of logs) console.log(line);
    if (plan.kind === 'none') {
      if (plan.timerOnOtherDevice) update({ timerOnOtherDevice: true });
      if (plan.clearStored) {
        await deps.timerStateStore
          .clear('stopped')
          .catch((error: unknown) => console.error('[LoadData] Failed to clear timer state:', error));
      }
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
        trace({
          phase: 'loadData_restore',
          client_uid: plan.entry.client_uid,
          server_id: plan.entry.server_id ?? null,
          source: 'offline',
          started_at: plan.entry.started_at,
          isOnline: state.isOnline,
          notesLength: notes.length,
          secondsSinceStart: Math.max(0, Math.floor((scheduler.now() - Date.parse(plan.entry.started_at)) / 1000)),
        });
        update({ ...patch, offlineEntry: plan.entry, runningEntry: null, isServerTimerPending: false });
      } else if (plan.kind === 'unconfirmed') {
        update({ ...patch, runningEntry: plan.entry, offlineEntry: null, isServerTimerPending: true });
      } else {
        update({ ...patch, runningEntry: plan.entry, offlineEntry: null, isServerTimerPending: false, timerOnOtherDevice: false });
        try {
          await deps.timerStateStore.save(plan.save);
          console.log('[CrashRecovery] Reconciled - server timer restored');
        } catch (error) {
          console.error('[LoadData] Failed to save timer state:', error);
        }
      }
    }
    for (const t of toasts) toast(t.type, t.text, t.durationMs);
  }

  function start(): Promise<void> {
    if (started) return restoring;
    started = true;
    deps.network.start?.();
    unlisten.push(
      deps.network.subscribe(() => {
        const online = deps.network.getState().isOnline;
        if (online !== state.isOnline) update({ isOnline: online });
        // Every report while online retries a promotion that a missed or failed run left undone.
        else if (online && state.offlineEntry !== null) void checkOfflineEntries();
      }),
    );
    const online = deps.network.getState().isOnline;
    lastOnline = online;
    if (online !== state.isOnline) state = { ...state, isOnline: online };
    unlisten.push(
      deps.listen('tray-start-timer', () => {
        if (!hasRunningTimer(state) && state.selectedProjectId !== null) void handleStart();
      }),
      deps.listen('tray-stop-timer', () => {
        if (hasRunningTimer(state)) void handleStop();
      }),
    );
    intervals.push(
      scheduler.setInterval(() => void refreshPendingTotal(), PENDING_TOTALS_MS),
      scheduler.setInterval(() => void checkOwnership(), OWNERSHIP_CHECK_MS),
      scheduler.setInterval(() => void periodicSync(), PERIODIC_SYNC_MS),
    );
    followState();
    void refreshPendingTotal();
    void checkOfflineEntries();
    restoring = restoreAtStart();
    return restoring;
  }

  function dispose(): void {
    if (!started) return;
    started = false;
    for (const handle of intervals.splice(0)) scheduler.clearInterval(handle);
    for (const handle of [...timeouts]) scheduler.clearTimeout(handle);
    timeouts.clear();
    for (const off of unlisten.splice(0)) off();
    stopDisplayTick();
    stopActivityPoll();
    watchdog = null;
    syncMessageTimer = null;
    if (services.idle && !state.shouldAutoResume) guard('idle service', () => services.idle?.stop());
    deps.network.stop?.();
  }

  return {
    getState,
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    handleStart,
    handleStop,
    stopTimer: handleStop,
    setSelection(selection) {
      const patch: Partial<TrackingState> = {};
      if (selection.clientId !== undefined) patch.selectedClientId = selection.clientId;
      if (selection.clientName !== undefined) patch.selectedClientName = selection.clientName;
      if (selection.projectId !== undefined) patch.selectedProjectId = selection.projectId;
      if (selection.projectName !== undefined) patch.selectedProjectName = selection.projectName;
      if (selection.taskId !== undefined) patch.selectedTaskId = selection.taskId;
      if (selection.taskName !== undefined) patch.selectedTaskName = selection.taskName;
      update(patch);
    },
    setNotes(text) {
      update({ notes: text });
    },
    setErrorLine(text) {
      update({ errorLine: text });
    },
    runSync,
    refreshPendingTotal,
    checkOwnership,
    stopWithGrace: (id, body) => stopWithGrace(deps.timeEntriesApi, id, body, now),
    attachView(port) {
      view = port;
      return () => {
        if (view === port) view = {};
      };
    },
    start,
    dispose,
  };
}

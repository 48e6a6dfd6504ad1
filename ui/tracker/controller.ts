import { createLogger } from '../foundation/logger';
import { errorMessage, type TimerHandle } from '../foundation/timers';
import { createActivityTracker } from './activityTracker';
import type { TrackingController, TrackingControllerDeps } from './controllerTypes';
import { createControllerCore } from './core';
import { createEntryState } from './entryState';
import { createOwnershipMonitor, OWNERSHIP_CHECK_MS } from './ownershipMonitor';
import { createEnforcementRestore } from './recovery/enforcementRestore';
import {
  applyShutdownRule,
  recoverQueues,
  refreshTimer,
  restoreTimerAtStart,
  restoreTrackingContext,
  resumeUnansweredStart,
} from './recovery/restoreAtStart';
import { createResumeReconciler } from './recovery/resumeReconcile';
import { createStateConsistencyCheck } from './recovery/stateConsistency';
import { createServiceFollower } from './serviceFollower';
import { hasRunningTimer } from './state';
import { createStartFlow } from './startFlow';
import { createStopFlow, stopWithGrace } from './stopFlow';
import { createSyncOrchestrator, PENDING_TOTALS_MS, PERIODIC_SYNC_MS } from './syncOrchestrator';
import type { TrackingState } from './types';

// The tracking controller: the one place that decides whether a timer runs on this device.
// It wires the parts, each with one responsibility: the entry state (./entryState), the
// start (./startFlow) and the stop (./stopFlow), the ownership check (./ownershipMonitor),
// the sync orchestration (./syncOrchestrator), the services that follow the active entry
// (./serviceFollower, ./activityTracker) and start-up recovery (./recovery).

export { ACTIVITY_POLL_MS, DISPLAY_TICK_MS } from './activityTracker';
export type {
  NetworkPort,
  SyncPort,
  SyncRunResult,
  TimeEntryLike,
  TrackingController,
  TrackingControllerDeps,
  TrayEvent,
} from './controllerTypes';
export { DEFAULT_TOAST_MS, ERROR_TOAST_MS, WARNING_TOAST_MS } from './core';
export { OWNERSHIP_CHECK_MS } from './ownershipMonitor';
export { formatDuration, hasRunningTimer, initialTrackingState, isOfflineUi } from './state';
export { DROPDOWN_RETRY_MS } from './startFlow';
export { RAPID_CLICK_WAIT_MS, STOP_WATCHDOG_MS, stopWithGrace } from './stopFlow';
export {
  MAX_OFFLINE_SYNC_GAP_MS,
  OFFLINE_SYNC_DELAY_MS,
  OFFLINE_SYNC_GAP_MS,
  PENDING_TOTALS_MS,
  PERIODIC_SYNC_MS,
  SYNC_MESSAGE_MS,
} from './syncOrchestrator';

const log = createLogger('');

export function createTrackingController(deps: TrackingControllerDeps): TrackingController {
  const core = createControllerCore(deps);
  const { scheduler } = core;
  const entries = createEntryState(core);
  const activity = createActivityTracker(core);

  let started = false;
  let restoring: Promise<void> = Promise.resolve();
  let recovered: Promise<void> = Promise.resolve();
  const intervals: TimerHandle[] = [];
  const unlisten: (() => void)[] = [];

  async function refreshTodaySummary(label: string): Promise<void> {
    try {
      await core.view().refreshTodaySummary?.();
    } catch (error) {
      log.error(label, errorMessage(error));
    }
  }

  const sync = createSyncOrchestrator(core, { entries: entries.sync, ready: () => recovered, started: () => started });
  const stopFlow = createStopFlow(core, entries, activity, {
    runSync: (options) => sync.runSync(options),
    refreshPendingTotal: () => sync.refreshPendingTotal(),
    refreshTodaySummary,
  });
  const startFlow = createStartFlow(core, entries, { refreshTodaySummary });
  const ownership = createOwnershipMonitor(core, entries);
  let restoreSettled = false;
  const reconciler = createResumeReconciler(core, { stop: (options) => stopFlow.stop(options), ready: () => restoreSettled });
  const consistency = createStateConsistencyCheck(core, entries.sync);
  const enforcement = createEnforcementRestore(core);
  const follower = createServiceFollower(core, {
    entryChanged: (running) => activity.onEntryChanged(running),
    cameOnline: () => sync.cameOnline(),
    onlineOrSyncingChanged: () => void sync.checkOfflineEntries(),
  });

  function start(): Promise<void> {
    if (started) return restoring;
    started = true;
    deps.network.start?.();
    unlisten.push(
      deps.network.subscribe(() => {
        const online = deps.network.getState().isOnline;
        if (online !== core.getState().isOnline) core.update({ isOnline: online });
        // Every report while online retries a promotion that a missed or failed run left undone.
        else if (online && core.getState().offlineEntry !== null) void sync.checkOfflineEntries();
      }),
    );
    const online = deps.network.getState().isOnline;
    if (online !== core.getState().isOnline) core.update({ isOnline: online });
    unlisten.push(
      deps.listen('tray-start-timer', () => {
        const s = core.getState();
        if (!hasRunningTimer(s) && s.selectedProjectId !== null) void startFlow.handleStart();
      }),
      deps.listen('tray-stop-timer', () => {
        if (hasRunningTimer(core.getState())) void stopFlow.handleStop();
      }),
    );
    intervals.push(
      scheduler.setInterval(() => sync.refreshPendingTotal(), PENDING_TOTALS_MS),
      scheduler.setInterval(() => {
        void ownership.checkOwnership();
        // The preferences arrive on their own schedule; these wait for them.
        reconciler.evaluate();
        enforcement.evaluate();
      }, OWNERSHIP_CHECK_MS),
      scheduler.setInterval(() => sync.periodicSync(), PERIODIC_SYNC_MS),
    );
    follower.reset();
    restoreSettled = false;
    reconciler.reset(null);
    core.setAfterUpdate(() => {
      follower.evaluate();
      consistency.evaluate();
      reconciler.evaluate();
      enforcement.evaluate();
    });
    let shutdownRan = false;
    // The context first: the shutdown stop is addressed to its organisation.
    recovered = recoverQueues(core)
      .then(() => restoreTrackingContext(core))
      .then(() => applyShutdownRule(core))
      .then((ran) => {
        shutdownRan = ran;
      })
      .catch((error: unknown) => log.error('[Startup] Shutdown rule failed:', errorMessage(error)))
      .then(() => resumeUnansweredStart(core, entries));
    if (online) sync.scheduleDeepCache();
    void refreshPendingTotalAfter(recovered);
    restoring = (async () => {
      let drained = false;
      try {
        await recovered;
        const restored = await restoreTimerAtStart(core, entries, {
          started: () => started,
          ghostFound: () => {
            if (core.getState().isOnline) void sync.runSync({ silent: true });
          },
          drain: async () => {
            await sync.runSync({ silent: true });
            await sync.refreshPendingTotal();
          },
        }, shutdownRan);
        drained = restored.drained;
        if (restored.recovered) reconciler.reset(restored.recovered);
      } catch (error) {
        log.error('[LoadData] Failed to load data:', errorMessage(error));
      } finally {
        restoreSettled = true;
        deps.runningFlag.markRestoreSettled?.();
        reconciler.evaluate();
        enforcement.evaluate();
        // The load's drain already sent what was pending.
        if (!drained) void sync.checkOfflineEntries();
      }
    })();
    return restoring;
  }

  async function refreshPendingTotalAfter(ready: Promise<void>): Promise<void> {
    await ready;
    await sync.refreshPendingTotal();
  }

  function dispose(): void {
    if (!started) return;
    started = false;
    core.setAfterUpdate(null);
    for (const handle of intervals.splice(0)) scheduler.clearInterval(handle);
    core.clearTimeouts();
    for (const off of unlisten.splice(0)) off();
    activity.dispose();
    stopFlow.dispose();
    sync.dispose();
    const idle = core.services.idle;
    if (idle && !core.getState().shouldAutoResume) {
      try {
        idle.stop();
      } catch (error) {
        log.warn('[TimerServices] idle service failed:', errorMessage(error));
      }
    }
    deps.network.stop?.();
  }

  return {
    getState: () => core.getState(),
    subscribe: (listener) => core.subscribe(listener),
    handleStart: () => startFlow.handleStart(),
    handleStop: () => stopFlow.handleStop(),
    stopTimer: () => stopFlow.handleStop(),
    startTimer: (options) => startFlow.startTimer(options),
    stop: (options) => stopFlow.stop(options),
    setSelection(selection) {
      const patch: Partial<TrackingState> = {};
      if (selection.clientId !== undefined) patch.selectedClientId = selection.clientId;
      if (selection.clientName !== undefined) patch.selectedClientName = selection.clientName;
      if (selection.projectId !== undefined) patch.selectedProjectId = selection.projectId;
      if (selection.projectName !== undefined) patch.selectedProjectName = selection.projectName;
      if (selection.taskId !== undefined) patch.selectedTaskId = selection.taskId;
      if (selection.taskName !== undefined) patch.selectedTaskName = selection.taskName;
      core.update(patch);
    },
    setNotes(text) {
      core.update({ notes: text });
    },
    setErrorLine(text) {
      core.update({ errorLine: text });
    },
    setAutoResume(patch) {
      const next: Partial<TrackingState> = {};
      if (patch.shouldAutoResume !== undefined) next.shouldAutoResume = patch.shouldAutoResume;
      if (patch.autoResumeContext !== undefined) next.autoResumeContext = patch.autoResumeContext;
      if (patch.autoResumeInFlight !== undefined) next.autoResumeInFlight = patch.autoResumeInFlight;
      core.update(next);
    },
    runSync: (options) => sync.runSync(options),
    refreshPendingTotal: () => sync.refreshPendingTotal(),
    checkOwnership: () => ownership.checkOwnership(),
    stopWithGrace: (id, body) => stopWithGrace(deps.timeEntriesApi, id, body, () => core.now()),
    refreshDeepCache: () => sync.refreshDeepCache(),
    async refreshTimer() {
      if (!started) return;
      // After the start-up load, never beside it.
      await restoring;
      await refreshTimer(core, entries, {
        ghostFound: () => {
          if (core.getState().isOnline) void sync.runSync({ silent: true });
        },
        drain: async () => {
          await sync.runSync({ silent: true });
          await sync.refreshPendingTotal();
        },
      });
    },
    attachView(port) {
      core.setView(port);
      return () => {
        if (core.view() === port) core.setView({});
      };
    },
    start,
    dispose,
  };
}

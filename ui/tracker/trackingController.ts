/*
 * The tracking controller: the one place that decides whether a timer runs on this
 * device, and the periodic work beside it (sync runs, pending totals, ownership check,
 * display tick, services that follow the active entry).
 *
 * Contract for the tracker screen (stable; additions only):
 *
 *   const controller = runtime.createTrackingController();   // the composition root's wiring
 *   controller.start();      // on mount: timers, tray listeners, network monitor
 *   controller.dispose();    // on unmount
 *   const state = useTrackingController(controller);        // re-renders on change
 *
 *   controller.getState(): TrackingState
 *   controller.subscribe(listener) -> unsubscribe
 *   controller.handleStart(): Promise<void>       // Start Timer button
 *   controller.handleStop(): Promise<void>        // Stop Timer button (alias stopTimer)
 *
 *   For the system events, logout and start-up recovery:
 *   controller.stop({reason, endedAt?, grace?, keepContext?}): Promise<StopResult>
 *        // the one stop; reason "manual_stop" | "auto_lock" | "auto_sleep" | "auto_idle" |
 *        // "shutdown" | "recovery" | "app_close"; endedAt defaults to now; grace treats an
 *        // entry already ended on the server as stopped; an automatic stop that finds a
 *        // stop running returns {stopped: false, reason: 'stop_in_progress'}
 *   controller.startTimer({origin?: 'user' | 'auto_resume'}): Promise<{ok, reason, entryId, usedMode}>
 *        // the one start, for the current selection and notes; 'auto_resume' skips the
 *        // screen's checks and the timer-state write; usedMode 'server' | 'offline'
 *   controller.setAutoResume({shouldAutoResume?, autoResumeContext?, autoResumeInFlight?})
 *   controller.refreshDeepCache()                 // background refresh of the offline catalogue
 *   controller.setSelection({clientId, clientName, projectId, projectName, taskId, taskName})
 *        // any field may be null; absent fields are left as they are
 *   controller.setNotes(text)
 *   controller.setErrorLine(text | null)          // the screen's error line, shared with the view
 *   controller.runSync({silent}): Promise<boolean>
 *   controller.refreshPendingTotal(): Promise<PendingTotals>
 *   controller.attachView(port) -> detach         // see TrackerViewPort in ./types: the view lends
 *        // its toast, open-dropdown test, cap info, project/client organisation lookup, user,
 *        // today-summary refresh, project reload and Linux permissions dialog
 *
 *   TrackingState fields: runningEntry, offlineEntry, isServerTimerPending, timerOnOtherDevice,
 *   isActionBusy, stopLock, shouldAutoResume, autoResumeContext, autoResumeInFlight, activity,
 *   elapsedSeconds, selectedClientId/Name, selectedProjectId/Name, selectedTaskId/Name, notes,
 *   isSyncing, pendingTotal, syncMessage ({type, text} | null), syncTick, isOnline, errorLine.
 *
 *   Derived: hasRunningTimer(state), isOfflineUi(state), formatDuration(seconds) ("HH:MM:SS",
 *   hours may exceed 99). The today summary's local calculation is in ./todaySummary.
 *
 *   Toasts carry {type: 'success'|'info'|'warning'|'error', text, durationMs}; they go to the
 *   view port's showToast (or a ToastSink given in the deps).
 *
 * Tests build the controller with createTrackingController(deps) from ./controller and fakes.
 */
import { useSyncExternalStore } from 'react';
import { invoke, listen } from '../foundation/bridge';
import { deviceIdentity } from '../foundation/deviceIdentity';
import { getActiveOrganizationId, setActiveOrganizationId } from '../foundation/http';
import { createNetworkMonitor } from '../foundation/networkStatus';
import { isBackendReachable } from '../foundation/reachability';
import { trackingContextStore } from '../foundation/trackingContextStore';
import { entryTrace } from '../entries/entryTrace';
import { pendingStopService } from '../entries/pendingStopService';
import { queueService } from '../entries/queueService';
import { queueStore } from '../entries/queueStore';
import { resetStaleTimer } from '../entries/staleTimer';
import { syncManager, syncService } from '../entries/sync/syncEngine';
import { timeEntriesApi } from '../entries/timeEntriesApi';
import { timerRunningFlag } from '../entries/timerRunningFlag';
import { timerStateStore } from '../entries/timerStateStore';
import { deepCache } from '../foundation/deepCache';
import { timerSound } from '../foundation/timerSound';
import { createTrackingController, type TrackingController, type TrackingControllerDeps } from './controller';
import type { PermissionPort, PreferencePort, ScreenshotCapPort, TrackerServices, TrackingState } from './types';

export {
  createTrackingController,
  formatDuration,
  hasRunningTimer,
  initialTrackingState,
  isOfflineUi,
  stopWithGrace,
} from './controller';
export type { SyncPort, SyncRunResult, TrackingController, TrackingControllerDeps } from './controller';
export { planFollow, followInputs } from './serviceFollower';
export type * from './types';

export function useTrackingController(controller: TrackingController): TrackingState {
  return useSyncExternalStore(controller.subscribe, controller.getState, controller.getState);
}

function isLinuxHost(): boolean {
  return typeof navigator !== 'undefined' && /Linux/i.test(navigator.userAgent) && !/Android/i.test(navigator.userAgent);
}

// What the page's composition root hands the controller: every service it follows, the start
// checks and the preference store, none of them optional.
export interface TrackerWiring {
  permissions: PermissionPort;
  screenshotCap: ScreenshotCapPort;
  preferences: PreferencePort;
  services: Required<TrackerServices>;
  // The user chose to track without activity counts (shared with the running-timer check).
  limitedTrackingChosen(): boolean;
}

// The real modules, with the services the composition root built.
export function createDefaultTrackingController(wiring: TrackerWiring, overrides: Partial<TrackingControllerDeps> = {}): TrackingController {
  const deps: TrackingControllerDeps = {
    timeEntriesApi,
    queueService,
    queueStore,
    pendingStopService,
    timerStateStore,
    resetStaleTimer: (entryId, source) => resetStaleTimer(entryId, source),
    trackingContextStore,
    organization: { get: getActiveOrganizationId, set: (id) => setActiveOrganizationId(id) },
    getDeviceId: () => deviceIdentity.getDeviceId(),
    network: createNetworkMonitor(),
    isBackendReachable,
    sync: syncManager,
    syncService,
    runningFlag: timerRunningFlag,
    sounds: { playStart: () => timerSound.playStart(), playStop: () => timerSound.playStop() },
    deepCache,
    getAndResetActivity: () => invoke('get_and_reset_activity'),
    closeScreenshotOverlay: () => invoke('close_screenshot_overlay'),
    listen: (event, handler) => listen(event, () => handler()),
    linux: {
      isLinux: isLinuxHost,
      check: (requireCamera) => invoke('check_linux_snap_permissions', { requireCamera }),
      limitedTrackingChosen: () => wiring.limitedTrackingChosen(),
    },
    permissions: wiring.permissions,
    screenshotCap: wiring.screenshotCap,
    preferences: wiring.preferences,
    services: wiring.services,
    entryTrace: (record) => entryTrace(record),
    ...overrides,
  };
  timerSound.preload();
  const controller = createTrackingController(deps);
  exposeForDiagnostics(controller);
  return controller;
}

interface DiagnosticsHost {
  __velmoraTracker?: TrackingController;
}

// Lets a console (or the benchmark) reach the live controller: `__velmoraTracker.stopTimer()`.
function exposeForDiagnostics(controller: TrackingController): void {
  (globalThis as DiagnosticsHost).__velmoraTracker = controller;
}

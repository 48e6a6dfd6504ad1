import type { TrackingState } from './types';

// The controller state's derived values and its value when the screen mounts.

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

export function entryKey(state: Pick<TrackingState, 'runningEntry' | 'offlineEntry'>): string {
  if (state.runningEntry) return `server:${state.runningEntry.id}`;
  if (state.offlineEntry) return `offline:${state.offlineEntry.client_uid}`;
  return 'none';
}

export function activeStartedAt(state: TrackingState): string | null {
  return state.runningEntry?.started_at ?? state.offlineEntry?.started_at ?? null;
}

export const nonEmpty = (text: string | null | undefined): string | undefined =>
  typeof text === 'string' && text !== '' ? text : undefined;

import type { ActivityCounts, SnapPermissionReport } from '../../foundation/bridgeTypes';
import type { Scheduler } from '../../foundation/timers';
import type { TrackingContextInput } from '../../foundation/trackingContextStore';
import type { EntryTraceRecord } from '../../entries/entryTrace';
import type { EnqueueStopRequest } from '../../entries/pendingStopService';
import type { QueuedTimeEntry } from '../../entries/queueStore';
import type { EffectivePreferences } from '../../preferences/types';
import type { IdleEvent } from '../../activity/idleService';
import type { IdleSettings } from '../../activity/idleSettingsStore';
import type { TrackerSelection, TrackerToastType, TrackingState } from '../types';
import type { AutoResumeGuard } from './autoResumeGuard';

// What the system-event handling needs of the tracking controller: its state, the one stop
// and the one start, and the fields an automatic pause leaves for the resume.

export type AutoStopReason = 'auto_idle' | 'auto_lock' | 'auto_sleep' | 'shutdown' | 'manual_stop';

export interface AutoStopOptions {
  reason: AutoStopReason;
  endedAt?: string;
  grace?: boolean;
  // Leave the tracking context and the notes for a later resume.
  keepContext?: boolean;
}

export interface AutoStopResult {
  stopped: boolean;
  reason: 'nothing_running' | 'stop_in_progress' | null;
  kind: 'server' | 'offline' | null;
  endedAt: string | null;
  queuedPendingStop: boolean;
}

export interface AutoStartResult {
  ok: boolean;
  reason: string | null;
  entryId: number | string | null;
  usedMode: 'server' | 'offline' | null;
  // The server's refusal, when it gave one.
  message?: string | null;
}

export interface SystemEventsController {
  getState(): TrackingState;
  subscribe(listener: () => void): () => void;
  stop(options: AutoStopOptions): Promise<AutoStopResult>;
  startTimer(options: { origin: 'auto_resume' }): Promise<AutoStartResult>;
  // The Stop button's path (plan limits stop the timer as the user would).
  handleStop(): Promise<void>;
  setSelection(selection: Partial<TrackerSelection>): void;
  setNotes(text: string): void;
  setAutoResume(patch: Partial<Pick<TrackingState, 'shouldAutoResume' | 'autoResumeContext' | 'autoResumeInFlight'>>): void;
}

export type SystemAppEvent =
  | 'system_session_locked'
  | 'system_session_unlocked'
  | 'system_shutdown_detected'
  | 'system_sleep_started'
  | 'system_resumed';

export interface IdleServiceLike {
  subscribe(listener: (event: IdleEvent) => void): () => void;
  getRealLastActivityTime(): number;
  // Reads the OS idle time now, so the last activity is not a poll period old.
  fetchCurrentIdleMs?(): Promise<number>;
  updateSettings(changes: Partial<IdleSettings>): void;
  // The session watcher's sleep notices; the idle service decides what they open.
  systemSleeping?(atMs: number): void;
  systemResumed?(): void;
}

export interface CaptureSettingsTarget {
  updateSettings(settings: Record<string, unknown>): void;
  stop?(): void;
}

export interface CaptureEventSource {
  subscribe(listener: (event: { type: string; error?: string }) => void): () => void;
}

export interface PendingTimer {
  projectId: number | null;
  taskId: number | null;
  notes: string;
}

export interface SystemEventsDeps {
  controller: SystemEventsController;
  scheduler?: Scheduler;
  guard?: AutoResumeGuard;
  listen(event: SystemAppEvent, handler: (payload: unknown) => void): () => void;
  idle: IdleServiceLike;
  // The user's own idle settings (the store's last loaded value).
  idleSettings(): IdleSettings;
  usage?: { pause(): void; resume(): void; stop(): void };
  getAndResetActivity(): Promise<ActivityCounts>;
  pendingStops: { enqueueStop(request: EnqueueStopRequest): Promise<unknown> };
  queueStore: { getByClientUid(clientUid: string): Promise<QueuedTimeEntry | null> };
  timerStateStore: { saveLastStopReason(reason: string): Promise<void> };
  trackingContextStore: { set(context: TrackingContextInput): Promise<void> };
  organization: { get(): number | null; set(id: number): void };
  sync: { refreshState(): Promise<unknown>; forceSync(): Promise<unknown> };
  toast(type: TrackerToastType, text: string, durationMs?: number): void;
  sendDesktopNotification(title: string, body: string): Promise<boolean>;
  // Whether the main window is in front (notifications are for when it is not).
  windowFocused(): boolean;
  isLinux: boolean;
  trace(record: EntryTraceRecord): void;
  snapshot?(label: string): void;
  screenshot?: CaptureSettingsTarget & Partial<CaptureEventSource>;
  camCapture?: CaptureSettingsTarget & Partial<CaptureEventSource>;
  permissions?: { openCameraModal(pending: PendingTimer, reason: string): void };
  openLinuxPermissionsDialog?(): void;
  checkLinuxPermissions?(requireCamera: boolean): Promise<SnapPermissionReport>;
  limitedTracking?: { acknowledged(): boolean; acknowledge(): void };
  preferenceEnforcement?: {
    subscribe(listener: (state: { status: string; source: string | null; effectivePrefs: EffectivePreferences | null }) => void): () => void;
  };
  // The tracker's effective preferences, replaced on every enforcement change.
  setEffectivePrefs?(prefs: EffectivePreferences | null): void;
  getEffectivePrefs?(): EffectivePreferences | null;
  // Focus changes of the main window.
  onWindowFocus?(listener: () => void): () => void;
}

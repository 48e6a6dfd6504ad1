import type { ActivityCounts, SnapPermissionReport } from '../foundation/bridgeTypes';
import type { TimeEntry } from '../entries/timeEntriesApi';
import type { QueuedTimeEntry } from '../entries/queueStore';
import type { EffectivePreferences } from '../preferences/types';

export type { TimeEntry } from '../entries/timeEntriesApi';
export type { QueuedTimeEntry } from '../entries/queueStore';

export interface TrackerSelection {
  clientId: number | null;
  clientName: string | null;
  projectId: number | null;
  projectName: string | null;
  taskId: number | null;
  taskName: string | null;
}

export type SyncMessageType = 'success' | 'error';

export interface SyncMessage {
  type: SyncMessageType;
  text: string;
}

// What an automatic pause keeps to restart with later; filled by the system-event handling.
export interface AutoResumeContext {
  selection: TrackerSelection;
  notes: string;
  [field: string]: unknown;
}

export interface TrackingState {
  runningEntry: TimeEntry | null;
  offlineEntry: QueuedTimeEntry | null;
  isServerTimerPending: boolean;
  timerOnOtherDevice: boolean;
  isActionBusy: boolean;
  // Held from the first to the last step of any stop.
  stopLock: boolean;
  shouldAutoResume: boolean;
  autoResumeContext: AutoResumeContext | null;
  autoResumeInFlight: boolean;
  // Input counts since the active entry started, not yet sent with a stop.
  activity: ActivityCounts;
  elapsedSeconds: number;
  selectedClientId: number | null;
  selectedClientName: string | null;
  selectedProjectId: number | null;
  selectedProjectName: string | null;
  selectedTaskId: number | null;
  selectedTaskName: string | null;
  notes: string;
  isSyncing: boolean;
  pendingTotal: number;
  syncMessage: SyncMessage | null;
  syncTick: number;
  // The backend answered the reachability probe.
  isOnline: boolean;
  // The screen's error line ("Please select a project", a refused start, ...).
  errorLine: string | null;
}

export type TrackerToastType = 'success' | 'info' | 'warning' | 'error';

export interface TrackerToast {
  type: TrackerToastType;
  text: string;
  durationMs: number;
}

export interface ToastSink {
  show(toast: TrackerToast): void;
}

export interface PendingTotals {
  timeEntries: number;
  pendingStops: number;
  screenshots: number;
  total: number;
}

// The screen's allowance record; `cap` null means unlimited.
export interface CapInfo {
  cap: number | null;
  used: number | null;
  remaining: number | null;
  organizationName: string | null;
  planKey: string | null;
}

// The signed-in user's fields the controller reads.
export interface TrackerUser {
  id?: number | null;
  timezone?: string | null;
  organization_id?: number | null;
}

// What the tracker screen lends the controller while it is mounted. Every member is
// optional: an absent one means "nothing open / unknown / nothing to do".
export interface TrackerViewPort {
  showToast?(toast: TrackerToast): void;
  hasOpenDropdown?(): boolean;
  closeDropdowns?(): void;
  getCapInfo?(): CapInfo | null;
  // The `organization_id` of a project in the selected client's project list; undefined when unknown.
  getProjectOrganizationId?(projectId: number): number | null | undefined;
  // The selected client's organisation, for an entry queued while a client is selected.
  getClientOrganizationId?(clientId: number): number | null | undefined;
  getUser?(): TrackerUser | null;
  refreshTodaySummary?(): Promise<void>;
  // Reloads the project list after a sync run (newest first).
  reloadProjects?(): Promise<void>;
  openLinuxPermissionsDialog?(): void;
}

export type { EffectivePreferences } from '../preferences/types';

export interface LocalCaptureSettings {
  screenshotEnabled?: boolean | null;
  webcamEnabled?: boolean | null;
  idleEnabled?: boolean | null;
}

// Effective preferences. Until the preference store exists the default reports the
// local settings as not loaded and resolves nothing.
export interface PreferencePort {
  localSettingsLoaded(): boolean;
  getLocalSettings(): LocalCaptureSettings | null;
  setCurrentProject(projectId: number | null): Promise<EffectivePreferences | null>;
  getEffectivePrefs(): EffectivePreferences | null;
  applyRuntimePreferences(prefs: EffectivePreferences, source: string): void;
  // Which project the enforced preferences were loaded for, and from where.
  getEnforcementState?(): EnforcementState | null;
}

export interface EnforcementState {
  activeProjectId: number | null;
  status: string;
  source: string;
  isUsingCachedPrefs: boolean;
}

export interface PermissionPort {
  validateTimerStart(projectId: number, taskId: number | null, notes: string): Promise<{ allowed: boolean; reason?: string }>;
}

export interface ScreenshotCapPort {
  canCapture(organizationId: number): Promise<{ allowed: boolean; reason?: string | null }>;
}

export interface LinuxPermissionPort {
  isLinux(): boolean;
  check(requireCamera: boolean): Promise<SnapPermissionReport>;
  limitedTrackingChosen(): boolean;
}

// The services that follow the active entry. Each joins when it is built; absent ones are skipped.
export interface ScreenshotServicePort {
  start(entryId: number): void;
  startOffline(clientUid: string): void;
  stop(): void;
  getQueuedCount(): Promise<number>;
  // Takes a screenshot now, outside the schedule.
  captureAndProcess?(): Promise<unknown>;
}

export interface CamCaptureServicePort {
  start(entryId: number, projectId: number): void;
  startOffline(clientUid: string, projectId: number): void;
  stop(): void;
  // Takes a photo now, outside the schedule (the overdue capture after a restore).
  captureAndProcess(): Promise<unknown>;
}

export interface UsageServicePort {
  start(entryId: number): void;
  startOffline(clientUid: string): void;
  stop(): void;
  isTrackingWith(entryId: number | null, clientUid: string | null): boolean;
}

export interface UsageSyncPort {
  syncPending(): Promise<{ synced: number; failed: number }>;
  getQueueStats(): Promise<{ pending: number }>;
  // Usage records still queued; they may need the tracking context.
  countQueued(): Promise<number>;
}

export interface IdleServicePort {
  start(): void;
  stop(): void;
  subscribe(listener: (event: { type: string }) => void): () => void;
  getRealLastActivityTime(): number;
  fetchCurrentIdleMs(): Promise<number>;
}

export interface TrackerServices {
  screenshot?: ScreenshotServicePort;
  camCapture?: CamCaptureServicePort;
  usage?: UsageServicePort;
  usageSync?: UsageSyncPort;
  idle?: IdleServicePort;
}

// Why a timer is stopped; sent to the server as the stop's `reason`.
export type StopReason = 'manual_stop' | 'auto_lock' | 'auto_sleep' | 'auto_idle' | 'shutdown' | 'recovery' | 'app_close';

export interface StopOptions {
  reason: StopReason;
  // The end of the entry; now (taken when the stop lock is set) when absent.
  endedAt?: string;
  // A server entry found already ended counts as stopped.
  grace?: boolean;
  // Leave the tracking context and the notes for a later resume.
  keepContext?: boolean;
}

export interface StopResult {
  // Whether an entry was ended (on the server, in the queue, or as a pending stop).
  stopped: boolean;
  // 'nothing_running', 'stop_in_progress', or null when the stop ran.
  reason: 'nothing_running' | 'stop_in_progress' | null;
  kind: 'server' | 'offline' | null;
  endedAt: string | null;
  // A pending stop now carries the end to the server.
  queuedPendingStop: boolean;
}

export type StartMode = 'server' | 'offline';

export interface StartOptions {
  // An automatic resume skips the screen's checks (dropdowns, permissions, cap, takeover)
  // and does not write the timer state.
  origin?: 'user' | 'auto_resume';
}

export interface StartResult {
  ok: boolean;
  // Why the timer did not start: 'busy', 'already_running', 'no_project', 'dropdown_open',
  // 'linux_permissions', 'permission_denied', 'cap_reached', 'server_rejected_<status>',
  // 'offline_start_failed', 'failed'; null when it started.
  reason: string | null;
  // The server entry id, or the offline entry's client_uid.
  entryId: number | string | null;
  usedMode: StartMode | null;
  // The server's refusal, when it gave one.
  message?: string | null;
}

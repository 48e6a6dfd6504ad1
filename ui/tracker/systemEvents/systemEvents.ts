import { createLogger } from '../../foundation/logger';
import { errorMessage, systemScheduler, type TimerHandle } from '../../foundation/timers';
import { safeEndedAt } from '../../entries/entryTrace';
import type { IdleEvent, IdleReason } from '../../activity/idleService';
import type { EffectivePreferences } from '../../preferences/types';
import type { AutoResumeContext, TrackingState } from '../types';
import { autoResumeGuard } from './autoResumeGuard';
import type { AutoStartResult, AutoStopReason, PendingTimer, SystemEventsDeps } from './ports';
import { applyRuntimePreferences, type RuntimePreferenceSource } from './runtimePreferences';

const log = createLogger('');

export const UNLOCK_POLL_MS = 500;
export const SYNC_AFTER_UNLOCK_MS = 2000;
export const LINUX_PERMISSION_CHECK_MS = 15000;
export const PLAN_LIMIT_TOAST_MS = 8000;
export const CAMERA_TOAST_MS = 10000;
export const LIMITED_TRACKING_TOAST_MS = 7000;
export const COULD_NOT_RESUME = 'Could not auto-resume timer — please start manually.';

const STOP_REASON: Record<IdleReason, AutoStopReason> = { idle: 'auto_idle', lock: 'auto_lock', suspend: 'auto_sleep' };
const CAUSE: Record<IdleReason, string> = { idle: 'idle', lock: 'screen lock', suspend: 'system sleep' };
const TRACE_PHASE: Record<IdleReason, string> = { idle: 'idle_stop', lock: 'lock_stop', suspend: 'suspend_stop' };
const CAMERA_BUSY_WORDS = ['notreadable', 'in use', 'in-use', 'busy', 'could not start', 'video source'];

// What an automatic pause keeps so that the user's return can start the same timer again.
export interface ResumeContext extends AutoResumeContext {
  projectId: number;
  projectName: string | null;
  taskId: number | null;
  taskName: string | null;
  notes: string;
  billable: false;
  organizationId: number | null;
  clientId: number | null;
  clientName: string | null;
}

export interface SystemEvents {
  autoPause(reason: IdleReason): Promise<void>;
  autoResume(): Promise<AutoStartResult>;
  applyRuntimePreferences(prefs: EffectivePreferences, timeEntryId: number | string | null, source: RuntimePreferenceSource): void;
  notify(title: string, body: string): Promise<void>;
  // Registers every handler; the returned function removes them (screen unmount).
  register(): () => void;
}

const refused = (reason: string): AutoStartResult => ({ ok: false, reason, entryId: null, usedMode: null });

function hasTimer(s: Pick<TrackingState, 'runningEntry' | 'offlineEntry'>): boolean {
  return s.runningEntry !== null || s.offlineEntry !== null;
}

function entryKey(s: Pick<TrackingState, 'runningEntry' | 'offlineEntry'>): string {
  if (s.runningEntry) return `server:${s.runningEntry.id}`;
  if (s.offlineEntry) return `offline:${s.offlineEntry.client_uid}`;
  return 'none';
}

function asResumeContext(value: AutoResumeContext | null): ResumeContext | null {
  if (!value || typeof value.projectId !== 'number') return null;
  return value as ResumeContext;
}

export function createSystemEvents(deps: SystemEventsDeps): SystemEvents {
  const scheduler = deps.scheduler ?? systemScheduler;
  const guard = deps.guard ?? autoResumeGuard;
  const c = deps.controller;
  let suspendGapMs: number | null = null;
  let unlockPoll: TimerHandle | null = null;
  let unlockPollBusy = false;
  let unlockedAt = 0;
  // Counts lock and unlock events: a lock whose stop is still on its way when the unlock
  // comes must not undo what the unlock started.
  let sessionChanges = 0;
  let syncTimer: TimerHandle | null = null;
  let permissionTimer: TimerHandle | null = null;
  let cameraFailureHandled = false;

  const nowMs = () => scheduler.now();
  const iso = (ms: number) => new Date(ms).toISOString();

  function quietly(label: string, action: () => void): void {
    try {
      action();
    } catch (error) {
      log.warn(`${label}`, errorMessage(error));
    }
  }

  // The user's last input as the idle service saw it; now when it knows nothing.
  function lastActivityMs(): number {
    const at = deps.idle.getRealLastActivityTime();
    return Number.isFinite(at) && at > 0 ? at : nowMs();
  }

  // The notes to keep: the field, or the queue record's when the field is blank.
  async function notesToKeep(s: TrackingState, label: string): Promise<string> {
    if (s.notes.trim() !== '' || !s.offlineEntry) return s.notes;
    try {
      const record = await deps.queueStore.getByClientUid(s.offlineEntry.client_uid);
      const stored = record?.notes ?? '';
      if (stored.trim() !== '') {
        log.info(`${label} (${stored.length} characters)`);
        return stored;
      }
    } catch (error) {
      log.warn('[Notes] Could not read the queued entry:', errorMessage(error));
    }
    return s.notes;
  }

  // ------------------------------------------------------------------ automatic pause

  // `earliestEndMs`: an end reported by the lock or sleep handler, so an offline entry is
  // stopped once, at the earlier of the two ends.
  async function autoPause(reason: IdleReason, earliestEndMs?: number): Promise<void> {
    log.info(`[AutoPause] Triggered with reason: ${reason}`);
    if (c.getState().stopLock) {
      log.info('[AutoPause] Stop already in progress, skipping');
      return;
    }
    quietly('[AutoPause] Usage stop failed:', () => deps.usage?.stop());
    if (reason !== 'suspend' && hasTimer(c.getState())) {
      await deps.idle.fetchCurrentIdleMs?.().catch(() => undefined);
    }
    const s = c.getState();
    if (s.stopLock) {
      log.info('[AutoPause] Stop already in progress, skipping');
      return;
    }

    let endMs = reason === 'suspend' && suspendGapMs !== null && suspendGapMs > 0 ? nowMs() - suspendGapMs : lastActivityMs();
    if (reason === 'suspend') suspendGapMs = null;
    if (earliestEndMs !== undefined && earliestEndMs < endMs) endMs = earliestEndMs;

    const entry = s.runningEntry ?? s.offlineEntry;
    const projectId = s.runningEntry?.project_id ?? s.offlineEntry?.project_id ?? null;
    const notes = await notesToKeep(s, '[AutoPause] Keeping notes from queue store');
    if (projectId !== null && projectId !== undefined) {
      const context: ResumeContext = {
        selection: {
          clientId: s.selectedClientId,
          clientName: s.selectedClientName,
          projectId,
          projectName: s.selectedProjectName,
          taskId: entry?.task_id ?? null,
          taskName: s.selectedTaskName,
        },
        projectId,
        projectName: s.selectedProjectName,
        taskId: entry?.task_id ?? null,
        taskName: s.selectedTaskName,
        notes,
        billable: false,
        organizationId: deps.organization.get(),
        clientId: s.selectedClientId,
        clientName: s.selectedClientName,
      };
      log.info('[AutoResume] Setting shouldAutoResume=true (state + ref)');
      c.setAutoResume({ shouldAutoResume: true, autoResumeContext: context });
    } else {
      log.info('[AutoPause] No projectId - cannot save context for auto-resume');
    }
    // A second report of the same lock finds nothing running: no second toast.
    if (!entry) return;
    deps.toast('warning', `Timer paused due to ${CAUSE[reason]}`);
    if (notes !== s.notes) c.setNotes(notes);

    const intended = iso(endMs);
    const endedAt = safeEndedAt(entry.started_at, intended);
    const offline = s.offlineEntry !== null;
    deps.trace({
      phase: TRACE_PHASE[reason],
      client_uid: s.offlineEntry?.client_uid ?? s.runningEntry?.client_uid ?? null,
      server_id: s.runningEntry?.id ?? s.offlineEntry?.server_id ?? null,
      source: offline ? 'offline' : 'server',
      started_at: entry.started_at,
      intended_ended_at: intended,
      isOnline: s.isOnline,
      reason: STOP_REASON[reason],
      wasClamped: endedAt !== intended,
      originalIntendedEndedAt: intended,
    });
    try {
      const result = await c.stop({ reason: STOP_REASON[reason], endedAt, grace: true, keepContext: true });
      if (result.reason === 'stop_in_progress') {
        log.info('[AutoPause] Stop already in progress, skipping');
      } else if (result.kind === 'offline') {
        log.info('[AutoPause] Offline entry stopped');
      } else if (result.kind === 'server' && result.queuedPendingStop) {
        log.info('[AutoPause] Offline - queueing pending stop for server timer');
        deps.toast('info', 'Timer paused offline — will sync when online');
      } else if (result.kind === 'server') {
        log.info('[AutoPause] Running entry stopped via API');
      }
    } catch (error) {
      log.error(offline ? '[AutoPause] Failed to stop offline entry:' : '[AutoPause] Stop failed:', errorMessage(error));
    }
  }

  // ------------------------------------------------------------------ automatic resume

  async function restoreOrganization(ctx: ResumeContext): Promise<void> {
    const current = deps.organization.get();
    const expected = ctx.organizationId;
    if (expected === null || expected === undefined) {
      log.warn('[AutoResume][Org] WARNING: No expectedOrgId in context - using current org');
      return;
    }
    if (expected === current) {
      log.info('[AutoResume][Org] Org context already correct');
      return;
    }
    log.info(`[AutoResume][Org] Restoring org context: ${String(current)} → ${expected}`);
    deps.organization.set(expected);
    if (ctx.clientId !== null) c.setSelection({ clientId: ctx.clientId, clientName: ctx.clientName });
    try {
      await deps.trackingContextStore.set({
        organizationId: expected,
        projectId: ctx.projectId,
        projectName: ctx.projectName ?? c.getState().selectedProjectName ?? '',
        clientId: ctx.clientId,
        clientName: ctx.clientName,
        taskId: ctx.taskId,
        taskName: ctx.taskName,
      });
    } catch (error) {
      log.warn('[AutoResume][Org] Could not save the tracking context:', errorMessage(error));
    }
  }

  async function autoResume(): Promise<AutoStartResult> {
    const attempt = guard.getNextResumeAttemptId();
    const s = c.getState();
    const ctx = asResumeContext(s.autoResumeContext);
    const tag = `[AutoResume #${attempt}]`;
    log.info(
      `${tag} === PROCESSING START === shouldAutoResume=${String(s.shouldAutoResume)} project=${String(ctx?.projectId ?? null)} ` +
        `task=${String(ctx?.taskId ?? null)} org=${String(ctx?.organizationId ?? null)} running=${String(s.runningEntry?.id ?? null)} ` +
        `offline=${s.offlineEntry?.client_uid ?? 'none'} inFlight=${String(s.autoResumeInFlight)}`,
    );
    deps.snapshot?.(`auto_resume_start_#${attempt}`);
    if (!guard.shouldAllowAutoResume()) return refused('debounce_blocked');
    if (s.autoResumeInFlight) return refused('already_in_flight');
    if (!s.shouldAutoResume) return refused('should_auto_resume_false');
    if (!ctx) {
      deps.toast('warning', COULD_NOT_RESUME);
      return refused('no_context');
    }
    if (hasTimer(s)) return refused('timer_already_running');

    guard.markAutoResumeTriggered();
    c.setAutoResume({ autoResumeInFlight: true });
    try {
      c.setSelection({ projectId: ctx.projectId, projectName: ctx.projectName, taskId: ctx.taskId, taskName: ctx.taskName });
      c.setNotes(ctx.notes);
      await restoreOrganization(ctx);
      const result = await c.startTimer({ origin: 'auto_resume' });
      if (result.usedMode) {
        log.info(
          `[AutoResume] Decision: isOnline=${String(c.getState().isOnline)} actuallyOnline=${String(result.usedMode === 'server')} → using ${result.usedMode} mode`,
        );
      }
      if (result.ok && result.usedMode === 'server') {
        deps.snapshot?.(`auto_resume_server_success_#${attempt}`);
        deps.toast('success', 'Timer resumed automatically');
      } else if (result.ok) {
        deps.toast('success', 'Timer resumed (offline)');
      } else if (result.reason?.startsWith('server_rejected')) {
        log.warn('[AutoResume] Server rejected - NOT starting timer');
        deps.toast('warning', `Auto-resume failed: ${result.message || 'Server error'}`);
      } else if (result.reason === 'offline_start_failed') {
        deps.toast('warning', COULD_NOT_RESUME);
      }
      return result;
    } catch (error) {
      log.error('[AutoResume] Resume failed:', errorMessage(error));
      deps.toast('warning', COULD_NOT_RESUME);
      return refused('failed');
    } finally {
      c.setAutoResume({ autoResumeInFlight: false });
    }
  }

  function clearResumeState(): void {
    c.setAutoResume({ shouldAutoResume: false, autoResumeContext: null });
  }

  // ------------------------------------------------------------------ session lock and unlock

  function stopUnlockPoll(): void {
    if (unlockPoll !== null) scheduler.clearInterval(unlockPoll);
    unlockPoll = null;
  }

  // Where the counts miss input (Wayland counts only X11 programs), the desktop's idle time
  // still tells whether the user came back after the unlock.
  async function idleEndedSinceUnlock(counts: { counting?: string }): Promise<boolean> {
    if (counts.counting === undefined || counts.counting === 'available' || !deps.idle.fetchCurrentIdleMs) return false;
    const idleMs = await deps.idle.fetchCurrentIdleMs();
    return scheduler.now() - idleMs > unlockedAt;
  }

  async function unlockPollTick(): Promise<void> {
    if (unlockPollBusy) return;
    unlockPollBusy = true;
    try {
      const counts = await deps.getAndResetActivity();
      if (unlockPoll === null) return;
      if (counts.mouse <= 0 && counts.keyboard <= 0 && !(await idleEndedSinceUnlock(counts))) return;
      if (unlockPoll === null) return;
      log.info(`[WTS] Activity detected after unlock: mouse=${counts.mouse}, keyboard=${counts.keyboard}`);
      stopUnlockPoll();
      if (!c.getState().shouldAutoResume) return;
      log.info('[WTS] Triggering auto-resume from unlock activity detection');
      const result = await autoResume();
      if (result.ok) {
        log.info('[WTS] Auto-resume succeeded, clearing state');
        clearResumeState();
      } else {
        log.info(`[WTS] Auto-resume failed: ${String(result.reason)} - keeping state for manual retry`);
      }
    } catch (error) {
      log.warn('[WTS] Activity polling error:', errorMessage(error));
    } finally {
      unlockPollBusy = false;
    }
  }

  async function onSessionLocked(payload: unknown): Promise<void> {
    log.info('[WTS] === SESSION LOCKED ===', payload);
    const change = ++sessionChanges;
    if (hasTimer(c.getState())) {
      log.info('[WTS] Timer running, triggering mandatory auto-stop');
      await autoPause('lock');
    } else {
      log.info('[WTS] No timer running, lock handled');
    }
    if (change !== sessionChanges) return;
    quietly('[WTS] Usage pause failed:', () => deps.usage?.pause());
    log.info('[WTS] Usage tracking paused on lock');
    stopUnlockPoll();
  }

  function onSessionUnlocked(payload: unknown): void {
    sessionChanges += 1;
    const s = c.getState();
    log.info(`[WTS] === SESSION UNLOCKED === shouldAutoResume=${String(s.shouldAutoResume)} hasContext=${String(s.autoResumeContext !== null)}`, payload);
    if (hasTimer(s)) {
      quietly('[WTS] Usage resume failed:', () => deps.usage?.resume());
      log.info('[WTS] Usage tracking resumed on unlock');
    }
    deps.snapshot?.('wts_unlock_before_polling');
    if (s.shouldAutoResume && s.autoResumeContext) {
      log.info('[WTS] Has pending auto-resume, starting activity polling');
      stopUnlockPoll();
      unlockedAt = scheduler.now();
      unlockPoll = scheduler.setInterval(() => void unlockPollTick(), UNLOCK_POLL_MS);
    } else {
      log.info('[WTS] No pending auto-resume after unlock');
    }
    log.info('[WTS] Requesting sync after unlock...');
    deps.sync.refreshState().catch((error: unknown) => log.warn('[WTS] Sync state refresh failed:', errorMessage(error)));
    if (syncTimer !== null) scheduler.clearTimeout(syncTimer);
    syncTimer = scheduler.setTimeout(() => {
      syncTimer = null;
      deps.sync.forceSync().catch((error: unknown) => log.warn('[WTS] Sync after unlock failed:', errorMessage(error)));
    }, SYNC_AFTER_UNLOCK_MS);
  }

  // ------------------------------------------------------------------ idle service events

  async function onIdleStarted(reason: IdleReason): Promise<void> {
    if (reason === 'lock' || reason === 'suspend') {
      log.info(`[Idle] MANDATORY STOP: ${reason} detected, stopping timer`);
      const offline = c.getState().offlineEntry;
      if (offline) {
        // The pause is this entry's one stop; it ends at the earlier of its end and the last input.
        log.info(`[Idle] Stopping offline entry on ${reason}: client_uid=${offline.client_uid}`);
        await autoPause(reason, lastActivityMs());
      } else {
        await autoPause(reason);
      }
      return;
    }
    const settings = deps.idleSettings();
    if (!settings.enabled || settings.behavior !== 'auto_pause') return;
    const hadTimer = hasTimer(c.getState());
    log.info('[Idle] Auto-pausing timer due to idle threshold');
    await autoPause('idle');
    if (hadTimer) await notify('Idle Timeout', 'You have been inactive. Timer has been paused.');
  }

  async function onActivityResumed(idleDurationMs: number): Promise<void> {
    log.info(`[Idle] User returned after ${idleDurationMs}ms idle`);
    await notify('Welcome Back', 'Activity detected. Welcome back!');
    deps.snapshot?.('activity_resumed_before_autoresume');
    const result = await autoResume();
    log.info(`[Idle:activity_resumed] Auto-resume result: ok=${String(result.ok)} reason=${String(result.reason)} mode=${String(result.usedMode)}`);
    if (result.ok) {
      log.info('[Idle:activity_resumed] Success, clearing state');
      clearResumeState();
    }
  }

  async function onSuspendDetected(gapMs: number): Promise<void> {
    log.info(`[Idle] System suspend detected, gap=${gapMs}ms`);
    suspendGapMs = gapMs;
    quietly('[Suspend] Usage pause failed:', () => deps.usage?.pause());
    const s = c.getState();
    if (s.runningEntry) {
      const entry = s.runningEntry;
      log.info(`[Suspend] Server entry running, queuing pending stop: id=${entry.id}`);
      // After the wake the idle service's last input is reckoned from the wake; the entry
      // cannot have seen input after the sleep began.
      const lastInputMs = Math.min(lastActivityMs(), nowMs() - gapMs);
      // The controller's counts only: the native counters are left for the pause's own stop,
      // so whichever stop the server keeps carries every input once.
      try {
        await deps.pendingStops.enqueueStop({
          server_time_entry_id: entry.id,
          intended_ended_at: safeEndedAt(entry.started_at, iso(lastInputMs)),
          reason: 'auto_sleep',
          organization_id: deps.organization.get(),
          mouse_count: s.activity.mouse,
          keyboard_count: s.activity.keyboard,
        });
        log.info(`[Suspend] ✓ Pending stop queued for server entry ${entry.id}`);
      } catch (error) {
        log.error('[Suspend] Failed to queue pending stop:', errorMessage(error));
      }
    } else if (s.offlineEntry) {
      log.info(`[Suspend] Offline entry running, stopping: client_uid=${s.offlineEntry.client_uid}`);
    }
  }

  // The moment a native event carries ("…+00:00", up to nine fraction digits); now when unreadable.
  function eventMoment(payload: unknown): number {
    const text = (payload as { timestamp?: unknown } | null)?.timestamp;
    const at = typeof text === 'string' ? Date.parse(text.replace(/(\.\d{3})\d+/, '$1')) : NaN;
    return Number.isFinite(at) ? at : nowMs();
  }

  function onSleepStarted(payload: unknown): void {
    log.info('[Suspend] === SYSTEM SLEEP ===', payload);
    deps.idle.systemSleeping?.(eventMoment(payload));
  }

  function onResumed(payload: unknown): void {
    log.info('[Suspend] === SYSTEM RESUMED ===', payload);
    deps.idle.systemResumed?.();
  }

  function onIdleEvent(event: IdleEvent): void {
    switch (event.type) {
      case 'idle_started':
        void onIdleStarted(event.reason);
        break;
      case 'activity_resumed':
        void onActivityResumed(event.idleDurationMs);
        break;
      case 'system_suspend_detected':
        void onSuspendDetected(event.gapMs);
        break;
      case 'idle_ended':
        log.debug(`[Idle] Idle ended after ${event.idleDurationMs}ms`);
        break;
      default:
        break;
    }
  }

  // ------------------------------------------------------------------ shutdown

  async function onShutdown(payload: unknown): Promise<void> {
    const s = c.getState();
    log.info('[SystemShutdown] Shutdown detected:', payload);
    log.info(
      `[SystemShutdown] running=${String(s.runningEntry?.id ?? null)} offline=${s.offlineEntry?.client_uid ?? 'none'} notesLength=${s.notes.length}`,
    );
    try {
      await deps.timerStateStore.saveLastStopReason('shutdown');
    } catch (error) {
      log.error('[SystemShutdown] Failed to save the stop reason:', errorMessage(error));
    }
    quietly('[SystemShutdown] Usage stop failed:', () => deps.usage?.stop());
    stopUnlockPoll();
    const endedAt = iso(nowMs());
    // A timer ended by a shutdown is never resumed.
    clearResumeState();
    const current = c.getState();
    if (current.offlineEntry) {
      log.info('[SystemShutdown] Stopping offline timer...');
      const notes = await notesToKeep(current, '[SystemShutdown] Using notes from queue store:');
      if (notes !== current.notes) c.setNotes(notes);
    } else if (current.runningEntry) {
      log.info('[SystemShutdown] Stopping server timer...');
    }
    if (hasTimer(current)) {
      try {
        const result = await c.stop({ reason: 'shutdown', endedAt, grace: true });
        if (result.queuedPendingStop) log.info('[SystemShutdown] Server stop failed, falling back to pending stop queue');
      } catch (error) {
        log.error('[SystemShutdown] Failed to stop server timer:', errorMessage(error));
      }
    }
    c.setNotes('');
  }

  // ------------------------------------------------------------------ plan limits and camera

  function pendingTimer(s: TrackingState): PendingTimer {
    return {
      projectId: s.runningEntry?.project_id ?? s.offlineEntry?.project_id ?? s.selectedProjectId,
      taskId: s.runningEntry?.task_id ?? s.offlineEntry?.task_id ?? s.selectedTaskId,
      notes: s.notes,
    };
  }

  async function stopForCamera(): Promise<void> {
    if (!hasTimer(c.getState())) return;
    if (deps.isLinux) quietly('[CamCapture] Webcam stop failed:', () => deps.camCapture?.stop?.());
    try {
      await c.stop({ reason: 'manual_stop', grace: true });
    } catch (error) {
      log.error('[CamCapture] Failed to stop timer on camera failure:', errorMessage(error));
    }
  }

  async function onCameraFailed(error: string): Promise<void> {
    if (deps.isLinux) {
      if (cameraFailureHandled) {
        log.info('[CamCapture] Camera failure is already being handled');
        return;
      }
      cameraFailureHandled = true;
    }
    log.warn('[CamCapture] Camera capture failed during running entry:', error);
    const lower = error.toLowerCase();
    const message = CAMERA_BUSY_WORDS.some((word) => lower.includes(word))
      ? 'Camera is in use by another application. Timer has been stopped. Please close the camera in that app and click Allow / Try Again to resume.'
      : 'Webcam device is unavailable or disconnected. Timer has been stopped. Please connect your camera and click Allow / Try Again to resume.';
    deps.toast('error', message, CAMERA_TOAST_MS);
    const pending = pendingTimer(c.getState());
    await stopForCamera();
    deps.permissions?.openCameraModal(pending, message);
    if (deps.isLinux) deps.openLinuxPermissionsDialog?.();
  }

  async function onPlanLimit(kind: 'screenshot' | 'webcam'): Promise<void> {
    if (kind === 'screenshot') {
      log.info('[ScreenshotCap] Cap reached event received, stopping timer');
      deps.toast('error', 'Screenshot limit reached. Timer stopped. Please contact your admin.', PLAN_LIMIT_TOAST_MS);
    } else {
      log.info('[CamCapture] Cap reached event received, stopping timer');
      deps.toast('error', 'Capture limit reached. Timer stopped. Please contact your admin.', PLAN_LIMIT_TOAST_MS);
    }
    await c.handleStop();
  }

  // ------------------------------------------------------------------ Linux runtime permissions

  async function checkLinuxPermissions(): Promise<void> {
    const before = c.getState();
    if (!deps.checkLinuxPermissions || !hasTimer(before)) return;
    const key = entryKey(before);
    const requireCamera = deps.getEffectivePrefs?.()?.camCapture?.enabled ?? true;
    try {
      const report = await deps.checkLinuxPermissions(requireCamera);
      const s = c.getState();
      if (!hasTimer(s) || entryKey(s) !== key) return;
      if (report.input_status === 'unavailable' && deps.limitedTracking && !deps.limitedTracking.acknowledged()) {
        deps.limitedTracking.acknowledge();
        deps.openLinuxPermissionsDialog?.();
        deps.toast(
          'warning',
          'Linux activity tracking is unavailable. The timer will continue without activity counts.',
          LIMITED_TRACKING_TOAST_MS,
        );
      }
      const cameraBlocked =
        requireCamera && (report.camera_accessible === false || report.missing_plugs.some((plug) => plug.endsWith(':camera')));
      if (cameraBlocked && !cameraFailureHandled) {
        cameraFailureHandled = true;
        const reason = report.camera_reason || 'Camera access was blocked while the timer was running.';
        quietly('[LinuxPermissions] Webcam stop failed:', () => deps.camCapture?.stop?.());
        const pending = pendingTimer(s);
        await stopForCamera();
        deps.toast('error', `${reason} Timer stopped. Fix camera access and retry.`, CAMERA_TOAST_MS);
        deps.permissions?.openCameraModal(pending, reason);
        deps.openLinuxPermissionsDialog?.();
      }
    } catch (error) {
      log.warn('[LinuxPermissions] Runtime capability check failed:', errorMessage(error));
    }
  }

  function followTimer(): void {
    const active = hasTimer(c.getState());
    if (!active) cameraFailureHandled = false;
    const wanted = active && deps.isLinux && deps.checkLinuxPermissions !== undefined;
    if (wanted && permissionTimer === null) {
      permissionTimer = scheduler.setInterval(checkLinuxPermissions, LINUX_PERMISSION_CHECK_MS);
    } else if (!wanted && permissionTimer !== null) {
      scheduler.clearInterval(permissionTimer);
      permissionTimer = null;
    }
  }

  // ------------------------------------------------------------------ preferences and notifications

  function applyPrefs(prefs: EffectivePreferences, timeEntryId: number | string | null, source: RuntimePreferenceSource): void {
    applyRuntimePreferences(
      { idle: deps.idle, screenshot: deps.screenshot, camCapture: deps.camCapture },
      prefs,
      timeEntryId,
      source,
      () => iso(nowMs()),
    );
  }

  async function notify(title: string, body: string): Promise<void> {
    // Elsewhere the window in front already tells the user; on Linux focus is not reliable.
    if (!deps.isLinux && deps.windowFocused()) return;
    try {
      await deps.sendDesktopNotification(title, body);
    } catch (error) {
      log.warn('[Notification] Failed to send notification:', errorMessage(error));
    }
  }

  function register(): () => void {
    const off: (() => void)[] = [];
    off.push(
      deps.listen('system_session_locked', (payload) => void onSessionLocked(payload)),
      deps.listen('system_session_unlocked', (payload) => onSessionUnlocked(payload)),
      deps.listen('system_shutdown_detected', (payload) => void onShutdown(payload)),
      deps.listen('system_sleep_started', (payload) => onSleepStarted(payload)),
      deps.listen('system_resumed', (payload) => onResumed(payload)),
      deps.idle.subscribe(onIdleEvent),
      c.subscribe(followTimer),
    );
    if (deps.screenshot?.subscribe) {
      off.push(
        deps.screenshot.subscribe((event) => {
          if (event.type === 'screenshot_cap_reached') void onPlanLimit('screenshot');
        }),
      );
    }
    if (deps.camCapture?.subscribe) {
      off.push(
        deps.camCapture.subscribe((event) => {
          if (event.type === 'cam_capture_cap_reached') void onPlanLimit('webcam');
          else if (event.type === 'cam_capture_failed') void onCameraFailed(event.error ?? '');
        }),
      );
    }
    if (deps.preferenceEnforcement) {
      off.push(
        deps.preferenceEnforcement.subscribe((state) => {
          log.info(`[EnforcementSubscription] State changed: status=${state.status}, source=${String(state.source)}`);
          deps.setEffectivePrefs?.(state.effectivePrefs);
          const s = c.getState();
          if (hasTimer(s) && state.status === 'ready' && state.effectivePrefs) {
            log.info('[EnforcementSubscription] Timer running, re-applying preferences to services');
            applyPrefs(state.effectivePrefs, s.runningEntry?.id ?? null, 'enforcement_change');
          }
        }),
      );
    }
    if (deps.onWindowFocus) off.push(deps.onWindowFocus(() => void checkLinuxPermissions()));
    followTimer();
    return () => {
      for (const remove of off.splice(0)) remove();
      stopUnlockPoll();
      if (syncTimer !== null) scheduler.clearTimeout(syncTimer);
      syncTimer = null;
      if (permissionTimer !== null) scheduler.clearInterval(permissionTimer);
      permissionTimer = null;
    };
  }

  return {
    autoPause: (reason) => autoPause(reason),
    autoResume,
    applyRuntimePreferences: applyPrefs,
    notify,
    register,
  };
}

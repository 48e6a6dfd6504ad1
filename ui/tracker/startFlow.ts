import { createLogger } from '../foundation/logger';
import { errorMessage } from '../foundation/timers';
import type { StartTimeEntryRequest, StopTimeEntryRequest, TimeEntry } from '../entries/timeEntriesApi';
import {
  failureMessage,
  failureStatus,
  isNetworkLikeFailure,
  isTimerRunningElsewhereFailure,
} from '../entries/timeEntryFailures';
import type { ControllerCore } from './core';
import type { EntryState } from './entryState';
import { hasRunningTimer, nonEmpty } from './state';
import type { EffectivePreferences, StartOptions, StartResult, TrackingState } from './types';

// The one start: pre-checks, the server-or-offline decision, and the commit of the new entry.

export const DROPDOWN_RETRY_MS = 100;
// A start request carries its click as `started_at`; a server entry further than this from the
// click cannot be the one the click created.
export const LOST_START_SLACK_MS = 2000;

export function startMatchesClick(startedAt: string, clickedAtMs: number): boolean {
  const startedMs = Date.parse(startedAt);
  return Number.isFinite(startedMs) && Math.abs(startedMs - clickedAtMs) <= LOST_START_SLACK_MS;
}

const log = createLogger('');

const orUndefined = <T>(value: T | null | undefined): T | undefined => (value === null ? undefined : value);

const refused = (reason: string): StartResult => ({ ok: false, reason, entryId: null, usedMode: null });

export interface StartFlowHooks {
  refreshTodaySummary(label: string): Promise<void>;
}

export interface StartFlow {
  startTimer(options?: StartOptions): Promise<StartResult>;
  handleStart(): Promise<void>;
}

export function createStartFlow(core: ControllerCore, entries: EntryState, hooks: StartFlowHooks): StartFlow {
  const { deps } = core;

  function startRequest(s: TrackingState, projectId: number, clickedAtMs: number): StartTimeEntryRequest {
    // The entry begins at the click, not when slow pre-checks let the request go.
    const request: StartTimeEntryRequest = {
      project_id: projectId,
      source_timezone: core.timezone(),
      started_at: new Date(clickedAtMs).toISOString(),
    };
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
      .catch((error: unknown) => log.error('[TimerStart] Background save failed:', errorMessage(error)));
  }

  async function resolvePreferences(projectId: number | null): Promise<EffectivePreferences | null> {
    const prefs = deps.preferences;
    if (!prefs?.localSettingsLoaded()) return null;
    try {
      return await prefs.setCurrentProject(projectId);
    } catch (error) {
      log.error('[TimerStart] Failed to pre-resolve preferences:', errorMessage(error));
      return null;
    }
  }

  function applyPreferences(prefs: EffectivePreferences | null): void {
    if (!prefs || !deps.preferences) return;
    try {
      deps.preferences.applyRuntimePreferences(prefs, 'timer_start');
    } catch (error) {
      log.error('[TimerStart] Failed to apply preferences:', errorMessage(error));
    }
  }

  async function startOffline(
    s: TrackingState,
    projectId: number,
    organizationId: number | null,
    clickedAtMs: number,
    reason: 'actually_offline' | 'network_fallback',
    origin: 'user' | 'auto_resume',
  ): Promise<StartResult> {
    let entry;
    try {
      entry = await deps.queueService.enqueueStart({
        project_id: projectId,
        project_name: orUndefined(s.selectedProjectName),
        task_id: s.selectedTaskId,
        task_name: orUndefined(s.selectedTaskName),
        client_id: orUndefined(s.selectedClientId),
        client_name: orUndefined(s.selectedClientName),
        notes: nonEmpty(s.notes) ?? null,
        is_billable: false,
        organization_id: orUndefined(organizationId),
        source_timezone: core.timezone(),
        // The time is the click, not the moment a slow or lost answer gave up.
        started_at: new Date(clickedAtMs).toISOString(),
        ...(reason === 'network_fallback' ? { start_unanswered_at: new Date(clickedAtMs).toISOString() } : {}),
      });
    } catch (error) {
      log.error('[TimerStart] Could not queue the offline entry:', errorMessage(error));
      if (origin === 'user') core.update({ errorLine: 'Failed to start timer' });
      return refused('offline_start_failed');
    }
    if (reason === 'network_fallback') {
      entries.markUnansweredStart({ clientUid: entry.client_uid, clickedAtMs, projectId });
    }
    applyPreferences(await resolvePreferences(projectId));
    core.trace({
      phase: origin === 'auto_resume' ? 'start_auto_resume_unlock' : 'start_manual',
      client_uid: entry.client_uid,
      server_id: null,
      source: 'offline',
      started_at: entry.started_at,
      isOnline: core.getState().isOnline,
      actuallyOnline: false,
      reason,
    });
    entries.showOfflineEntry(entry);
    if (origin === 'user') {
      await deps.timerStateStore.save({
        serverId: null,
        clientUid: entry.client_uid,
        projectId: entry.project_id,
        ...selectionFields(s),
        startedAt: entry.started_at,
        source: 'offline',
      });
    }
    return { ok: true, reason: null, entryId: entry.client_uid, usedMode: 'offline' };
  }

  async function ownRunningEntry(): Promise<TimeEntry | null> {
    const running = await deps.timeEntriesApi.getRunning();
    if (!running) return null;
    const deviceId = await deps.getDeviceId().catch(() => null);
    const own =
      running.running_on_this_device === true ||
      (typeof running.device_id === 'string' && running.device_id !== '' && running.device_id === deviceId);
    return own ? running : null;
  }

  async function entryOfThisClick(projectId: number, clickedAtMs: number): Promise<TimeEntry | null> {
    try {
      const running = await ownRunningEntry();
      if (!running || running.project_id !== projectId || !startMatchesClick(running.started_at, clickedAtMs)) return null;
      return (await entries.stoppedHere(running.id)) ? null : running;
    } catch (error) {
      log.warn('[TimeEntryStart] Could not look up the running entry:', errorMessage(error));
      return null;
    }
  }

  // This device's own running entry with a queued pending stop ends where the user stopped it.
  async function forceStopBody(): Promise<StopTimeEntryRequest | undefined> {
    try {
      const running = await ownRunningEntry();
      if (!running) return undefined;
      const stops = (await deps.pendingStopService.getPending?.()) ?? [];
      const stop = stops.find((p) => p.server_time_entry_id === running.id);
      if (!stop) return undefined;
      log.info(`[TimeEntryStart] Force-stopping entry ${running.id} at its queued stop ${stop.intended_ended_at}`);
      const body: StopTimeEntryRequest = { ended_at: stop.intended_ended_at, reason: stop.reason };
      if (stop.notes) body.notes = stop.notes;
      if (typeof stop.mouse_count === 'number') body.mouse_count = stop.mouse_count;
      if (typeof stop.keyboard_count === 'number') body.keyboard_count = stop.keyboard_count;
      return body;
    } catch (error) {
      log.warn('[TimeEntryStart] Could not look up a queued stop for the running entry:', errorMessage(error));
      return undefined;
    }
  }

  let screenshotNoticeShown = false;

  // The screen's checks; a refusal has shown what the user needs to see.
  async function preChecks(s: TrackingState, projectId: number): Promise<StartResult | null> {
    const prefs = deps.preferences;
    const local = prefs?.getLocalSettings() ?? null;

    if (deps.linux?.isLinux()) {
      try {
        const effective = prefs?.getEffectivePrefs() ?? null;
        const report = await deps.linux.check(effective?.camCapture.enabled === true);
        if (report.is_snap && !report.all_granted) {
          core.view().openLinuxPermissionsDialog?.();
          core.toast('warning', 'Please grant required Linux permissions before starting the timer.', 6000);
          return refused('linux_permissions');
        }
        if (report.input_status === 'unavailable' && !deps.linux.limitedTrackingChosen()) {
          core.view().openLinuxPermissionsDialog?.();
          core.toast('warning', 'Linux activity tracking is unavailable. You can continue with limited tracking.', 6000);
          return refused('linux_permissions');
        }
        // A desktop that asks before the first screenshot (or was told no) is explained
        // before the schedule's first capture; the timer still starts.
        const consent = report.screenshot_consent;
        if (effective?.screenshot.enabled !== false && (consent === 'not_asked' || consent === 'refused') && !screenshotNoticeShown) {
          screenshotNoticeShown = true;
          core.view().openLinuxPermissionsDialog?.();
          // Through ScreenCast the desktop's question is a screen chooser, not Allow/Deny.
          const cast = report.screenshot_mechanism === 'ScreenCast portal';
          core.toast(
            consent === 'refused' ? 'warning' : 'info',
            consent === 'refused'
              ? cast
                ? 'Screen sharing was refused, so no screenshots will be taken until Velmora starts again. See Linux Permissions & Tracking.'
                : 'Your desktop refuses screenshots, so none will be taken. See Linux Permissions & Tracking.'
              : cast
                ? 'Your desktop will ask once which screens to share for screenshots: choose them and Share.'
                : 'Your desktop will ask once whether Velmora may take screenshots: choose Allow.',
            8000,
          );
        }
      } catch (error) {
        log.warn('[TimerStart] Linux permission check failed (ignored):', errorMessage(error));
      }
    }

    if (deps.permissions) {
      const verdict = await deps.permissions.validateTimerStart(projectId, s.selectedTaskId, s.notes);
      if (!verdict.allowed) {
        log.info('[TimerStart] Permissions not granted, timer blocked (permission modal shown)');
        return refused('permission_denied');
      }
    }

    const expectedOrg = core.view().getProjectOrganizationId?.(projectId) ?? null;
    if (expectedOrg !== null && deps.organization.get() !== expectedOrg) {
      log.info(`[TimerStart] ORG MISMATCH or MISSING! Fixing: setting orgId=${expectedOrg}`);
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
        log.error('[TimerStart] Failed to write tracking context:', errorMessage(error));
      }
    }
    const capOrg = expectedOrg ?? deps.organization.get();

    let effective = await resolvePreferences(projectId);
    effective ??= prefs?.getEffectivePrefs() ?? null;

    const screenshotsOn = effective?.screenshot.enabled ?? local?.screenshotEnabled ?? true;
    const webcamOn = effective?.camCapture.enabled ?? local?.webcamEnabled ?? true;
    if (screenshotsOn || webcamOn) {
      const cap = core.view().getCapInfo?.() ?? null;
      if (cap && cap.remaining !== null && cap.remaining <= 0 && (cap.planKey ?? '').toLowerCase() !== 'enterprise') {
        core.toast('warning', "You've used all your screenshots according to your plan. Please contact your admin.", 8000);
        return refused('cap_reached');
      }
      if (capOrg !== null && deps.screenshotCap) {
        const verdict = await deps.screenshotCap.canCapture(capOrg);
        if (!verdict.allowed) {
          core.toast('warning', verdict.reason || 'Screenshot limit reached. Please contact your admin.', 8000);
          return refused('cap_reached');
        }
      }
    }
    return null;
  }

  async function commitStart(s: TrackingState, projectId: number, clickedAtMs: number, origin: 'user' | 'auto_resume'): Promise<StartResult> {
    const user = origin === 'user';
    if (user) core.update({ errorLine: null });
    let actuallyOnline = user ? s.isOnline : false;
    if (!actuallyOnline) {
      try {
        actuallyOnline = await deps.isBackendReachable();
      } catch {
        actuallyOnline = false;
      }
      if (actuallyOnline && !s.isOnline) void deps.network.checkNow().catch(() => undefined);
    }
    log.info(`[TimerStart] Decision: actuallyOnline=${String(actuallyOnline)} → using ${actuallyOnline ? 'server' : 'offline'} mode`);

    if (!actuallyOnline) return startOffline(s, projectId, deps.organization.get(), clickedAtMs, 'actually_offline', origin);

    const request = startRequest(s, projectId, clickedAtMs);
    const [outcome, resolved] = await Promise.all([
      deps.timeEntriesApi.start(request).then(
        (entry) => ({ ok: true as const, entry }),
        (error: unknown) => ({ ok: false as const, error }),
      ),
      resolvePreferences(projectId),
    ]);
    if (outcome.ok) {
      applyPreferences(resolved);
      entries.showServerEntry(outcome.entry);
      // Every server timer is persisted, an automatic resume too: a shutdown or crash must find it.
      saveServerTimerState(outcome.entry, s);
      return { ok: true, reason: null, entryId: outcome.entry.id, usedMode: 'server' };
    }

    const failure = outcome.error;
    if (isNetworkLikeFailure(failure)) {
      log.warn('[TimeEntryStart] Network error, falling back to offline mode');
      // The monitor may not have seen the outage; without its offline report the
      // reconnect that promotes this entry would never be noticed.
      void deps.network.checkNow().catch(() => undefined);
      const view = core.view();
      const clientOrg = s.selectedClientId !== null ? view.getClientOrganizationId?.(s.selectedClientId) : undefined;
      const organizationId =
        s.selectedClientId !== null ? (clientOrg ?? null) : (view.getUser?.()?.organization_id ?? null);
      return startOffline(s, projectId, organizationId, clickedAtMs, 'network_fallback', origin);
    }

    // A retried request (the transport's, or a lost answer's) meets the entry this click made.
    if (isTimerRunningElsewhereFailure(failure)) {
      const own = await entryOfThisClick(projectId, clickedAtMs);
      if (own) {
        log.info(`[TimeEntryStart] The server already runs the entry of this start (id=${own.id}), adopting it`);
        applyPreferences(resolved);
        entries.showServerEntry(own);
        saveServerTimerState(own, s);
        return { ok: true, reason: null, entryId: own.id, usedMode: 'server' };
      }
    }

    if (user && isTimerRunningElsewhereFailure(failure)) {
      log.warn('[TimeEntryStart] Server timer conflict detected. Resolving via forceStop...');
      try {
        await deps.pendingStopService.syncAll();
        const body = await forceStopBody();
        if (body) await deps.timeEntriesApi.forceStop(body);
        else await deps.timeEntriesApi.forceStop();
        core.update({ timerOnOtherDevice: false });
        const entry = await deps.timeEntriesApi.start(request);
        entries.showServerEntry(entry);
        // Persisted like any server start, so a restart or shutdown can find and stop it.
        saveServerTimerState(entry, s);
        core.toast('success', 'Previous session closed & timer started');
        return { ok: true, reason: null, entryId: entry.id, usedMode: 'server' };
      } catch (error) {
        log.error('[TimeEntryStart] Failed to auto-resolve running timer conflict:', errorMessage(error));
      }
    }

    const message = failureMessage(failure);
    const status = failureStatus(failure);
    log.error('[TimeEntryStart] Server rejected request - timer NOT started', message);
    if (user) {
      core.update({ errorLine: message || 'Failed to start timer' });
      core.toast('warning', `Failed to start timer: ${message || 'Server error'}`, 5000);
    }
    return { ...refused(`server_rejected_${status > 0 ? status : 'unknown'}`), message: message || null };
  }

  async function startTimer(options: StartOptions = {}): Promise<StartResult> {
    const origin = options.origin ?? 'user';
    const clickedAtMs = core.scheduler.now();
    const s = core.getState();
    if (origin === 'user') {
      log.info(
        `[TRACKER_START_CLICKED] Start button clicked! projectId=${String(s.selectedProjectId)} taskId=${String(
          s.selectedTaskId,
        )} timerOnOtherDevice=${String(s.timerOnOtherDevice)} isActionBusy=${String(s.isActionBusy)} isOnline=${String(s.isOnline)}`,
      );
    }
    if (s.isActionBusy) {
      log.info('[TimerStart] Action already in progress, skipping');
      return refused('busy');
    }
    if (hasRunningTimer(s)) return refused('timer_already_running');
    const projectId = s.selectedProjectId;
    if (projectId === null) {
      if (origin === 'user') core.update({ errorLine: 'Please select a project' });
      return refused('no_project');
    }
    if (origin === 'auto_resume') return commitStart(s, projectId, clickedAtMs, origin);

    if (s.timerOnOtherDevice) {
      try {
        await deps.timeEntriesApi.forceStop();
        core.update({ timerOnOtherDevice: false });
      } catch (error) {
        log.warn('[TimerStart] forceStop warning (backend create will still auto-heal):', errorMessage(error));
      }
    }
    const view = core.view();
    if (view.hasOpenDropdown?.()) {
      view.closeDropdowns?.();
      core.later(() => {
        // A start made meanwhile must not be doubled.
        if (!hasRunningTimer(core.getState())) void handleStart();
      }, DROPDOWN_RETRY_MS);
      return refused('dropdown_open');
    }

    core.update({ isActionBusy: true });
    try {
      const current = core.getState();
      return (await preChecks(current, projectId)) ?? (await commitStart(core.getState(), projectId, clickedAtMs, origin));
    } catch (error) {
      log.error('[TimerStart] Start failed:', errorMessage(error));
      core.update({ errorLine: failureMessage(error) || 'Failed to start timer' });
      return refused('failed');
    } finally {
      core.update({ isActionBusy: false });
      await hooks.refreshTodaySummary('[handleStart] Failed to refresh today summary:');
    }
  }

  async function handleStart(): Promise<void> {
    await startTimer({ origin: 'user' });
  }

  return { startTimer, handleStart };
}

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import type { TodaySummary } from '../../entries/timeEntriesApi';
import type { AuthUser } from '../../foundation/authApi';
import type { NetworkMonitor } from '../../foundation/networkStatus';
import { registerBeforeLogout } from '../../foundation/logoutHandler';
import { listenForServerNotifications } from '../../notifications/trackerReactions';
import { systemScheduler, type Scheduler } from '../../foundation/timers';
import { activeStartedAt } from '../../tracker/state';
import type { CapInfo, StopOptions, TrackerSelection, TrackerToast, TrackerViewPort, TrackingState } from '../../tracker/types';
import { Spinner } from '../icons';
import { computeCapInfo, type CapSource } from './capInfo';
import { createCatalogueModel, type CatalogueModel } from './catalogueModel';
import { Dropdown } from './Dropdown';
import { createLogoutCleanup, type LogoutCleanupDeps } from './logoutCleanup';
import { createNotesPersistence, type NotesPersistenceDeps } from './notesPersistence';
import { Allowance, Badge, ConnectionBadge, formatClock, LoadingScreen, SummaryDialog, TimerPanel } from './parts';
import { stableSnapshot } from './liveText';
import { createTodaySummaryModel, formatTotal, SUMMARY_REFRESH_MS, todayExtraSeconds } from './todaySummaryModel';
import './tracker.css';
import { log } from '../../foundation/logger';

// The tracker screen: everything the user sees and touches, over the tracking controller
// (which decides whether a timer runs) and the catalogue model (what can be chosen).

export const LOAD_LIMIT_MS = 2500;
export const SYNC_MESSAGE_MS = 3000;

// What the screen needs of the tracking controller.
export interface ScreenController {
  getState: () => TrackingState;
  subscribe: (listener: () => void) => () => void;
  handleStart: () => Promise<void>;
  handleStop: () => Promise<void>;
  // The one stop; logout stops the timer with reason "app_close".
  stop: (options: StopOptions) => Promise<unknown>;
  setAutoResume: (patch: Partial<Pick<TrackingState, 'shouldAutoResume' | 'autoResumeContext'>>) => void;
  // Background refresh of the offline catalogue (the Refresh button).
  refreshDeepCache: () => void;
  // The timer part of the load, run again by Refresh.
  refreshTimer: () => Promise<void>;
  setSelection: (selection: TrackerSelection) => void;
  setNotes: (notes: string) => void;
  attachView: (port: TrackerViewPort) => () => void;
  // A promise, when it restores a timer left from the last run: the screen waits for it (with a limit).
  start: () => Promise<void> | void;
  dispose: () => void;
}

export interface TrackerScreenProps {
  controller: ScreenController;
  network: NetworkMonitor;
  user: AuthUser | null;
  navigate: (view: 'preferences' | 'notifications') => void;
  showToast: (toast: TrackerToast) => void;
  refreshUser: () => Promise<void>;
  calculateLocalSummary: () => Promise<TodaySummary>;
  openWebAnalytics: (email: string | null) => Promise<unknown>;
  // The sync indicator of the status bar; toasts come back through the callback.
  syncIndicator?: (onNotice: (toast: TrackerToast) => void) => React.ReactNode;
  // The notification bell of the header, shown while online.
  notificationBell?: () => React.ReactNode;
  // Reloads a project's effective preferences (refresh and server notifications).
  reloadPreferences?: (projectId: number) => Promise<unknown>;
  activePreferenceProjectId?: () => number | null;
  catalogue?: (deps: { selection: Parameters<typeof createCatalogueModel>[0]['selection']; isOnline: () => boolean; onCapChange: () => void }) => CatalogueModel;
  fetchSummary?: () => Promise<TodaySummary>;
  capSource?: CapSource | null;
  // The screenshot status line and in-window preview under the timer.
  screenshotStatus?: React.ComponentType<ScreenshotStatusDeps>;
  notesDeps?: Omit<NotesPersistenceDeps, 'active' | 'scheduler'>;
  logoutDeps?: Omit<LogoutCleanupDeps, 'stopTimer'>;
  scheduler?: Scheduler;
}

export interface ScreenshotStatusDeps {
  active: boolean;
  online: boolean;
  onCapChange: () => void;
  stopTimer: () => Promise<void>;
  showToast: (toast: TrackerToast) => void;
}

const selectionOf = (s: TrackingState): TrackerSelection => ({
  clientId: s.selectedClientId,
  clientName: s.selectedClientName,
  projectId: s.selectedProjectId,
  projectName: s.selectedProjectName,
  taskId: s.selectedTaskId,
  taskName: s.selectedTaskName,
});

const isActive = (s: TrackingState) => s.runningEntry !== null || s.offlineEntry !== null;

export function TrackerScreen(props: TrackerScreenProps) {
  const { controller, network, user, navigate, showToast } = props;
  const scheduler = props.scheduler ?? systemScheduler;
  // The tick changes elapsedSeconds alone: LiveText follows it, the screen does not re-render.
  const [frameState] = useState(() => stableSnapshot(controller.getState, 'elapsedSeconds'));
  const state = useSyncExternalStore(controller.subscribe, frameState);
  const net = useSyncExternalStore(network.subscribe, network.getState);
  const online = net.isOnline;
  const isOnline = useCallback(() => network.getState().isOnline, [network]);

  const [capInfo, setCapInfo] = useState<CapInfo | null>(null);
  // Current props and state for callbacks that outlive a render.
  const live = useRef({ user, capInfo, showToast, capSource: props.capSource ?? null });
  useEffect(() => {
    live.current = { user, capInfo, showToast, capSource: props.capSource ?? null };
  });
  const capRun = useRef(0);
  const recomputeCap = useRef<() => void>(() => {});
  const onScreenshotCapChange = useCallback(() => recomputeCap.current(), []);
  const stopForScreenshots = useCallback(() => controller.handleStop(), [controller]);

  const [catalogue] = useState(() => {
    const deps = {
      selection: {
        get: () => selectionOf(controller.getState()),
        set: (next: TrackerSelection) => controller.setSelection(next),
        running: () => {
          const s = controller.getState();
          if (s.runningEntry) return { clientId: s.selectedClientId, projectId: s.runningEntry.project_id };
          if (s.offlineEntry) return { clientId: s.offlineEntry.client_id ?? null, projectId: s.offlineEntry.project_id };
          return null;
        },
        locked: () => isActive(controller.getState()),
      },
      isOnline,
      onCapChange: () => recomputeCap.current(),
    };
    return props.catalogue ? props.catalogue(deps) : createCatalogueModel(deps);
  });
  const cat = useSyncExternalStore(catalogue.subscribe, catalogue.getState);

  useEffect(() => {
    recomputeCap.current = () => {
      const mine = ++capRun.current;
      const c = catalogue.getState();
      const s = controller.getState();
      const u = live.current.user;
      const projectOrg = s.selectedProjectId !== null ? catalogue.projectOrganization(s.selectedProjectId) : undefined;
      void computeCapInfo(
        {
          clients: c.clients,
          clientSelectionMode: c.clientSelectionMode,
          selectedClientId: s.selectedClientId,
          fallbackOrganizationId: projectOrg ?? u?.organization_id ?? null,
          fallbackOrganizationName: typeof u?.organization_name === 'string' ? u.organization_name : null,
          online: network.getState().isOnline,
        },
        (info) => {
          if (mine === capRun.current) setCapInfo(info);
        },
        live.current.capSource,
      );
    };
  }, [catalogue, controller, network]);

  // --- loading with its limit ---
  const [isLoading, setIsLoading] = useState(true);
  const [loadLimitPassed, setLoadLimitPassed] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);

  // --- today summary ---
  const [summaryModel] = useState(() =>
    createTodaySummaryModel({
      isOnline,
      calculateLocal: props.calculateLocalSummary,
      fetchServer: props.fetchSummary,
      scheduler,
    }),
  );
  const summaryView = useSyncExternalStore(summaryModel.subscribe, summaryModel.getState);
  const summary = summaryView?.summary ?? null;
  const [summaryOpen, setSummaryOpen] = useState(false);

  // --- notes ---
  const [notes] = useState(() =>
    createNotesPersistence({
      ...props.notesDeps,
      scheduler,
      active: () => {
        const s = controller.getState();
        if (s.runningEntry) return { serverId: s.runningEntry.id, clientUid: null };
        if (s.offlineEntry) return { serverId: null, clientUid: s.offlineEntry.client_uid };
        return null;
      },
    }),
  );
  useEffect(() => () => notes.dispose(), [notes]);

  // --- dropdowns ---
  const openDropdowns = useRef(new Set<string>());
  const [closeSignal, setCloseSignal] = useState(0);
  const onOpenChange = useCallback((id: string, open: boolean) => {
    if (open) openDropdowns.current.add(id);
    else openDropdowns.current.delete(id);
  }, []);

  // What the controller borrows from the screen.
  useEffect(
    () =>
      controller.attachView({
        showToast: (toast) => live.current.showToast(toast),
        hasOpenDropdown: () => openDropdowns.current.size > 0,
        closeDropdowns: () => {
          openDropdowns.current.clear();
          setCloseSignal((n) => n + 1);
        },
        getCapInfo: () => live.current.capInfo,
        getProjectOrganizationId: (projectId) => catalogue.projectOrganization(projectId),
        getClientOrganizationId: (clientId) => {
          const client = catalogue.getState().clients.find((c) => c.id === clientId);
          return client ? Number(client.organization_id) : undefined;
        },
        getUser: () => live.current.user,
        refreshTodaySummary: () => summaryModel.refresh(),
        reloadProjects: () => catalogue.loadProjects(true),
      }),
    [controller, catalogue, summaryModel],
  );

  // --- start-up ---
  useEffect(() => {
    let live = true;
    const limit = scheduler.setTimeout(() => {
      if (!live) return;
      log.info('[TrackerView] loadData max timeout reached - forcing isLoading = false');
      setLoadLimitPassed(true);
    }, LOAD_LIMIT_MS);
    const load = async () => {
      try {
        await Promise.all([controller.start(), catalogue.loadProjects(false)]);
      } catch (error) {
        log.error('[LoadData] Failed:', error);
        if (live) setLoadError(error instanceof Error && error.message ? error.message : 'Failed to load data');
      } finally {
        if (live) setIsLoading(false);
        scheduler.clearTimeout(limit);
      }
    };
    void load();
    void summaryModel.refresh();
    const tick = scheduler.setInterval(() => summaryModel.refresh(), SUMMARY_REFRESH_MS, { screenOnly: true });
    return () => {
      live = false;
      scheduler.clearTimeout(limit);
      scheduler.clearInterval(tick);
      controller.dispose();
    };
  }, [controller, catalogue, summaryModel, scheduler]);

  // The client flow runs at mount and again whenever the backend comes or goes.
  useEffect(() => {
    let live = true;
    void (async () => {
      await catalogue.runClientFlow(false);
      if (live) await catalogue.loadClientProjects(false);
    })();
    recomputeCap.current();
    return () => {
      live = false;
    };
  }, [catalogue, online]);

  // A finished sync run may have changed today's entries.
  const syncTick = state.syncTick;
  useEffect(() => {
    if (syncTick > 0) void summaryModel.refresh();
  }, [syncTick, summaryModel]);

  // --- sync message: shown 3000 ms, or until clicked ---
  const [hiddenMessage, setHiddenMessage] = useState<object | null>(null);
  const [localMessage, setLocalMessage] = useState<{ type: 'error'; text: string } | null>(null);
  const message = localMessage ?? state.syncMessage;
  useEffect(() => {
    if (!message) return;
    const timer = scheduler.setTimeout(() => {
      setHiddenMessage(message);
      setLocalMessage((m) => (m === message ? null : m));
    }, SYNC_MESSAGE_MS);
    return () => scheduler.clearTimeout(timer);
  }, [message, scheduler]);

  // --- logout cleanup: the controller's one stop, then the stores of the signed-in user ---
  useEffect(() => {
    const cleanup = createLogoutCleanup({
      ...props.logoutDeps,
      stopTimer: async () => {
        const result = await controller.stop({ reason: 'app_close' });
        // A resume awaited after an automatic pause (and the idle polling for it) ends with the session.
        controller.setAutoResume({ shouldAutoResume: false, autoResumeContext: null });
        return result;
      },
    });
    return registerBeforeLogout(async () => {
      log.info('[LogoutCleanup] Running before logout');
      await cleanup();
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [controller]);

  // --- refresh ---
  const [refreshing, setRefreshing] = useState(false);
  const refresh = async () => {
    if (!isOnline() || refreshing) return;
    setRefreshing(true);
    try {
      await network.checkNow();
      await props.refreshUser();
      await catalogue.runClientFlow(true);
      recomputeCap.current();
      if (catalogue.getState().clientSelectionMode && controller.getState().selectedClientId !== null) {
        await catalogue.loadClientProjects(true);
      }
      const projectId = controller.getState().selectedProjectId;
      if (projectId !== null) {
        log.info(`[Refresh] Fetching tasks for project ${projectId}`);
        await catalogue.loadTasks(projectId);
        if (props.reloadPreferences) {
          log.info(`[Refresh] Refreshing effective preferences for project ${projectId}`);
          await props.reloadPreferences(projectId).catch((error: unknown) => console.error('[Refresh] Failed to refresh preferences:', error));
        }
      } else {
        await catalogue.loadTasks(null);
      }
      // The catalogue and the timer parts of the load, as at start-up.
      await Promise.all([catalogue.loadProjects(true), controller.refreshTimer()]);
      await summaryModel.refresh();
      controller.refreshDeepCache();
    } catch (error) {
      log.error('[Refresh] Failed:', error);
      setLocalMessage({ type: 'error', text: 'Refresh failed' });
    } finally {
      setRefreshing(false);
    }
  };

  // Server notifications: a preference change for this project reloads its preferences, others refresh.
  const refreshRef = useRef(refresh);
  useEffect(() => {
    refreshRef.current = refresh;
  });
  const { reloadPreferences, activePreferenceProjectId } = props;
  useEffect(
    () =>
      listenForServerNotifications({
        selectedProjectId: () => controller.getState().selectedProjectId,
        activeProjectId: () => activePreferenceProjectId?.() ?? null,
        reloadPreferences: (projectId) => reloadPreferences?.(projectId) ?? Promise.resolve(),
        refresh: () => void refreshRef.current(),
      }),
    [controller, reloadPreferences, activePreferenceProjectId],
  );

  // --- derived ---
  const active = isActive(state);
  const offlineUi = !online || state.isServerTimerPending || (state.offlineEntry !== null && state.runningEntry === null);
  // Read at each tick (not at render), so they close over the summary but not the clock.
  const elapsedNow = () => (active ? controller.getState().elapsedSeconds : 0);
  // A server summary that counts the running entry already holds its time up to the fetch.
  const hasServerEntry = state.runningEntry !== null;
  // The tick counts from the same start, so both turn over together.
  const startedAtMs = Date.parse(activeStartedAt(state) ?? '');
  const extraNow = () =>
    todayExtraSeconds(summaryView, { active, hasServerEntry, elapsed: elapsedNow(), startedAtMs, now: scheduler.now() });
  const todayTotal = () => formatTotal((summary?.total_seconds ?? 0) + extraNow());
  const activeProjectId = state.runningEntry?.project_id ?? state.offlineEntry?.project_id ?? null;
  const activeTaskId = state.runningEntry ? state.runningEntry.task_id : (state.offlineEntry?.task_id ?? null);

  const projectLine = useMemo(() => {
    if (!active) return null;
    const pid = activeProjectId ?? state.selectedProjectId;
    const project =
      cat.projects.find((p) => p.id === pid)?.name ??
      cat.clientProjects.find((p) => p.id === pid)?.name ??
      state.selectedProjectName ??
      state.runningEntry?.project?.name ??
      state.offlineEntry?.project_name ??
      'Project';
    const tid = activeTaskId ?? state.selectedTaskId;
    const task =
      tid === null || tid === undefined
        ? null
        : (cat.tasks.find((t) => t.id === tid)?.title ?? state.selectedTaskName ?? state.offlineEntry?.task_name ?? 'Task');
    return { project: String(project), task: task === null ? null : String(task) };
  }, [active, activeProjectId, activeTaskId, cat, state]);

  if ((isLoading || cat.clientsLoading) && !loadLimitPassed) return <LoadingScreen />;

  const name = user?.name ?? '';
  const initial = name.trim() ? name.trim()[0]!.toUpperCase() : 'U';
  const subtitle =
    user?.account_type === 'freelancer'
      ? state.selectedClientId !== null
        ? `Working for: ${state.selectedClientName || 'Client'}`
        : 'Freelancer'
      : typeof user?.organization_name === 'string'
        ? user.organization_name
        : (user?.organization?.name ?? '');

  const clientOptions = cat.clients.map((c) => ({
    value: c.id,
    label: c.organization_name ? `${c.name} (${c.organization_name})` : c.name,
  }));
  const projectList = cat.clientSelectionMode ? cat.clientProjects : cat.projects;
  const projectOptions = projectList.map((p) => ({ value: p.id, label: p.name }));
  const taskOptions = cat.tasks.map((t) => ({ value: t.id, label: String(t.title) }));
  const anyLoading = cat.clientsLoading || cat.projectsLoading;

  let projectPlaceholder: string;
  let projectDisabled: boolean;
  if (cat.clientSelectionMode) {
    projectPlaceholder =
      state.selectedClientId === null
        ? 'Select a client first...'
        : cat.projectsLoading
          ? 'Loading projects...'
          : cat.clientProjects.length === 0
            ? 'No projects for this client'
            : 'Select a project...';
    projectDisabled = active || state.selectedClientId === null || cat.clientProjects.length === 0;
  } else {
    projectPlaceholder = cat.projects.length === 0 ? 'No projects available' : 'Select a project...';
    projectDisabled = active || cat.projects.length === 0;
  }
  const taskPlaceholder =
    state.selectedProjectId === null
      ? 'Select a project first...'
      : cat.tasksLoading
        ? 'Loading tasks...'
        : cat.tasks.length === 0
          ? 'No tasks found'
          : 'No task selected';

  const errorLine = state.errorLine ?? loadError;
  const showMessage = message && message !== hiddenMessage ? message : null;

  const onStart = () => void controller.handleStart();
  const ScreenshotSlot = props.screenshotStatus;

  return (
    <main className="screen tracker" data-view="tracker">
      <div className="tracker__body">
        <header className="tracker__header">
          <span className="avatar" aria-hidden="true">
            {initial}
          </span>
          <span className="topbar__text">
            <span className="topbar__name">{name}</span>
            <span className="topbar__sub">{subtitle}</span>
          </span>
          {online && props.notificationBell?.()}
          <button type="button" className="btn btn--secondary btn--small" title="Preferences" onClick={() => navigate('preferences')}>
            Preferences
          </button>
        </header>

        <div className={`status-bar${online ? '' : ' status-bar--offline'}`} aria-label="Status">
          {!online && <ConnectionBadge status={net.connectionStatus} />}
          {state.isServerTimerPending && !online && (
            <Badge kind="warning" title="Server timer running while offline. Stop will sync when online.">
              Timer running (offline)
            </Badge>
          )}
          {cat.usingCachedData && (
            <Badge kind="info" title="Using cached project data">
              Cached
            </Badge>
          )}
          {online && net.connectionStatus === 'checking' && <Badge kind="info">Checking...</Badge>}
          <span className="status-bar__sync">{props.syncIndicator?.((toast) => showToast(toast))}</span>
          {online && (
            <button
              type="button"
              className="btn btn--ghost btn--small status-bar__refresh"
              title="Refresh projects (after accepting invites in web)"
              disabled={refreshing}
              aria-busy={refreshing || undefined}
              onClick={() => void refresh()}
            >
              {refreshing && <Spinner />}
              Refresh
            </button>
          )}
        </div>

        {showMessage && (
          <button
            type="button"
            className={`sync-message sync-message--${showMessage.type}`}
            title="Click to dismiss"
            onClick={() => {
              setHiddenMessage(showMessage);
              setLocalMessage(null);
            }}
          >
            {showMessage.text}
          </button>
        )}

        {errorLine && (
          <p className="notice notice--error tracker__error" role="alert">
            {errorLine}
          </p>
        )}

        <TimerPanel
          running={active}
          offline={active && offlineUi}
          timezone={user?.timezone}
          subscribe={controller.subscribe}
          clock={() => formatClock(elapsedNow())}
          projectLine={projectLine}
          todayTotal={todayTotal}
          onOpenSummary={() => {
            setSummaryOpen(true);
            void summaryModel.refresh();
          }}
        />

        {ScreenshotSlot && (
          <ScreenshotSlot active={active} online={online} onCapChange={onScreenshotCapChange} stopTimer={stopForScreenshots} showToast={showToast} />
        )}

        {capInfo && <Allowance info={capInfo} />}

        <section className="form tracker__form" aria-label="What you are working on">
          {cat.clientSelectionMode && cat.clients.length === 0 && !anyLoading && (
            <div className="empty-state">
              <p>No clients available.</p>
              <p className="empty-state__hint">Ask a client to invite you to their projects, then click Refresh.</p>
            </div>
          )}
          {!cat.clientSelectionMode && cat.projects.length === 0 && !anyLoading && (
            <div className="empty-state">
              <p>No projects found.</p>
              <p className="empty-state__hint">Accept an invitation in the web app, then click Refresh .</p>
            </div>
          )}
          {cat.clientSelectionMode && (
            <Dropdown
              id="tracker-client"
              label="Client"
              options={clientOptions}
              value={state.selectedClientId}
              loading={cat.clientsLoading}
              disabled={active || cat.clients.length === 0}
              placeholder={cat.clientsLoading ? 'Loading clients...' : cat.clients.length === 0 ? 'No clients available' : 'Select a client...'}
              onChange={(id) => void catalogue.selectClient(id)}
              onOpenChange={onOpenChange}
              closeSignal={closeSignal}
            />
          )}
          <Dropdown
            id="tracker-project"
            label="Project"
            options={projectOptions}
            value={state.selectedProjectId}
            loading={cat.clientSelectionMode && cat.projectsLoading}
            disabled={projectDisabled}
            placeholder={projectPlaceholder}
            onChange={(id) => void catalogue.selectProject(id)}
            onOpenChange={onOpenChange}
            closeSignal={closeSignal}
          />
          <Dropdown
            id="tracker-task"
            label="Task (optional)"
            options={taskOptions}
            value={state.selectedTaskId}
            loading={cat.tasksLoading}
            disabled={active || state.selectedProjectId === null}
            placeholder={taskPlaceholder}
            onChange={(id) => void catalogue.selectTask(id)}
            onOpenChange={onOpenChange}
            closeSignal={closeSignal}
          />
          <div className="field">
            <label className="field__label" htmlFor="tracker-notes">
              Notes (optional)
            </label>
            <textarea
              id="tracker-notes"
              className="input tracker__notes"
              rows={2}
              placeholder="What are you working on?"
              value={state.notes}
              onChange={(event) => {
                controller.setNotes(event.target.value);
                notes.changed(event.target.value);
              }}
              onBlur={(event) => void notes.blurred(event.target.value)}
            />
          </div>
        </section>
      </div>

      <div className="tracker__actionbar">
        {active ? (
          <button type="button" className="btn btn--block tracker__action tracker__action--stop" onClick={() => void controller.handleStop()}>
            {state.isActionBusy ? (
              <>
                <Spinner /> Stopping...
              </>
            ) : (
              'Stop Timer'
            )}
          </button>
        ) : (
          <button
            type="button"
            className="btn btn--primary btn--block tracker__action"
            disabled={state.selectedProjectId === null || state.isActionBusy}
            title={state.timerOnOtherDevice ? 'Click to take over and start timer here' : undefined}
            onClick={onStart}
          >
            {state.isActionBusy ? 'Starting...' : 'Start Timer'}
          </button>
        )}
      </div>

      {summaryOpen && (
        <Ticking subscribe={controller.subscribe} tick={elapsedNow}>
          {() => (
            <SummaryDialog
              summary={summary}
              todayTotal={todayTotal()}
              now={scheduler.now()}
              extraForProject={(pid) => (pid === activeProjectId ? extraNow() : 0)}
              onClose={() => setSummaryOpen(false)}
              onOpenWeb={() => void props.openWebAnalytics(user?.email ?? null)}
            />
          )}
        </Ticking>
      )}
    </main>
  );
}

// Re-renders its children at each tick: only for what is open briefly (the summary dialog).
function Ticking({ subscribe, tick, children }: { subscribe: (listener: () => void) => () => void; tick: () => number; children: () => React.ReactNode }) {
  useSyncExternalStore(subscribe, tick);
  return <>{children()}</>;
}

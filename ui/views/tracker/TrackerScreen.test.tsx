// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TodaySummary } from '../../entries/timeEntriesApi';
import type { NetworkMonitor, NetworkStatusState } from '../../foundation/networkStatus';
import { createPublisher } from '../../foundation/observable';
import { initialTrackingState } from '../../tracker/trackingController';
import type { TimeEntry, TrackerSelection, TrackingState } from '../../tracker/types';
import type { CatalogueModel, CatalogueState } from './catalogueModel';
import { INITIAL_CATALOGUE } from './catalogueModel';
import { createTodaySummaryModel } from './todaySummaryModel';
import { LOAD_LIMIT_MS, TrackerScreen, type ScreenController } from './TrackerScreen';

// The screen over a stand-in controller and catalogue: what it shows and when.

function fakeController(initial: Partial<TrackingState> = {}) {
  const state = createPublisher<TrackingState>({ ...initialTrackingState(true), ...initial });
  let startDone: () => void = () => undefined;
  const controller: ScreenController & { set(patch: Partial<TrackingState>): void; finishStart(): void } = {
    getState: state.getState,
    subscribe: state.subscribe,
    handleStart: vi.fn(() => Promise.resolve()),
    handleStop: vi.fn(() => Promise.resolve()),
    stop: vi.fn(() => Promise.resolve()),
    refreshDeepCache: vi.fn(),
    refreshTimer: vi.fn(() => Promise.resolve()),
    setAutoResume: vi.fn(),
    setSelection: (s: TrackerSelection) =>
      state.publish({
        ...state.getState(),
        selectedClientId: s.clientId,
        selectedClientName: s.clientName,
        selectedProjectId: s.projectId,
        selectedProjectName: s.projectName,
        selectedTaskId: s.taskId,
        selectedTaskName: s.taskName,
      }),
    setNotes: (notes: string) => state.publish({ ...state.getState(), notes }),
    attachView: () => () => undefined,
    start: () => new Promise<void>((resolve) => (startDone = resolve)),
    dispose: vi.fn(),
    set: (patch) => state.publish({ ...state.getState(), ...patch }),
    finishStart: () => startDone(),
  };
  return controller;
}

function fakeCatalogue(
  initial: Partial<CatalogueState> = {},
): CatalogueModel & { set(patch: Partial<CatalogueState>): void; selectClientMock: ReturnType<typeof vi.fn> } {
  const state = createPublisher<CatalogueState>({ ...INITIAL_CATALOGUE, ...initial });
  const selectClient = vi.fn((id: number | null) => {
    void id;
    return Promise.resolve();
  });
  return {
    selectClientMock: selectClient,
    getState: state.getState,
    subscribe: state.subscribe,
    set: (patch) => state.publish({ ...state.getState(), ...patch }),
    loadProjects: vi.fn(() => Promise.resolve()),
    runClientFlow: vi.fn(() => Promise.resolve({ success: true, selectionMode: false, selectedClientId: null })),
    loadClientProjects: vi.fn(() => Promise.resolve(null)),
    loadTasks: vi.fn(() => Promise.resolve()),
    selectClient,
    selectProject: vi.fn(() => Promise.resolve()),
    selectTask: vi.fn(() => Promise.resolve()),
    projectOrganization: () => undefined,
  };
}

function fakeNetwork(online = true): NetworkMonitor {
  const state = createPublisher<NetworkStatusState>({ isOnline: online, connectionStatus: online ? 'online' : 'offline', lastCheckedAt: null });
  return { getState: state.getState, subscribe: state.subscribe, checkNow: () => Promise.resolve(), start: () => undefined, stop: () => undefined };
}

const summaryOf = (total: number, running = false): TodaySummary => ({
  date: '2025-03-04',
  total_seconds: total,
  formatted_total_time: '',
  entries_count: 1,
  completed_entries_count: 1,
  is_currently_running: running,
  screenshots_count: 3,
  cam_captures_count: 0,
  mouse_count: 10,
  keyboard_count: 20,
  activity_score: 0,
  projects: [{ project_id: 2, project_name: 'Route Optimiser', duration_seconds: total, formatted_time: '' }],
});

const runningEntry = (id: number, projectId: number): TimeEntry =>
  ({ id, project_id: projectId, task_id: null, notes: null, started_at: '2025-03-04T10:00:00.000Z' }) as TimeEntry;

interface Setup {
  controller?: ReturnType<typeof fakeController>;
  catalogue?: ReturnType<typeof fakeCatalogue>;
  online?: boolean;
  fetchSummary?: () => Promise<TodaySummary>;
  local?: () => Promise<TodaySummary>;
  notesDeps?: Parameters<typeof TrackerScreen>[0]['notesDeps'];
  logoutDeps?: Parameters<typeof TrackerScreen>[0]['logoutDeps'];
}

function mount(setup: Setup = {}) {
  const controller = setup.controller ?? fakeController();
  const catalogue = setup.catalogue ?? fakeCatalogue({ clientsLoading: false });
  const toasts: unknown[] = [];
  render(
    <TrackerScreen
      controller={controller}
      network={fakeNetwork(setup.online ?? true)}
      user={{ id: 1, name: 'ana ribeiro', email: 'ana@example.com', account_type: 'freelancer', timezone: 'Europe/Lisbon' }}
      navigate={() => undefined}
      showToast={(t) => toasts.push(t)}
      refreshUser={() => Promise.resolve()}
      calculateLocalSummary={setup.local ?? (() => Promise.reject(new Error('none')))}
      fetchSummary={setup.fetchSummary ?? (() => Promise.resolve(summaryOf(0)))}
      openWebAnalytics={() => Promise.resolve()}
      catalogue={() => catalogue}
      notesDeps={setup.notesDeps}
      logoutDeps={setup.logoutDeps}
    />,
  );
  return { controller, catalogue, toasts };
}

const flush = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('loading state', () => {
  it('shows only the spinner until the load finishes', async () => {
    const { controller } = mount();
    expect(screen.getByText('Loading...')).toBeTruthy();
    expect(screen.queryByText('Start Timer')).toBeNull();
    controller.finishStart();
    await flush();
    expect(screen.queryByText('Loading...')).toBeNull();
    expect(screen.getByText('Start Timer')).toBeTruthy();
  });

  it.each([
    ['the timer load', { clientsLoading: false }],
    ['the client load', { clientsLoading: true }],
  ])('%s hanging: the screen shows after 2500 ms, not before', async (_what, catalogueState) => {
    mount({ catalogue: fakeCatalogue(catalogueState) });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(LOAD_LIMIT_MS - 1);
    });
    expect(screen.getByText('Loading...')).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(screen.queryByText('Loading...')).toBeNull();
    expect(console.info).toHaveBeenCalledWith('[TrackerView] loadData max timeout reached - forcing isLoading = false');
  });
});

describe('form', () => {
  it('client mode: the dropdowns list, choose by keyboard, and lock while a timer runs', async () => {
    const catalogue = fakeCatalogue({
      clientsLoading: false,
      clientSelectionMode: true,
      clients: [
        { id: 10, name: 'Northwind', organization_id: 2, organization_name: 'Northwind Ltd' },
        { id: 11, name: 'Globex', organization_id: 3 },
      ],
    });
    const { controller } = mount({ catalogue });
    controller.finishStart();
    await flush();
    const client = screen.getByRole('button', { name: /Client/ });
    expect(client.textContent).toContain('Select a client...');
    expect(screen.getByRole('button', { name: /Project/ }).textContent).toContain('Select a client first...');

    fireEvent.keyDown(client, { key: 'ArrowDown' });
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['Northwind (Northwind Ltd)', 'Globex']);
    fireEvent.keyDown(client, { key: 'ArrowDown' });
    fireEvent.keyDown(client, { key: 'Enter' });
    expect(catalogue.selectClientMock).toHaveBeenCalledWith(11);
    expect(screen.queryByRole('listbox')).toBeNull();

    act(() => controller.set({ runningEntry: runningEntry(5, 3), selectedProjectId: 3, selectedProjectName: 'A very long project name that goes on' }));
    for (const name of [/Client/, /Project/, /Task/]) expect(screen.getByRole<HTMLButtonElement>('button', { name }).disabled).toBe(true);
    expect(screen.getByText('A very long project name ...')).toBeTruthy();
    expect(screen.getByText('Stop Timer')).toBeTruthy();
  });

  it.each([
    [{ clientSelectionMode: false, projects: [] }, 'No projects found.', 'Accept an invitation in the web app, then click Refresh .'],
    [{ clientSelectionMode: false, projects: [{ id: 8, name: 'Bookkeeping', organization_id: 4 }] }, null, null],
  ])('legacy mode empty state %#', async (state, title, hint) => {
    const { controller } = mount({ catalogue: fakeCatalogue({ clientsLoading: false, ...state }) });
    controller.finishStart();
    await flush();
    expect(screen.queryByRole('button', { name: /^Client/ })).toBeNull();
    if (title && hint) {
      expect(screen.getByText(title)).toBeTruthy();
      expect(screen.getByText(hint)).toBeTruthy();
      expect(screen.getByRole('button', { name: /Project/ }).textContent).toContain('No projects available');
    } else {
      expect(screen.queryByText('No projects found.')).toBeNull();
    }
  });
});

describe('notes persistence', () => {
  it('offline entry: the queue record gets the notes 1 s after the last keystroke; a server entry gets them on blur', async () => {
    const updateRuntimeState = vi.fn(() => Promise.resolve());
    const updateNotes = vi.fn(() => Promise.resolve());
    const update = vi.fn(() => Promise.resolve({}));
    const controller = fakeController({
      offlineEntry: { client_uid: 'uid-1', project_id: 3, task_id: null, started_at: '2025-03-04T10:00:00.000Z' } as TrackingState['offlineEntry'],
    });
    mount({ controller, notesDeps: { timerState: { updateRuntimeState }, queue: { updateNotes }, api: { update } } });
    controller.finishStart();
    await flush();
    const field = screen.getByLabelText('Notes (optional)');
    fireEvent.change(field, { target: { value: 'Dra' } });
    await act(async () => vi.advanceTimersByTimeAsync(600));
    fireEvent.change(field, { target: { value: 'Draft' } });
    await act(async () => vi.advanceTimersByTimeAsync(999));
    expect(updateNotes).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(updateNotes).toHaveBeenCalledTimes(1);
    expect(updateNotes).toHaveBeenCalledWith('uid-1', 'Draft');
    expect(updateRuntimeState).toHaveBeenCalledWith({ notes: 'Draft' });
    expect(update).not.toHaveBeenCalled();

    act(() => controller.set({ offlineEntry: null, runningEntry: runningEntry(42, 3) }));
    fireEvent.change(field, { target: { value: 'Final' } });
    fireEvent.blur(field);
    await flush();
    expect(update).toHaveBeenCalledWith(42, { notes: 'Final' });
    // The blur saved them: the pending auto-save is cancelled.
    await act(async () => vi.advanceTimersByTimeAsync(2000));
    expect(updateNotes).toHaveBeenCalledTimes(1);
  });

  it('no timer: typing writes nothing', async () => {
    const updateRuntimeState = vi.fn(() => Promise.resolve());
    const { controller } = mount({ notesDeps: { timerState: { updateRuntimeState } } });
    controller.finishStart();
    await flush();
    const field = screen.getByLabelText('Notes (optional)');
    fireEvent.change(field, { target: { value: 'x' } });
    fireEvent.blur(field);
    await act(async () => vi.advanceTimersByTimeAsync(2000));
    expect(updateRuntimeState).not.toHaveBeenCalled();
  });
});

describe('today summary', () => {
  it.each([
    // [server total, counted by the server, elapsed seconds, seconds since the fetch, shown]
    [600, false, 90, 0, 'Today: 11m 30s'],
    [3 * 3600 + 60, false, 0, 0, 'Today: 3h 1m'],
    // A running entry the server already counts is not added twice.
    [600, true, 300, 5, 'Today: 10m 5s'],
  ])('total %i (running counted: %s) + %i s elapsed', async (total, counted, elapsed, later, shown) => {
    const controller = fakeController();
    mount({ controller, fetchSummary: () => Promise.resolve(summaryOf(total, counted)) });
    controller.finishStart();
    await flush();
    const startedAt = new Date(Date.now() - elapsed * 1000).toISOString();
    if (elapsed > 0 || counted) act(() => controller.set({ runningEntry: { ...runningEntry(1, 2), started_at: startedAt }, elapsedSeconds: elapsed }));
    await act(async () => vi.advanceTimersByTimeAsync(later * 1000));
    act(() => controller.set({ elapsedSeconds: elapsed + later }));
    expect(screen.getByText(shown)).toBeTruthy();
  });

  it('the details dialog refreshes the summary and closes with Escape', async () => {
    const fetchSummary = vi.fn(() => Promise.resolve(summaryOf(120)));
    const { controller } = mount({ fetchSummary });
    controller.finishStart();
    await flush();
    const calls = fetchSummary.mock.calls.length;
    fireEvent.click(screen.getByTitle("View today's tracking summary and statistics"));
    await flush();
    expect(fetchSummary.mock.calls.length).toBe(calls + 1);
    const dialog = screen.getByRole('dialog', { name: "Today's Analytics" });
    expect(dialog.textContent).toContain('Route Optimiser');
    expect(dialog.textContent).toContain('20 keys · 10 clicks');
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('server failing: the local calculation; that failing too keeps the last summary', async () => {
    let online = true;
    const fetchServer = vi.fn(() => Promise.reject(new Error('Network down')));
    const calculateLocal = vi.fn(() => Promise.resolve(summaryOf(60)));
    const model = createTodaySummaryModel({ isOnline: () => online, fetchServer, calculateLocal });
    await model.refresh();
    expect(model.getState()?.summary.total_seconds).toBe(60);
    online = false;
    calculateLocal.mockImplementationOnce(() => Promise.reject(new Error('broken queue')));
    await model.refresh();
    expect(model.getState()?.summary.total_seconds).toBe(60);
    expect(fetchServer).toHaveBeenCalledTimes(1);
  });
});

describe('refresh', () => {
  it('reloads the catalogue and the timer part of the load', async () => {
    const catalogue = fakeCatalogue({ clientsLoading: false });
    const loadProjects = vi.fn(() => Promise.resolve());
    catalogue.loadProjects = loadProjects;
    const { controller } = mount({ catalogue });
    controller.finishStart();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await flush();
    expect(loadProjects).toHaveBeenCalledWith(true);
    expect(controller.refreshTimer).toHaveBeenCalledTimes(1);
  });
});

describe('sign-out', () => {
  it('stops the timer and forgets an awaited automatic resume, so nothing polls for it afterwards', async () => {
    const { executeBeforeLogout } = await import('../../foundation/logoutHandler');
    const done = () => Promise.resolve();
    const { controller } = mount({
      controller: fakeController({ shouldAutoResume: true }),
      logoutDeps: { timerState: { clear: done }, selectionStore: { clear: done }, clientCache: { clear: done }, contextStore: { clear: done }, clearActiveOrganization: () => undefined },
    });
    await executeBeforeLogout();
    expect(controller.stop).toHaveBeenCalledWith({ reason: 'app_close' });
    expect(controller.setAutoResume).toHaveBeenCalledWith({ shouldAutoResume: false, autoResumeContext: null });
  });
});

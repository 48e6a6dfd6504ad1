// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { emptyFullSyncResult, type FullSyncResult, type PendingCounts, type SyncState, type SyncStateListener } from '../../entries/sync/syncManager';
import type { QueuedTimeEntry } from '../../entries/queueStore';
import type { TimeEntry, TimerConflict } from '../../entries/timeEntriesApi';
import { SyncIndicator, type SyncIndicatorManager, type SyncNotice } from './SyncIndicator';

const counts = (over: Partial<PendingCounts> = {}): PendingCounts => ({
  screenshots: 0,
  camCaptures: 0,
  timeEntries: 0,
  timerConflicts: 0,
  pendingStops: 0,
  usageData: 0,
  authenticationBlocked: 0,
  dependencyBlocked: 0,
  permanentFailures: 0,
  failedStops: 0,
  failedEntries: 0,
  total: 0,
  ...over,
});

const stateOf = (over: Partial<SyncState> = {}, pending: Partial<PendingCounts> = {}): SyncState => ({
  status: 'synced',
  isOnline: true,
  isSyncing: false,
  lastSyncAt: null,
  lastError: null,
  ...over,
  pendingCounts: counts(pending),
});

function fakeManager(initial: SyncState) {
  let state = initial;
  const listeners = new Set<SyncStateListener>();
  const set = (next: SyncState) => {
    state = next;
    for (const l of listeners) l(state);
  };
  const manager = {
    getState: () => state,
    subscribe: vi.fn((listener: SyncStateListener) => {
      listeners.add(listener);
      listener(state);
      return () => listeners.delete(listener);
    }),
    refreshState: vi.fn(() => Promise.resolve(state)),
    forceSync: vi.fn((): Promise<FullSyncResult> => Promise.resolve(emptyFullSyncResult())),
    retryRecoverableFailures: vi.fn(() => Promise.resolve(0)),
    deleteTerminalFailures: vi.fn(() => Promise.resolve(0)),
  } satisfies SyncIndicatorManager;
  return { manager, set, listeners };
}

const conflict = (id: number, over: Partial<TimerConflict> = {}): TimerConflict => ({
  id,
  client_uid: `uid-${id}`,
  conflict_type: 'overlaps_existing_entry',
  client_started_at: `2026-01-0${id}T09:00:00.000Z`,
  ...over,
});

function fakeConflicts(list: TimerConflict[]) {
  return {
    listTimerConflicts: vi.fn(() => Promise.resolve(list)),
    resolveTimerConflict: vi.fn((...call: [number, string]) => Promise.resolve(call).then(() => undefined)),
  };
}

// Lets awaited promises inside click handlers settle.
const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const button = (name: string) => screen.queryByRole('button', { name });

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('SyncIndicator', () => {
  it.each([
    { status: 'synced', total: 0, text: 'Synced' },
    { status: 'syncing', total: 4, text: 'Syncing...' },
    { status: 'pending', total: 4, text: 'Sync pending (4)' },
    { status: 'offline', total: 2, text: 'Offline (2)' },
    { status: 'error', total: 1, text: 'Sync error (1)' },
  ] as const)('shows "$text" for $status with a $status dot', ({ status, total, text }) => {
    const { manager } = fakeManager(stateOf({ status, isSyncing: status === 'syncing' }, { total }));
    const { container } = render(<SyncIndicator manager={manager} conflicts={fakeConflicts([])} />);
    expect(container.querySelector('.sync-indicator__label')!.textContent).toBe(text);
    expect(container.querySelector(`.sync-indicator__dot--${status}`)).not.toBeNull();
    expect(screen.queryByRole('progressbar') !== null).toBe(status === 'syncing');
  });

  it('refreshes at mount and every 30 s, follows state changes, and lets go when unmounted', async () => {
    const { manager, set, listeners } = fakeManager(stateOf());
    const { unmount, container } = render(<SyncIndicator manager={manager} conflicts={fakeConflicts([])} />);
    expect(manager.refreshState).toHaveBeenCalledTimes(1);
    act(() => set(stateOf({ status: 'pending' }, { total: 2, timeEntries: 2 })));
    expect(container.querySelector('.sync-indicator__label')!.textContent).toBe('Sync pending (2)');
    expect(console.info).toHaveBeenCalledWith('[SyncUI] State update: status=pending, pending=2');
    await act(() => vi.advanceTimersByTimeAsync(30000));
    expect(manager.refreshState).toHaveBeenCalledTimes(2);
    unmount();
    expect(listeners.size).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(60000));
    expect(manager.refreshState).toHaveBeenCalledTimes(2);
  });

  it('offers "Sync Now" only with work pending while online, and disables it while syncing', () => {
    const { manager, set } = fakeManager(stateOf({ status: 'synced' }));
    render(<SyncIndicator manager={manager} conflicts={fakeConflicts([])} />);
    expect(button('Sync Now')).toBeNull();
    act(() => set(stateOf({ status: 'offline', isOnline: false }, { total: 3 })));
    expect(button('Sync Now')).toBeNull();
    act(() => set(stateOf({ status: 'pending' }, { total: 3 })));
    expect(button('Sync Now')!.title).toBe('Force sync all pending data now');
    act(() => set(stateOf({ status: 'syncing', isSyncing: true }, { total: 3 })));
    expect((button('Sync Now') as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    { result: { timeEntriesSynced: 2, pendingStopsSynced: 1, screenshotsSynced: 3, camCapturesSynced: 1 }, notice: 'Synced 7 items' },
    { result: {}, notice: 'All synced' },
    { result: { success: false, error: 'Offline - cannot sync' }, notice: 'Offline - cannot sync' },
    { result: { success: false, error: '1 item remain pending after sync' }, notice: '1 item remain pending after sync' },
    { result: { success: false }, notice: 'Sync failed' },
  ])('"Sync Now" shows "Sync started..." and then "$notice" for 5 s', async ({ result, notice }) => {
    const { manager } = fakeManager(stateOf({ status: 'pending' }, { total: 1 }));
    manager.forceSync.mockResolvedValue({ ...emptyFullSyncResult(), ...result });
    render(<SyncIndicator manager={manager} conflicts={fakeConflicts([])} />);
    fireEvent.click(button('Sync Now')!);
    expect(screen.getByRole('status').textContent).toBe('Sync started...');
    await settle();
    expect(manager.forceSync).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('status').textContent).toBe(notice);
    await act(() => vi.advanceTimersByTimeAsync(4999));
    expect(screen.getByRole('status').textContent).toBe(notice);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('"Sync Now" while a sync runs only logs', async () => {
    const { manager, set } = fakeManager(stateOf({ status: 'pending' }, { total: 1 }));
    render(<SyncIndicator manager={manager} conflicts={fakeConflicts([])} />);
    const syncNow = button('Sync Now')!;
    // The manager started a sync the view has not rendered yet.
    set(stateOf({ status: 'syncing', isSyncing: true }, { total: 1 }));
    fireEvent.click(syncNow);
    await settle();
    expect(manager.forceSync).not.toHaveBeenCalled();
    expect(console.info).toHaveBeenCalledWith('[SyncUI] Force sync ignored: already syncing or no state');
  });

  it('"Clear failed" needs a second click within 5 seconds', async () => {
    const { manager } = fakeManager(stateOf({ status: 'error' }, { permanentFailures: 2 }));
    manager.deleteTerminalFailures.mockResolvedValueOnce(1).mockResolvedValueOnce(2).mockResolvedValueOnce(0);
    render(<SyncIndicator manager={manager} conflicts={fakeConflicts([])} />);
    const clear = () => fireEvent.click(screen.getByTitle('Remove unrecoverable local media from the queue'));

    clear();
    expect(screen.getByRole('status').textContent).toBe(
      'Click Clear failed again within 5 seconds to remove unrecoverable local media',
    );
    expect(button('Confirm clear')).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(button('Clear failed')).not.toBeNull();
    expect(manager.deleteTerminalFailures).not.toHaveBeenCalled();

    for (const expected of ['Removed 1 unrecoverable local item', 'Removed 2 unrecoverable local items', 'No unrecoverable local items found']) {
      clear();
      await act(() => vi.advanceTimersByTimeAsync(4999));
      clear();
      await settle();
      expect(screen.getByRole('status').textContent).toBe(expected);
    }
    expect(manager.deleteTerminalFailures).toHaveBeenCalledTimes(3);

    manager.deleteTerminalFailures.mockRejectedValueOnce(new Error('disk'));
    clear();
    clear();
    await settle();
    expect(screen.getByRole('status').textContent).toBe('Failed to clear unrecoverable local items');
  });

  it('"Retry failed" and the recovery counts appear for blocked and failed media', async () => {
    const { manager } = fakeManager(
      stateOf({ status: 'error' }, { authenticationBlocked: 1, dependencyBlocked: 2, permanentFailures: 3, total: 3 }),
    );
    manager.retryRecoverableFailures.mockResolvedValueOnce(4).mockResolvedValueOnce(0);
    render(<SyncIndicator manager={manager} conflicts={fakeConflicts([])} />);
    expect(screen.getByTitle('Items requiring recovery').textContent).toBe('Auth 1 Waiting 2 Failed 3');
    fireEvent.click(button('Retry failed')!);
    await settle();
    expect(screen.getByRole('status').textContent).toBe('Queued 4 failed items for retry');
    fireEvent.click(button('Retry failed')!);
    await settle();
    expect(screen.getByRole('status').textContent).toBe('No retryable terminal failures found');
  });

  it('"Review timers" lists the conflicts and resolves them one at a time', async () => {
    vi.setSystemTime(new Date(2026, 0, 2, 12, 0));
    const { manager } = fakeManager(stateOf({ status: 'pending' }, { timerConflicts: 2, total: 2 }));
    const api = fakeConflicts([
      conflict(1, { client_started_at: new Date(2026, 0, 1, 9, 0).toISOString() }),
      conflict(2, { client_started_at: null }),
    ]);
    let finish: () => void = () => undefined;
    api.resolveTimerConflict.mockImplementationOnce(
      () => new Promise<undefined>((resolve) => (finish = () => resolve(undefined))),
    );
    render(<SyncIndicator manager={manager} conflicts={api} />);

    fireEvent.click(button('Review timers (2)')!);
    await settle();
    const rows = screen.getAllByRole('listitem');
    // No raw codes or ISO times: names, local times and what each choice keeps.
    const lines = (row: HTMLElement) => [...row.querySelectorAll('.sync-indicator__conflict-text > *')].map((n) => n.textContent);
    expect(rows.map(lines)).toEqual([
      [
        'Offline timer',
        'From Thu 1 Jan 09:00, end not known on this device',
        'Overlaps time already recorded on the server',
        'Accept trimmed keeps only the time no other entry covers',
      ],
      [
        'Offline timer',
        'Time not known on this device',
        'Overlaps time already recorded on the server',
        'Accept trimmed keeps only the time no other entry covers',
      ],
    ]);

    fireEvent.click(screen.getAllByRole('button', { name: 'Accept trimmed' })[0]!);
    fireEvent.click(screen.getAllByRole('button', { name: 'Discard' })[1]!);
    expect(api.resolveTimerConflict.mock.calls).toEqual([[1, 'accept_trimmed']]);
    await act(() => {
      finish();
      return vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByRole('status').textContent).toBe('Offline timer accepted without overlap');
    expect(screen.getAllByRole('listitem')).toHaveLength(1);
    expect(manager.refreshState).toHaveBeenCalledTimes(2);

    api.resolveTimerConflict.mockRejectedValueOnce(new Error('Timer conflict is already resolved.'));
    fireEvent.click(button('Discard')!);
    await settle();
    expect(screen.getByRole('status').textContent).toBe('Timer conflict is already resolved.');
    fireEvent.click(button('Discard')!);
    await settle();
    expect(api.resolveTimerConflict).toHaveBeenLastCalledWith(2, 'discard');
    expect(screen.getByRole('status').textContent).toBe('Offline timer discarded');
    expect(screen.getByText('No pending timer conflicts.')).not.toBeNull();
  });

  it('a conflict row names the project and task, the local times, the overlapped entry and what "Accept trimmed" keeps', async () => {
    const at = (h: number, m: number) => new Date(2026, 11, 13, h, m).toISOString();
    vi.setSystemTime(new Date(2026, 11, 13, 18, 0));
    const { manager } = fakeManager(stateOf({ status: 'pending' }, { timerConflicts: 1, total: 1 }));
    const api = {
      ...fakeConflicts([
        conflict(7, { client_uid: 'u-7', client_started_at: at(16, 0), client_ended_at: at(17, 30), conflicting_time_entry_id: 55 }),
      ]),
      getById: vi.fn((id: number) =>
        Promise.resolve({ id, started_at: at(15, 0), ended_at: at(16, 45), project: { name: 'Fleet Dashboard' } } as unknown as TimeEntry),
      ),
    };
    const localEntry = vi.fn((uid: string) =>
      Promise.resolve({ client_uid: uid, project_name: 'Route Optimiser', task_name: 'Testing', started_at: at(16, 0) } as QueuedTimeEntry),
    );
    render(<SyncIndicator manager={manager} conflicts={api} localEntry={localEntry} />);
    fireEvent.click(button('Review timers (1)')!);
    await settle();
    const row = screen.getByRole('listitem');
    expect([...row.querySelectorAll('.sync-indicator__conflict-text > *')].map((n) => n.textContent)).toEqual([
      'Route Optimiser / Testing',
      '16:00 – 17:30 (1h 30m)',
      'Overlaps "Fleet Dashboard" recorded 15:00 – 16:45',
      'Accept trimmed keeps 16:45 – 17:30 (45m)',
    ]);
    expect(localEntry).toHaveBeenCalledWith('u-7');
    expect(api.getById).toHaveBeenCalledWith(55);
  });

  it('"Retry failed" and the failed count include pending stops that keep failing, without "Clear failed"', async () => {
    const { manager } = fakeManager(stateOf({ status: 'error' }, { pendingStops: 2, failedStops: 2, total: 2 }));
    manager.retryRecoverableFailures.mockResolvedValueOnce(2);
    render(<SyncIndicator manager={manager} conflicts={fakeConflicts([])} />);
    expect(screen.getByTitle('Items requiring recovery').textContent).toBe('Failed 2');
    expect(button('Clear failed')).toBeNull();
    fireEvent.click(button('Retry failed')!);
    await settle();
    expect(manager.retryRecoverableFailures).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('status').textContent).toBe('Queued 2 failed items for retry');
  });

  it('"Review timers" reports a list that cannot be loaded', async () => {
    const { manager } = fakeManager(stateOf({ status: 'pending' }, { timerConflicts: 1, total: 1 }));
    const api = fakeConflicts([]);
    api.listTimerConflicts.mockRejectedValueOnce(new Error('down'));
    render(<SyncIndicator manager={manager} conflicts={api} />);
    fireEvent.click(button('Review timers (1)')!);
    await settle();
    expect(screen.getByRole('status').textContent).toBe('Could not load timer conflicts');
  });

  it('hands notices to the view when it shows them', async () => {
    const { manager } = fakeManager(stateOf({ status: 'pending' }, { total: 1 }));
    const notices: SyncNotice[] = [];
    render(<SyncIndicator manager={manager} conflicts={fakeConflicts([])} onNotice={(n) => notices.push(n)} />);
    fireEvent.click(button('Sync Now')!);
    await settle();
    expect(notices).toEqual([
      { message: 'Sync started...', kind: 'info' },
      { message: 'All synced', kind: 'success' },
    ]);
    expect(screen.queryByRole('status')).toBeNull();
  });
});

/* eslint-disable @typescript-eslint/require-await -- stand-ins for async modules */
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { QueuedTimeEntry } from '../../entries/queueStore';
import type { TimeEntry } from '../../entries/timeEntriesApi';
import type { TimerState } from '../../entries/timerStateStore';
import { createHarness, networkDown, serverEntry, settle, T0 } from '../testing/harness';
import { ownership, planRestore, readRestoreFacts, type RestoreFacts } from './timerRestore';

const STARTED = '2025-03-10T08:00:00.000Z';

function stored(fields: Partial<TimerState> = {}): TimerState {
  return {
    serverId: 41,
    clientUid: null,
    source: 'server',
    projectId: 11,
    projectName: 'Website',
    clientId: 3,
    clientName: 'Acme',
    taskId: 99,
    taskName: 'Design',
    notes: 'header work',
    startedAt: STARTED,
    savedAt: '2025-03-10T08:30:00.000Z',
    wasLoggedOut: false,
    mouse_count: 12,
    keyboard_count: 34,
    // Half a minute before the harness clock: worked on until the restart.
    lastActivityAt: '2025-03-10T08:59:30.000Z',
    ...fields,
  };
}

function queued(fields: Partial<QueuedTimeEntry> = {}): QueuedTimeEntry {
  return {
    client_uid: 'uid-q',
    project_id: 21,
    project_name: 'Mobile',
    task_id: null,
    client_id: 4,
    client_name: 'Globex',
    started_at: STARTED,
    source_timezone: 'UTC',
    stopped_at: null,
    notes: 'q notes',
    is_billable: false,
    source: 'desktop',
    device_id: 'device-A',
    status: 'queued',
    last_error: null,
    retry_count: 0,
    created_at: STARTED,
    updated_at: STARTED,
    ...fields,
  };
}

const running = (fields: Partial<TimeEntry> = {}) =>
  serverEntry(41, { started_at: STARTED, notes: 'server notes', task_id: 99, ...fields });

function facts(fields: Partial<RestoreFacts>): RestoreFacts {
  return { queued: null, stored: null, reachable: null, server: null, deviceId: 'device-A', userId: 5, ...fields };
}

const ok = (entry: TimeEntry | null) => ({ failed: false as const, entry });

describe('planRestore', () => {
  it.each([
    { name: 'nothing persisted', f: facts({}), kind: 'none', clear: false },
    { name: 'an offline-source state without its queue entry', f: facts({ stored: stored({ serverId: null, source: 'offline', clientUid: 'gone' }) }), kind: 'none', clear: false },
    { name: 'offline queue entry wins over a persisted server timer', f: facts({ queued: queued(), stored: stored(), reachable: true, server: ok(running()) }), kind: 'offline', clear: false },
    { name: 'backend unreachable: persisted server timer kept unconfirmed', f: facts({ stored: stored(), reachable: false }), kind: 'unconfirmed', clear: false },
    { name: 'running-entry request failed: kept unconfirmed', f: facts({ stored: stored(), reachable: true, server: { failed: true } }), kind: 'unconfirmed', clear: false },
    { name: 'server confirms the entry on this device', f: facts({ stored: stored(), reachable: true, server: ok(running()) }), kind: 'server', clear: false },
    { name: 'server says nothing runs: the state is cleared', f: facts({ stored: stored(), reachable: true, server: ok(null) }), kind: 'none', clear: true },
    { name: 'server runs it on another device', f: facts({ stored: stored(), reachable: true, server: ok(running({ device_id: 'device-B', running_on_this_device: false })) }), kind: 'none', clear: true },
  ])('$name → $kind', ({ f, kind, clear }) => {
    const { plan } = planRestore(f);
    expect(plan.kind).toBe(kind);
    if (plan.kind === 'none') expect(plan.clearStored).toBe(clear);
  });

  it('an offline entry keeps the longer notes and its own selection; counts only from a state that names it', () => {
    const longer = planRestore(facts({ queued: queued({ notes: 'q' }), stored: stored({ clientUid: 'uid-q', notes: 'longer notes' }) }));
    expect(longer.plan).toMatchObject({
      kind: 'offline',
      notes: 'longer notes',
      entry: { client_uid: 'uid-q', notes: 'longer notes' },
      selection: { clientId: 4, clientName: 'Globex', projectId: 21, projectName: 'Mobile', taskId: null },
      activity: { mouse: 12, keyboard: 34 },
    });
    const tie = planRestore(facts({ queued: queued({ notes: 'abc' }), stored: stored({ notes: 'xyz' }) }));
    expect(tie.plan).toMatchObject({ notes: 'abc', activity: { mouse: 0, keyboard: 0 } });
  });

  it('an unconfirmed timer is rebuilt from the persisted state, elapsed from its original start', () => {
    const { plan, toasts } = planRestore(facts({ stored: stored(), reachable: false }));
    expect(plan).toMatchObject({
      kind: 'unconfirmed',
      entry: { id: 41, user_id: 5, project_id: 11, task_id: 99, notes: 'header work', started_at: STARTED, is_running: true, source: 'desktop', created_at: STARTED, updated_at: '2025-03-10T08:30:00.000Z' },
      selection: { clientId: 3, projectId: 11, projectName: 'Website', taskId: 99, taskName: 'Design' },
      notes: 'header work',
      activity: { mouse: 12, keyboard: 34 },
    });
    expect(toasts.map((t) => t.text)).toEqual(['Recovering timer (offline)...']);
  });

  it('a confirmed timer takes the server entry, keeps the client and writes a server state', () => {
    const { plan, logs } = planRestore(facts({ stored: stored(), reachable: true, server: ok(running()) }));
    expect(plan).toMatchObject({
      kind: 'server',
      entry: { id: 41, started_at: STARTED },
      notes: 'server notes',
      selection: { clientId: 3, clientName: 'Acme', projectId: 11, projectName: 'Website', taskId: 99, taskName: 'Design' },
      save: { serverId: 41, clientUid: null, source: 'server', startedAt: STARTED, notes: 'server notes', clientId: 3 },
    });
    expect(logs).toContain('[TRACKER_STARTUP] Restoring running timer to UI');
  });

  it('a confirmed timer without server notes keeps the notes typed before the restart', () => {
    const { plan } = planRestore(facts({ stored: stored(), reachable: true, server: ok(running({ notes: null })) }));
    expect(plan).toMatchObject({ kind: 'server', notes: 'header work' });
  });

  it('another session\'s timer sets the other-device flag with its toast', () => {
    const { plan, toasts } = planRestore(
      facts({ stored: stored(), reachable: true, server: ok(running({ running_on_this_device: false, device_id: null })) }),
    );
    expect(plan).toEqual({ kind: 'none', clearStored: true, timerOnOtherDevice: true });
    expect(toasts.map((t) => t.text)).toEqual(['A timer was running in another session. Starting here will auto-close it.']);
  });
});

describe('ownership', () => {
  it.each([
    { name: 'flag true', entry: { running_on_this_device: true, device_id: 'device-B' }, device: 'device-A', owned: true },
    { name: 'same device id', entry: { running_on_this_device: undefined, device_id: 'device-A' }, device: 'device-A', owned: true },
    { name: 'other device id', entry: { running_on_this_device: undefined, device_id: 'device-B' }, device: 'device-A', owned: false },
    { name: 'flag false', entry: { running_on_this_device: false, device_id: null }, device: 'device-A', owned: false },
    { name: 'no device information', entry: { running_on_this_device: undefined, device_id: null }, device: 'device-A', owned: true },
    { name: 'own device id unreadable', entry: { running_on_this_device: undefined, device_id: 'device-B' }, device: null, owned: true },
  ])('$name → owned=$owned', ({ entry, device, owned }) => {
    expect(ownership(serverEntry(1, entry), device).owned).toBe(owned);
  });
});

describe('readRestoreFacts', () => {
  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  });
  afterEach(() => {
    vi.restoreAllMocks();
  });

  const reads = (fields: { queued?: QueuedTimeEntry | null; stored?: TimerState | null; reachable?: boolean; stops?: number; entries?: number }) => {
    let stops = fields.stops ?? 0;
    return {
      stored: fields.stored ?? null,
      reachable: fields.reachable ?? true,
      getRunningQueueEntry: vi.fn(async () => fields.queued ?? null),
      getRunning: vi.fn(async (): Promise<TimeEntry | null> => running()),
      getDeviceId: vi.fn(async () => 'device-A'),
      userId: () => undefined,
      getPendingStops: vi.fn(async () => Array.from({ length: stops }, () => ({ server_time_entry_id: 41, intended_ended_at: STARTED }))),
      getPendingEntryCount: vi.fn(async () => fields.entries ?? 0),
      drain: vi.fn(async () => {
        stops = 0;
      }),
    };
  };

  it.each([
    { name: 'backend reachable, nothing persisted', fields: {}, asks: true },
    { name: 'backend reachable, offline entry present', fields: { queued: queued() }, asks: true },
    { name: 'backend unreachable', fields: { stored: stored(), reachable: false }, asks: false },
  ])('asks the server whenever it can be reached: $name', async ({ fields, asks }) => {
    const deps = reads(fields);
    await readRestoreFacts(deps);
    expect(deps.getRunning.mock.calls.length > 0).toBe(asks);
  });

  it.each([
    { name: 'a pending stop', fields: { stops: 1 }, drains: true },
    { name: 'a stopped offline entry', fields: { entries: 2 }, drains: true },
    { name: 'nothing pending', fields: {}, drains: false },
    { name: 'offline', fields: { stops: 1, reachable: false }, drains: false },
  ])('drains before reading the running entry: $name', async ({ fields, drains }) => {
    const deps = reads(fields);
    const facts = await readRestoreFacts(deps);
    expect(deps.drain.mock.calls.length > 0).toBe(drains);
    if (drains) {
      expect(deps.drain.mock.invocationCallOrder[0]).toBeLessThan(deps.getRunning.mock.invocationCallOrder[0]!);
      // What the drain sent no longer guards the server's entry.
      expect(facts.pendingStops).toEqual([]);
    }
  });

  it('a failed running-entry request is reported as failed, not as "nothing runs"', async () => {
    const deps = reads({ stored: stored() });
    deps.getRunning.mockRejectedValueOnce(networkDown());
    await expect(readRestoreFacts(deps)).resolves.toMatchObject({ server: { failed: true }, userId: 0 });
  });
});

describe('controller start restores the timer', () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: T0 });
    for (const level of ['log', 'debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('online: the server entry on this device runs again, counting from its original start', async () => {
    const h = createHarness();
    const started = new Date(T0 - 90_000).toISOString();
    h.timerState = stored({ startedAt: started });
    h.api.getRunning.mockResolvedValue(running({ started_at: started }));
    await h.controller.start();
    const s = h.controller.getState();
    expect(s.runningEntry?.id).toBe(41);
    expect(s.isServerTimerPending).toBe(false);
    expect(s.elapsedSeconds).toBe(90);
    expect(h.timerStateSaves).toEqual([expect.objectContaining({ serverId: 41, startedAt: started, source: 'server' })]);
    await settle(2_000);
    expect(h.controller.getState().elapsedSeconds).toBe(92);
    h.controller.dispose();
  });

  it('offline: kept as an unconfirmed server timer; the stop queues a pending stop for it', async () => {
    const h = createHarness({ online: false });
    h.timerState = stored();
    await h.controller.start();
    const s = h.controller.getState();
    expect(s.runningEntry?.id).toBe(41);
    expect(s.isServerTimerPending).toBe(true);
    expect(s.selectedProjectId).toBe(11);
    expect(s.notes).toBe('header work');
    expect(s.activity).toEqual({ mouse: 12, keyboard: 34 });
    expect(h.api.getRunning).not.toHaveBeenCalled();
    await h.controller.handleStop();
    expect(h.pendingStops).toEqual([expect.objectContaining({ server_time_entry_id: 41 })]);
    h.controller.dispose();
  });

  it('a running offline queue entry is restored as the offline timer', async () => {
    const h = createHarness();
    h.queue.set('uid-q', queued());
    h.timerState = stored();
    await h.controller.start();
    const s = h.controller.getState();
    expect(s.offlineEntry?.client_uid).toBe('uid-q');
    expect(s.runningEntry).toBeNull();
    h.controller.dispose();
  });

  it('a state the server says is stopped is cleared and nothing runs', async () => {
    const h = createHarness();
    h.timerState = stored();
    h.api.getRunning.mockResolvedValue(null);
    await h.controller.start();
    expect(h.controller.getState().runningEntry).toBeNull();
    expect(h.timerState).toBeNull();
    h.controller.dispose();
  });

  it('a start made while the restore was reading is not overwritten', async () => {
    const h = createHarness();
    h.timerState = stored();
    let answer: (entry: TimeEntry | null) => void = () => undefined;
    h.api.getRunning.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    const restoring = h.controller.start();
    await settle();
    h.select(11);
    await h.controller.handleStart();
    const mine = h.controller.getState().runningEntry;
    answer(running());
    await restoring;
    expect(h.controller.getState().runningEntry).toBe(mine);
    h.controller.dispose();
  });
});

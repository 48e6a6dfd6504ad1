/* eslint-disable @typescript-eslint/require-await -- stand-ins for async modules */
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TimeEntry } from '../entries/timeEntriesApi';
import { defaultEffectivePreferences, type EffectivePreferences } from '../preferences/types';
import { createTrackingController, formatDuration, hasRunningTimer, isOfflineUi } from './controller';
import {
  createHarness,
  networkDown,
  serverEntry,
  serverError,
  settle,
  syncResult,
  T0,
  type Harness,
} from './testing/harness';

let logs: string[];

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  logs = [];
  for (const level of ['log', 'debug', 'info', 'warn', 'error'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      logs.push(args.map((a) => (typeof a === 'string' ? a : '')).join(' '));
    });
  }
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function capturesOff(): EffectivePreferences {
  const prefs = defaultEffectivePreferences();
  return { ...prefs, screenshot: { ...prefs.screenshot, enabled: false }, camCapture: { ...prefs.camCapture, enabled: false } };
}

const logged = (line: string) => logs.some((l) => l.includes(line));

async function startedOnline(h: Harness): Promise<TimeEntry> {
  h.select();
  await h.controller.handleStart();
  const entry = h.controller.getState().runningEntry;
  if (!entry) throw new Error('no running entry');
  return entry;
}

async function startedOffline(h: Harness) {
  void h.controller.start();
  h.setOnline(false);
  h.select();
  await h.controller.handleStart();
  const entry = h.controller.getState().offlineEntry;
  if (!entry) throw new Error('no offline entry');
  return entry;
}

describe('start', () => {
  it('online: creates the server entry, writes a server TimerState and leaves the busy flag clear', async () => {
    const h = createHarness();
    h.controller.setNotes('');
    const entry = await startedOnline(h);
    expect(h.api.start).toHaveBeenCalledWith({ project_id: 11, source_timezone: 'Europe/Madrid', started_at: new Date(T0).toISOString() });
    const s = h.controller.getState();
    expect(s.offlineEntry).toBeNull();
    expect(s.isActionBusy).toBe(false);
    expect(h.timerStateSaves).toEqual([
      expect.objectContaining({ serverId: entry.id, clientUid: null, source: 'server', projectId: 11, clientName: 'Acme', notes: '' }),
    ]);
    expect(h.queueService.enqueueStart).not.toHaveBeenCalled();
  });

  it('sends the task and the notes when they are given', async () => {
    const h = createHarness();
    h.select(11, 99);
    h.controller.setNotes('fix header');
    await h.controller.handleStart();
    expect(h.api.start).toHaveBeenCalledWith({
      project_id: 11,
      task_id: 99,
      notes: 'fix header',
      source_timezone: 'Europe/Madrid',
      started_at: new Date(T0).toISOString(),
    });
  });

  it.each([
    ['transport failure (status 0)', networkDown()],
    ['message mentions fetch', new Error('Failed to fetch')],
    ['message mentions timeout', serverError('Request timeout', 504)],
  ])('falls back to the offline queue on a network-like failure: %s', async (_name, failure) => {
    const h = createHarness();
    h.controller.attachView({ getClientOrganizationId: () => 42 });
    h.api.start.mockRejectedValueOnce(failure);
    await startedOnline(h).catch(() => undefined);
    const s = h.controller.getState();
    expect(s.runningEntry).toBeNull();
    expect(s.offlineEntry?.client_uid).toBe('uid-1');
    expect(h.queueService.enqueueStart).toHaveBeenCalledWith(
      expect.objectContaining({ project_id: 11, client_id: 3, organization_id: 42, is_billable: false }),
    );
    expect(h.timerStateSaves).toEqual([expect.objectContaining({ source: 'offline', serverId: null, clientUid: 'uid-1' })]);
    expect(logged('[TimeEntryStart] Network error, falling back to offline mode')).toBe(true);
  });

  it.each([
    ['server message', serverError('Project is archived', 422), 'Project is archived', 'Failed to start timer: Project is archived'],
    ['no message', serverError('', 500), 'Failed to start timer', 'Failed to start timer: Server error'],
  ])('a refused start is not queued offline: %s', async (_name, failure, line, toast) => {
    const h = createHarness();
    h.api.start.mockRejectedValueOnce(failure);
    h.select();
    await h.controller.handleStart();
    const s = h.controller.getState();
    expect(hasRunningTimer(s)).toBe(false);
    expect(s.errorLine).toBe(line);
    expect(h.toasts).toEqual([{ type: 'warning', text: toast, durationMs: 5000 }]);
    expect(h.queueService.enqueueStart).not.toHaveBeenCalled();
    expect(h.timerStateSaves).toEqual([]);
    expect(logged('[TimeEntryStart] Server rejected request - timer NOT started')).toBe(true);
  });

  it('409: syncs pending stops, force-stops, starts again; only the retried entry is persisted', async () => {
    const h = createHarness();
    h.api.start.mockRejectedValueOnce(serverError('A timer is already running', 409));
    const entry = await startedOnline(h);
    const [syncStops, forceStop, retry] = [
      h.pendingStopService.syncAll.mock.invocationCallOrder[0] ?? 0,
      h.api.forceStop.mock.invocationCallOrder[0] ?? 0,
      h.api.start.mock.invocationCallOrder[1] ?? 0,
    ];
    expect(syncStops).toBeGreaterThan(0);
    expect(syncStops).toBeLessThan(forceStop);
    expect(forceStop).toBeLessThan(retry);
    expect(h.api.start).toHaveBeenCalledTimes(2);
    expect(h.toasts).toEqual([{ type: 'success', text: 'Previous session closed & timer started', durationMs: 3000 }]);
    expect(h.timerStateSaves).toEqual([expect.objectContaining({ serverId: entry.id, source: 'server' })]);
    expect(h.controller.getState().timerOnOtherDevice).toBe(false);
  });

  it('409 whose resolution fails ends as a refused start with the server message', async () => {
    const h = createHarness();
    h.api.start.mockRejectedValueOnce(serverError('Timer running on another device', 409));
    h.api.forceStop.mockRejectedValueOnce(serverError('nope', 500));
    h.select();
    await h.controller.handleStart();
    expect(hasRunningTimer(h.controller.getState())).toBe(false);
    expect(h.controller.getState().errorLine).toBe('Timer running on another device');
    expect(logged('[TimeEntryStart] Failed to auto-resolve running timer conflict:')).toBe(true);
    expect(h.timerStateSaves).toEqual([]);
  });

  it('offline: queues the entry under the active organisation and awaits the TimerState', async () => {
    const h = createHarness({ online: false });
    const entry = await startedOffline(h);
    expect(h.api.start).not.toHaveBeenCalled();
    expect(h.queueService.enqueueStart).toHaveBeenCalledWith(expect.objectContaining({ organization_id: 7 }));
    expect(h.timerStateSaves).toEqual([expect.objectContaining({ source: 'offline', clientUid: entry.client_uid })]);
    expect(isOfflineUi(h.controller.getState())).toBe(true);
  });

  it('marked offline but reachable: goes to the server and asks the monitor to check again', async () => {
    const h = createHarness({ online: false });
    h.reachable.mockResolvedValueOnce(true);
    await startedOnline(h);
    expect(h.checkNow).toHaveBeenCalled();
    expect(logged('[TimerStart] Decision: actuallyOnline=true → using server mode')).toBe(true);
  });

  it.each([
    ['no project', (h: Harness) => h.controller.setSelection({ projectId: null }), 'Please select a project'],
    [
      'permission refused',
      (h: Harness) => {
        h.select();
        h.deps.permissions = { validateTimerStart: async () => ({ allowed: false }) };
      },
      null,
    ],
  ])('is blocked before any request: %s', async (_name, arrange, line) => {
    const h = createHarness();
    arrange(h);
    await h.controller.handleStart();
    expect(h.api.start).not.toHaveBeenCalled();
    expect(h.queueService.enqueueStart).not.toHaveBeenCalled();
    expect(h.controller.getState().errorLine).toBe(line);
    expect(h.controller.getState().isActionBusy).toBe(false);
  });

  it.each([
    { name: 'plan exhausted', cap: { remaining: 0, planKey: 'pro' }, prefs: null, canCapture: true, blocked: "You've used all your screenshots according to your plan. Please contact your admin." },
    { name: 'Enterprise plan with 0 left', cap: { remaining: 0, planKey: 'Enterprise' }, prefs: null, canCapture: true, blocked: null },
    { name: 'captures off for the project', cap: { remaining: 0, planKey: 'pro' }, prefs: capturesOff(), canCapture: false, blocked: null },
    { name: 'cap store refuses', cap: null, prefs: defaultEffectivePreferences(), canCapture: false, blocked: 'Screenshot limit reached. Please contact your admin.' },
  ])('screenshot allowance: $name', async ({ cap, prefs, canCapture, blocked }) => {
    const h = createHarness();
    h.deps.preferences = {
      localSettingsLoaded: () => true,
      getLocalSettings: () => ({}),
      setCurrentProject: async () => prefs,
      getEffectivePrefs: () => prefs,
      applyRuntimePreferences: () => undefined,
    };
    h.deps.screenshotCap = { canCapture: async () => ({ allowed: canCapture }) };
    h.controller.attachView({
      getCapInfo: () => (cap ? { cap: 100, used: 100, organizationName: 'Acme', ...cap } : null),
    });
    h.select();
    await h.controller.handleStart();
    if (blocked) {
      expect(h.api.start).not.toHaveBeenCalled();
      expect(h.toasts).toEqual([{ type: 'warning', text: blocked, durationMs: 8000 }]);
    } else {
      expect(h.controller.getState().runningEntry).not.toBeNull();
    }
  });

  it('fixes a missing organisation from the project and writes the tracking context', async () => {
    const h = createHarness();
    h.controller.attachView({ getProjectOrganizationId: () => 55 });
    await startedOnline(h);
    expect(h.organization).toBe(55);
    expect(h.contextWrites).toEqual([
      expect.objectContaining({ organizationId: 55, projectId: 11, clientId: 3, clientName: 'Acme' }),
    ]);
  });

  it('force-stops the other device first when a takeover is pending', async () => {
    const h = createHarness();
    h.api.getRunning.mockResolvedValueOnce(serverEntry(77, { device_id: 'device-B', running_on_this_device: false }));
    await h.controller.checkOwnership();
    expect(h.controller.getState().timerOnOtherDevice).toBe(true);
    await startedOnline(h);
    expect(h.api.forceStop.mock.invocationCallOrder[0] ?? Infinity).toBeLessThan(h.api.start.mock.invocationCallOrder[0] ?? 0);
    expect(h.controller.getState().timerOnOtherDevice).toBe(false);
  });

  it('closes open dropdowns and starts 100 ms later, once', async () => {
    const h = createHarness();
    let open = true;
    h.controller.attachView({ hasOpenDropdown: () => open, closeDropdowns: () => (open = false) });
    h.select();
    await h.controller.handleStart();
    expect(h.api.start).not.toHaveBeenCalled();
    await h.controller.handleStart(); // the user clicks again before the retry
    await settle(100);
    expect(h.api.start).toHaveBeenCalledTimes(1);
  });

  it('admits one start at a time', async () => {
    const h = createHarness();
    h.select();
    await Promise.all([h.controller.handleStart(), h.controller.handleStart()]);
    expect(h.api.start).toHaveBeenCalledTimes(1);
    expect(logged('[TimerStart] Action already in progress, skipping')).toBe(true);
  });
});

describe('manual stop', () => {
  it('B: online server entry is stopped with T, reason, notes and accumulated plus fresh counts', async () => {
    const h = createHarness();
    void h.controller.start();
    const entry = await startedOnline(h);
    h.controller.setNotes('done');
    await settle(10_000); // one periodic activity read: 3 + 5
    vi.setSystemTime(T0 + 3_600_000);
    await h.controller.handleStop();
    expect(h.api.stop).toHaveBeenCalledWith(entry.id, {
      ended_at: new Date(T0 + 3_600_000).toISOString(),
      reason: 'manual_stop',
      notes: 'done',
      mouse_count: 6,
      keyboard_count: 10,
    });
    const s = h.controller.getState();
    expect(s.runningEntry).toBeNull();
    expect(s.notes).toBe('');
    expect(s.activity).toEqual({ mouse: 0, keyboard: 0 });
    expect(h.timerState).toBeNull();
    expect(h.contextClears).toEqual(['stopped']);
    expect(h.pendingStops).toEqual([]);
    h.controller.dispose();
  });

  // Where the desktop lets us count only part of the input (Wayland), zeros measured nothing.
  it.each([
    { counting: 'available', reads: [0, 0, 0], sent: { mouse_count: 0, keyboard_count: 0 } },
    { counting: 'limited', reads: [0, 0, 0], sent: {} },
    { counting: 'unavailable', reads: [0, 0, 0], sent: {} },
    { counting: 'limited', reads: [0, 2, 0], sent: { mouse_count: 2, keyboard_count: 2 } },
    { counting: undefined, reads: [0, 0, 0], sent: { mouse_count: 0, keyboard_count: 0 } },
  ] as const)('B: counting $counting with reads $reads sends $sent', async ({ counting, reads, sent }) => {
    const h = createHarness();
    const queue = [...reads];
    h.activity.mockImplementation(async () => {
      const n = queue.shift() ?? 0;
      return { mouse: n, keyboard: n, ...(counting ? { counting } : {}) };
    });
    void h.controller.start();
    const entry = await startedOnline(h);
    await settle(10_000);
    await h.controller.handleStop();
    const [id, body] = (h.api.stop.mock.calls as unknown as [number, Record<string, unknown>][])[0] ?? [];
    expect(id).toBe(entry.id);
    if (!body) throw new Error('no stop sent');
    expect({ mouse_count: body.mouse_count, keyboard_count: body.keyboard_count }).toEqual({ mouse_count: undefined, keyboard_count: undefined, ...sent });
    h.controller.dispose();
  });

  it('B: a pending stop without measured counts carries none', async () => {
    const h = createHarness();
    h.activity.mockImplementation(async () => ({ mouse: 0, keyboard: 0, counting: 'limited' as const }));
    const entry = await startedOnline(h);
    h.api.stop.mockRejectedValueOnce(serverError('Server Error', 500));
    await h.controller.handleStop();
    expect(h.pendingStops).toEqual([expect.objectContaining({ server_time_entry_id: entry.id, mouse_count: null, keyboard_count: null })]);
  });

  it('B: a server failure becomes a pending stop with the same end and counts; the TimerState is cleared', async () => {
    const h = createHarness();
    const entry = await startedOnline(h);
    h.api.stop.mockRejectedValueOnce(serverError('Server Error', 500));
    await h.controller.handleStop();
    expect(h.pendingStops).toEqual([
      {
        server_time_entry_id: entry.id,
        intended_ended_at: new Date(T0).toISOString(),
        reason: 'manual_stop',
        organization_id: 7,
        notes: null,
        mouse_count: 3,
        keyboard_count: 5,
      },
    ]);
    expect(h.toasts.at(-1)).toEqual({ type: 'info', text: 'Timer stopped offline — will sync when online', durationMs: 3000 });
    expect(h.timerState).toBeNull();
    expect(h.controller.getState().runningEntry).toBeNull();
    expect(h.controller.getState().pendingTotal).toBe(1);
  });

  it('B-stale: 404 "time entry not found" resets local state and queues nothing', async () => {
    const h = createHarness();
    const entry = await startedOnline(h);
    h.api.stop.mockRejectedValueOnce(serverError('Time entry not found', 404));
    await h.controller.handleStop();
    expect(h.resetStaleTimer).toHaveBeenCalledWith(entry.id, 'stopTimer');
    expect(h.pendingStops).toEqual([]);
    expect(h.contextClears).toEqual(['stopped']);
    expect(h.toasts.at(-1)).toEqual({
      type: 'warning',
      text: 'Previous timer was from an old database. It has been reset.',
      durationMs: 5000,
    });
    expect(h.controller.getState().runningEntry).toBeNull();
  });

  it('C: server entry while offline becomes a pending stop; TimerState and context cleared', async () => {
    const h = createHarness();
    void h.controller.start();
    const entry = await startedOnline(h);
    h.setOnline(false);
    await h.controller.handleStop();
    expect(h.api.stop).not.toHaveBeenCalled();
    expect(h.pendingStops).toEqual([expect.objectContaining({ server_time_entry_id: entry.id, reason: 'manual_stop', mouse_count: 3 })]);
    expect(h.timerState).toBeNull();
    expect(h.contextClears).toEqual(['stopped']);
    expect(h.toasts.at(-1)?.text).toBe('Timer stopped offline — will sync when online');
    h.controller.dispose();
  });

  it('C: when even the pending stop cannot be queued, the stored timer is kept for recovery', async () => {
    const h = createHarness();
    void h.controller.start();
    await startedOnline(h);
    h.setOnline(false);
    h.pendingStopService.enqueueStop.mockRejectedValueOnce(new Error('disk full'));
    await h.controller.handleStop();
    expect(h.timerState).not.toBeNull();
    expect(h.controller.getState().errorLine).toBe('Failed to stop timer');
    expect(h.toasts).toEqual([]);
    h.controller.dispose();
  });

  it('A2: an offline entry is stopped in the queue; online, a sync run follows', async () => {
    const h = createHarness();
    void h.controller.start();
    const entry = await startedOffline(h);
    h.setOnline(true);
    await settle();
    h.sync.forceSync.mockClear();
    vi.setSystemTime(T0 + 60_000);
    await h.controller.handleStop();
    await settle();
    expect(h.queueService.stopEntry).toHaveBeenCalledWith(entry.client_uid, '', { mouse: 3, keyboard: 5 }, new Date(T0 + 60_000).toISOString(), 'manual_stop');
    expect(h.api.stop).not.toHaveBeenCalled();
    expect(h.pendingStops).toEqual([]);
    expect(h.sync.forceSync).toHaveBeenCalled();
    expect(h.controller.getState().offlineEntry).toBeNull();
    expect(h.timerState).toBeNull();
    h.controller.dispose();
  });

  it('A2 offline: no sync run is started', async () => {
    const h = createHarness();
    await startedOffline(h);
    await h.controller.handleStop();
    await settle();
    expect(h.sync.forceSync).not.toHaveBeenCalled();
    expect([...h.queue.values()][0]?.stopped_at).not.toBeNull();
  });

  it('A1: a promoted entry is stopped once on the server and marked synced with stopped_at = T', async () => {
    const h = createHarness();
    const entry = await startedOffline(h);
    h.queue.set(entry.client_uid, { ...h.queue.get(entry.client_uid)!, server_id: 901, status: 'synced' });
    h.setOnline(true);
    vi.setSystemTime(T0 + 5_000);
    await h.controller.handleStop();
    expect(h.api.stop).toHaveBeenCalledTimes(1);
    expect(h.api.stop).toHaveBeenCalledWith(901, expect.objectContaining({ reason: 'manual_stop' }));
    expect(h.queue.get(entry.client_uid)).toMatchObject({ status: 'synced', stopped_at: new Date(T0 + 5_000).toISOString() });
    expect(h.pendingStops).toEqual([]);
  });

  it.each([
    { name: 'online (B)', online: true },
    { name: 'offline (C)', online: false },
  ])('a promoted entry the timer switched to is closed in the queue too: $name', async ({ online }) => {
    const h = createHarness();
    const entry = await startedOffline(h);
    h.queue.set(entry.client_uid, { ...h.queue.get(entry.client_uid)!, server_id: 901 });
    h.api.getRunning.mockResolvedValue(serverEntry(901, { client_uid: entry.client_uid, started_at: entry.started_at }));
    h.sync.forceSync.mockResolvedValueOnce(
      syncResult({ promotedEntry: { clientUid: entry.client_uid, serverId: 901, isRunning: true } }),
    );
    h.setOnline(true);
    await settle();
    expect(h.controller.getState().runningEntry?.id).toBe(901);
    h.setOnline(online);
    vi.setSystemTime(T0 + 7_000);
    await h.controller.handleStop();
    expect(h.api.stop).toHaveBeenCalledTimes(online ? 1 : 0);
    expect(h.pendingStops).toHaveLength(online ? 0 : 1);
    expect(h.queue.get(entry.client_uid)).toMatchObject({ status: 'synced', stopped_at: new Date(T0 + 7_000).toISOString() });
    h.controller.dispose();
  });

  it('A1: a failed server stop stops the queue entry and queues a pending stop for its server id', async () => {
    const h = createHarness();
    const entry = await startedOffline(h);
    h.queue.set(entry.client_uid, { ...h.queue.get(entry.client_uid)!, server_id: 901 });
    h.setOnline(true);
    h.api.stop.mockRejectedValueOnce(networkDown());
    await h.controller.handleStop();
    expect(h.queueService.stopEntry).toHaveBeenCalledTimes(1);
    expect(h.pendingStops).toEqual([expect.objectContaining({ server_time_entry_id: 901, reason: 'manual_stop' })]);
  });

  it.each([
    { name: 'TimerState knows the server id', serverId: 902, stops: 1 },
    { name: 'orphaned offline state', serverId: null, stops: 0 },
  ])('A3: queue entry missing — $name', async ({ serverId, stops }) => {
    const h = createHarness();
    const entry = await startedOffline(h);
    h.queue.delete(entry.client_uid);
    h.timerState = { ...h.timerState!, serverId };
    h.setOnline(true);
    const done = h.controller.handleStop();
    await settle(100);
    await done;
    expect(h.api.stop).toHaveBeenCalledTimes(stops);
    expect(logged(`[ManualStop] Queue entry missing for client_uid=${entry.client_uid}`)).toBe(true);
    expect(h.controller.getState().offlineEntry).toBeNull();
    expect(h.timerState).toBeNull();
  });

  it('a failed final activity read sends the accumulated counts and keeps them', async () => {
    const h = createHarness();
    void h.controller.start();
    const entry = await startedOnline(h);
    await settle(10_000);
    h.activity.mockRejectedValueOnce(new Error('unknown command'));
    await h.controller.handleStop();
    expect(h.api.stop).toHaveBeenCalledWith(entry.id, expect.objectContaining({ mouse_count: 3, keyboard_count: 5 }));
    h.controller.dispose();
  });

  it('a rapid second click does not wait for the first; it clears both locks and proceeds after 100 ms', async () => {
    const h = createHarness();
    const entry = await startedOnline(h);
    let release: (value: TimeEntry) => void = () => undefined;
    h.api.stop.mockImplementationOnce(() => new Promise<TimeEntry>((resolve) => (release = resolve)));
    const first = h.controller.handleStop();
    await settle();
    expect(h.controller.getState()).toMatchObject({ stopLock: true, isActionBusy: true });
    const second = h.controller.handleStop();
    await settle(100);
    await second;
    expect(logged('[ManualStop] Stop already in progress, forcing reset (rapid click detected)')).toBe(true);
    expect(h.api.stop).toHaveBeenCalledTimes(2);
    expect(h.controller.getState()).toMatchObject({ runningEntry: null, stopLock: false, isActionBusy: false });
    release(serverEntry(entry.id));
    await first;
    expect(h.controller.getState().runningEntry).toBeNull();
  });

  it('the watchdog releases a stop stuck for 30 s', async () => {
    const h = createHarness();
    await startedOnline(h);
    h.api.stop.mockImplementationOnce(() => new Promise<TimeEntry>(() => undefined));
    void h.controller.handleStop();
    await settle(29_999);
    expect(h.controller.getState().stopLock).toBe(true);
    await settle(1);
    expect(h.controller.getState()).toMatchObject({ stopLock: false, isActionBusy: false });
    expect(logged('[ManualStop] Force resetting stuck stop lock after timeout')).toBe(true);
  });

  it('with nothing running it does nothing', async () => {
    const h = createHarness();
    await h.controller.handleStop();
    expect(h.api.stop).not.toHaveBeenCalled();
    expect(logged('[ManualStop] No timer running, nothing to stop')).toBe(true);
  });
});

describe('stop with grace', () => {
  it.each([
    ['Time entry is not running', true],
    ['Entry already stopped', true],
    ['Server Error', false],
  ])('%s → treated as done: %s', async (message, done) => {
    const h = createHarness();
    h.api.stop.mockRejectedValueOnce(serverError(message, 422));
    const body = { ended_at: '2025-03-10T10:00:00.000Z', reason: 'auto_lock', mouse_count: 1, keyboard_count: 2 };
    const outcome = h.controller.stopWithGrace(12, body);
    if (done) await expect(outcome).resolves.toMatchObject({ id: 12, ended_at: body.ended_at, mouse_count: 1 });
    else await expect(outcome).rejects.toThrow('Server Error');
  });
});

describe('ownership check', () => {
  it.each([
    {
      name: 'server has no running entry → stopped remotely',
      server: null,
      expected: { runningEntry: null, timerOnOtherDevice: false },
      toast: { type: 'info', text: 'Timer was stopped remotely.' },
    },
    {
      name: 'server runs another entry → taken over',
      server: serverEntry(999),
      expected: { runningEntry: null, timerOnOtherDevice: true },
      toast: { type: 'warning', text: 'Timer was started on another device. Local tracking stopped.' },
    },
    {
      name: 'same entry on another device → taken over',
      server: 'same-other-device',
      expected: { runningEntry: null, timerOnOtherDevice: true },
      toast: { type: 'warning', text: 'Timer was started on another device. Local tracking stopped.' },
    },
    { name: 'same entry on this device → nothing changes', server: 'same', expected: { timerOnOtherDevice: false }, toast: null },
  ])('$name', async ({ server, expected, toast }) => {
    const h = createHarness();
    const entry = await startedOnline(h);
    const answer: TimeEntry | null =
      server === 'same'
        ? entry
        : server === 'same-other-device'
          ? { ...entry, device_id: 'device-B' }
          : typeof server === 'string'
            ? null
            : server;
    h.api.getRunning.mockResolvedValueOnce(answer);
    await h.controller.checkOwnership();
    expect(h.controller.getState()).toMatchObject(expected);
    if (toast) {
      expect(h.toasts.at(-1)).toMatchObject(toast);
      expect(h.timerState).toBeNull();
    } else {
      expect(h.controller.getState().runningEntry).toBe(entry);
    }
    expect(h.api.stop).not.toHaveBeenCalled();
  });

  it('while stopped, follows another device\'s timer with the takeover flag', async () => {
    const h = createHarness();
    h.api.getRunning.mockResolvedValueOnce(serverEntry(5, { running_on_this_device: false }));
    await h.controller.checkOwnership();
    expect(h.controller.getState().timerOnOtherDevice).toBe(true);
    await h.controller.checkOwnership();
    expect(h.controller.getState().timerOnOtherDevice).toBe(false);
    expect(h.toasts).toEqual([]);
  });

  it('a failed request changes nothing', async () => {
    const h = createHarness();
    const entry = await startedOnline(h);
    h.api.getRunning.mockRejectedValueOnce(networkDown());
    await h.controller.checkOwnership();
    expect(h.controller.getState().runningEntry).toBe(entry);
    expect(logged('[TimerOwnershipCheck] Network check failed (server unreachable):')).toBe(true);
  });

  it('an answer that predates a start made meanwhile does not stop the new timer', async () => {
    const h = createHarness();
    let answer: (value: TimeEntry | null) => void = () => undefined;
    h.api.getRunning.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    const check = h.controller.checkOwnership();
    await startedOnline(h);
    answer(null);
    await check;
    expect(h.controller.getState().runningEntry).not.toBeNull();
    expect(h.toasts).toEqual([]);
  });

  it('runs every 4 s while online and idle, not while offline', async () => {
    const h = createHarness();
    // The start-up load asks once for the timer left from the last run.
    await h.controller.start();
    const atStart = h.api.getRunning.mock.calls.length;
    await settle(4_000);
    expect(h.api.getRunning).toHaveBeenCalledTimes(atStart + 1);
    h.setOnline(false);
    await settle(8_000);
    expect(h.api.getRunning).toHaveBeenCalledTimes(atStart + 1);
    h.controller.dispose();
  });
});

describe('sync run', () => {
  it('with nothing pending returns true at once and shows nothing', async () => {
    const h = createHarness();
    h.sync.refreshState.mockResolvedValueOnce({ pendingCounts: { total: 0 } });
    await expect(h.controller.runSync({ silent: false })).resolves.toBe(true);
    expect(h.sync.forceSync).not.toHaveBeenCalled();
    expect(h.controller.getState().syncMessage).toBeNull();
  });

  it('a running offline entry counts as work even when the engine reports nothing pending', async () => {
    const h = createHarness();
    await startedOffline(h);
    h.sync.refreshState.mockResolvedValue({ pendingCounts: { total: 0 } });
    await h.controller.runSync({ silent: true });
    expect(h.sync.forceSync).toHaveBeenCalledTimes(1);
  });

  it.each([
    { silent: false, result: syncResult({ pendingStopsSynced: 1, timeEntriesSynced: 2 }), message: { type: 'success', text: 'Synced 3 items' }, ok: true },
    { silent: false, result: syncResult(), message: { type: 'success', text: 'All synced' }, ok: true },
    { silent: false, result: syncResult({ success: false, error: 'Batch failed' }), message: { type: 'error', text: 'Batch failed' }, ok: false },
    { silent: false, result: syncResult({ success: false }), message: { type: 'error', text: 'Sync failed' }, ok: false },
    { silent: true, result: syncResult({ success: false, error: 'Batch failed' }), message: null, ok: false },
  ])('silent=$silent, result → $message.text', async ({ silent, result, message, ok }) => {
    const h = createHarness();
    h.sync.forceSync.mockResolvedValueOnce(result);
    await expect(h.controller.runSync({ silent })).resolves.toBe(ok);
    expect(h.controller.getState().syncMessage).toEqual(message);
    expect(h.controller.getState().syncTick).toBe(1);
    if (message?.type === 'success') {
      await settle(3_000);
      expect(h.controller.getState().syncMessage).toBeNull();
    }
  });

  it('a conflict on the running offline entry stops it and is shown even when silent', async () => {
    const h = createHarness();
    const entry = await startedOffline(h);
    h.sync.forceSync.mockResolvedValueOnce(syncResult({ success: false, timerConflictClientUid: entry.client_uid }));
    await h.controller.runSync({ silent: true });
    expect(hasRunningTimer(h.controller.getState())).toBe(false);
    expect(h.controller.getState().syncMessage).toEqual({ type: 'error', text: 'Offline timer conflict requires review.' });
  });

  it('promotion of the running offline entry switches to the server entry and keeps counting', async () => {
    const h = createHarness();
    void h.controller.start();
    const entry = await startedOffline(h);
    await settle(65_000);
    expect(formatDuration(h.controller.getState().elapsedSeconds)).toBe('00:01:05');
    const promoted = serverEntry(901, { started_at: entry.started_at, client_uid: entry.client_uid });
    h.api.getRunning.mockResolvedValue(promoted);
    h.sync.forceSync.mockResolvedValueOnce(
      syncResult({ runningEntriesPromoted: 1, promotedEntry: { clientUid: entry.client_uid, serverId: 901, isRunning: true } }),
    );
    h.setOnline(true);
    await settle();
    const s = h.controller.getState();
    expect(s.runningEntry?.id).toBe(901);
    expect(s.offlineEntry).toBeNull();
    expect(s.elapsedSeconds).toBe(65);
    expect(h.sounds).toEqual(['start']);
    await h.controller.handleStop();
    expect(h.api.stop).toHaveBeenCalledWith(901, expect.objectContaining({ reason: 'manual_stop' }));
    h.controller.dispose();
  });

  it('a promoted entry that no longer runs clears the offline entry', async () => {
    const h = createHarness();
    const entry = await startedOffline(h);
    h.sync.forceSync.mockResolvedValueOnce(
      syncResult({ promotedEntry: { clientUid: entry.client_uid, serverId: 902, isRunning: false } }),
    );
    await h.controller.runSync({ silent: true });
    expect(hasRunningTimer(h.controller.getState())).toBe(false);
  });

  it('coming back online syncs; stopped offline entries trigger at most one run per 15 s', async () => {
    const h = createHarness();
    void h.controller.start();
    await startedOffline(h);
    await h.controller.handleStop();
    h.setOnline(true);
    await settle();
    expect(logged('[AutoSync] Backend reachable again; syncing queued work')).toBe(true);
    expect(logged('[AutoSync] Found 1 offline entries, triggering auto-sync')).toBe(true);
    const runs = h.sync.forceSync.mock.calls.length;
    await settle(1_000);
    expect(h.sync.forceSync.mock.calls.length).toBe(runs + 1);
    await settle(5_000);
    expect(h.sync.forceSync.mock.calls.length).toBe(runs + 1);
    h.controller.dispose();
  });

  it('an offline fallback the monitor never saw still reaches the server at its next report', async () => {
    const h = createHarness();
    void h.controller.start();
    h.api.start.mockRejectedValueOnce(networkDown());
    h.select();
    await h.controller.handleStart();
    const entry = h.controller.getState().offlineEntry;
    expect(entry).not.toBeNull();
    expect(h.checkNow).toHaveBeenCalled();
    // The backend is back before the monitor ever reported it gone: no offline→online edge.
    const promoted = serverEntry(903, { started_at: entry!.started_at, client_uid: entry!.client_uid });
    h.api.getRunning.mockResolvedValue(promoted);
    h.sync.forceSync.mockResolvedValue(
      syncResult({ runningEntriesPromoted: 1, promotedEntry: { clientUid: entry!.client_uid, serverId: 903, isRunning: true } }),
    );
    h.report();
    await settle(1_000);
    expect(h.sync.forceSync).toHaveBeenCalledTimes(1);
    expect(h.controller.getState().runningEntry?.id).toBe(903);
    expect(h.controller.getState().offlineEntry).toBeNull();
    h.controller.dispose();
  });

  it('a run that left the offline timer unpromoted is retried at a later report, at most once per 15 s', async () => {
    const h = createHarness();
    void h.controller.start();
    const entry = await startedOffline(h);
    // The engine was busy with another run: success, but nothing promoted.
    h.setOnline(true);
    await settle(1_000);
    const runs = h.sync.forceSync.mock.calls.length;
    expect(runs).toBeGreaterThan(0);
    expect(h.controller.getState().offlineEntry).not.toBeNull();
    h.report();
    await settle(1_000);
    expect(h.sync.forceSync.mock.calls.length).toBe(runs);
    await settle(14_000);
    h.sync.forceSync.mockResolvedValue(
      syncResult({ runningEntriesPromoted: 1, promotedEntry: { clientUid: entry.client_uid, serverId: 904, isRunning: true } }),
    );
    h.api.getRunning.mockResolvedValue(serverEntry(904, { started_at: entry.started_at, client_uid: entry.client_uid }));
    h.report();
    await settle(1_000);
    expect(h.sync.forceSync.mock.calls.length).toBe(runs + 1);
    expect(logged('[AutoSync] Offline timer waits for its server entry, triggering auto-sync')).toBe(true);
    expect(h.controller.getState().runningEntry?.id).toBe(904);
    h.report();
    await settle(20_000);
    expect(h.sync.forceSync.mock.calls.length).toBe(runs + 1);
    h.controller.dispose();
  });

  it('recomputes the pending total from entries, stops and screenshots', async () => {
    const h = createHarness();
    h.deps.services = undefined;
    h.pendingStops.push({ server_time_entry_id: 1, intended_ended_at: 'x', reason: 'manual_stop', organization_id: 7 });
    await expect(h.controller.refreshPendingTotal()).resolves.toEqual({ timeEntries: 0, pendingStops: 1, screenshots: 0, total: 1 });
    expect(h.controller.getState().pendingTotal).toBe(1);
    expect(logged('[PendingTotals] timeEntries=0 stops=1 screenshots=0 total=1')).toBe(true);
  });
});

describe('services that follow the timer', () => {
  it('running flag and sounds follow the active timer; no sound on mount', async () => {
    const h = createHarness();
    void h.controller.start();
    expect(h.flags).toEqual(['stopped']);
    await startedOnline(h);
    await h.controller.handleStop();
    expect(h.flags).toEqual(['stopped', 'running', 'stopped']);
    expect(h.sounds).toEqual(['start', 'stop']);
    h.controller.dispose();
  });

  it('the tray starts only with a project and no timer, and stops only a running timer', async () => {
    const h = createHarness();
    void h.controller.start();
    h.tray('tray-start-timer');
    await settle();
    expect(h.api.start).not.toHaveBeenCalled();
    h.select();
    h.tray('tray-start-timer');
    await settle();
    h.tray('tray-start-timer');
    await settle();
    expect(h.api.start).toHaveBeenCalledTimes(1);
    h.tray('tray-stop-timer');
    await settle();
    expect(h.api.stop).toHaveBeenCalledTimes(1);
    h.controller.dispose();
    h.tray('tray-start-timer');
    await settle();
    expect(h.api.start).toHaveBeenCalledTimes(1);
  });

  it('the display tick shows hours beyond 99', async () => {
    const h = createHarness();
    void h.controller.start();
    h.select();
    h.api.start.mockResolvedValueOnce(serverEntry(1, { started_at: new Date(T0 - 100 * 3_600_000).toISOString() }));
    await h.controller.handleStart();
    expect(formatDuration(h.controller.getState().elapsedSeconds)).toBe('100:00:00');
    await settle(1_000);
    expect(formatDuration(h.controller.getState().elapsedSeconds)).toBe('100:00:01');
    h.controller.dispose();
  });

  it('screenshot, webcam, usage and idle services start for the entry and stop with it', async () => {
    const h = createHarness();
    const calls: string[] = [];
    const rec = (name: string) => (...args: unknown[]) => void calls.push(`${name}(${args.join(',')})`);
    h.deps.services = {
      screenshot: { start: rec('shot.start'), startOffline: rec('shot.startOffline'), stop: rec('shot.stop'), getQueuedCount: async () => 0 },
      camCapture: { start: rec('cam.start'), startOffline: rec('cam.startOffline'), stop: rec('cam.stop'), captureAndProcess: async () => null },
      usage: { start: rec('usage.start'), startOffline: rec('usage.startOffline'), stop: rec('usage.stop'), isTrackingWith: () => false },
    };
    // services are read when the controller is built
    const controller = createTrackingController(h.deps);
    void controller.start();
    controller.setSelection({ projectId: 11, projectName: 'Website' });
    calls.length = 0;
    await controller.handleStart();
    const id = controller.getState().runningEntry?.id;
    expect(calls).toEqual(['shot.stop()', `shot.start(${id})`, `cam.start(${id},11)`, `usage.start(${id})`]);
    calls.length = 0;
    await controller.handleStop();
    expect(calls).toContain('shot.stop()');
    expect(calls).toContain('cam.stop()');
    expect(calls).toContain('usage.stop()');
    controller.dispose();
  });
});

describe('formatDuration', () => {
  it.each([
    [0, '00:00:00'],
    [59, '00:00:59'],
    [3_661, '01:01:01'],
    [359_999, '99:59:59'],
    [360_000, '100:00:00'],
    [-5, '00:00:00'],
  ])('%i s → %s', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

describe('screenshot consent on a Linux desktop', () => {
  const report = (screenshot_consent: 'not_needed' | 'not_asked' | 'refused', screenshot_mechanism = 'xdg-desktop-portal Screenshot') => ({
    is_snap: false,
    all_granted: true,
    session_type: 'wayland',
    missing_plugs: [],
    camera_accessible: true,
    camera_reason: null,
    input_status: 'limited',
    input_available: true,
    input_message: 'limited',
    screenshot_consent,
    screenshot_mechanism,
    screenshot_message: 'words',
  });

  it.each([
    ['not_asked', true, 'info', 1],
    ['refused', true, 'warning', 1],
    ['not_needed', true, null, 0],
    ['not_asked', false, null, 0],
  ] as const)('%s with screenshots %s: toast %s, the dialog opened %i time(s), the timer starts', async (consent, enabled, toast, opened) => {
    const h = createHarness();
    const prefs = defaultEffectivePreferences();
    let dialogs = 0;
    h.deps.linux = { isLinux: () => true, check: async () => report(consent), limitedTrackingChosen: () => false };
    h.deps.preferences = {
      localSettingsLoaded: () => false,
      getLocalSettings: () => null,
      setCurrentProject: async () => null,
      getEffectivePrefs: () => ({ ...prefs, screenshot: { ...prefs.screenshot, enabled } }),
      applyRuntimePreferences: () => undefined,
    };
    h.controller.attachView({ openLinuxPermissionsDialog: () => (dialogs += 1) });
    await startedOnline(h);
    expect(dialogs).toBe(opened);
    expect(h.toasts.filter((t) => t.text.includes('screenshots')).map((t) => t.type)).toEqual(toast ? [toast] : []);
    // Explained once: a second start in the same run does not ask again.
    await h.controller.handleStop();
    await settle();
    h.select();
    await h.controller.handleStart();
    expect(dialogs).toBe(opened);
  });

  it.each([
    ['not_asked', 'xdg-desktop-portal Screenshot', 'choose Allow'],
    ['not_asked', 'ScreenCast portal', 'which screens to share for screenshots: choose them and Share'],
    ['refused', 'ScreenCast portal', 'Screen sharing was refused'],
  ] as const)('%s through %s: the toast speaks of the question that desktop asks', async (consent, mechanism, words) => {
    const h = createHarness();
    h.deps.linux = { isLinux: () => true, check: async () => report(consent, mechanism), limitedTrackingChosen: () => false };
    h.controller.attachView({ openLinuxPermissionsDialog: () => undefined });
    await startedOnline(h);
    expect(h.toasts.filter((t) => t.text.includes('screenshots')).map((t) => t.text).join()).toContain(words);
  });
});

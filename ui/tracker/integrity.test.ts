/* eslint-disable @typescript-eslint/require-await -- stand-ins for async modules */
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { QueuedTimeEntry } from '../entries/queueStore';
import type { TimeEntry } from '../entries/timeEntriesApi';
import { defaultEffectivePreferences, type EffectivePreferences } from '../preferences/types';
import { createTrackingController, hasRunningTimer } from './controller';
import { createHarness, networkDown, serverEntry, serverError, settle, syncResult, T0, type Harness } from './testing/harness';
import { followInputs, planFollow } from './serviceFollower';
import { initialTrackingState } from './state';

// Time integrity: every way an entry ends, start-up after a crash, and a start or stop whose
// answer went missing must leave the server with the time the user meant.

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  for (const level of ['log', 'debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const iso = (ms: number) => new Date(ms).toISOString();

// An offline timer the sync promoted: the queue twin carries the server id.
async function promotedTimer(h: Harness): Promise<{ uid: string; serverId: number }> {
  void h.controller.start();
  await settle();
  h.setOnline(false);
  h.select();
  await h.controller.handleStart();
  const offline = h.controller.getState().offlineEntry!;
  const serverId = 901;
  h.serverRunning = serverEntry(serverId, { started_at: offline.started_at, client_uid: offline.client_uid });
  h.queue.set(offline.client_uid, { ...h.queue.get(offline.client_uid)!, server_id: serverId });
  h.sync.forceSync.mockResolvedValueOnce(
    syncResult({ runningEntriesPromoted: 1, promotedEntry: { clientUid: offline.client_uid, serverId, isRunning: true } }),
  );
  h.setOnline(true);
  await settle();
  expect(h.controller.getState().runningEntry?.id).toBe(serverId);
  return { uid: offline.client_uid, serverId };
}

describe('start-up', () => {
  it('items left "syncing" go back to their queues before the first sync run, and the context before the timer', async () => {
    const h = createHarness();
    h.queue.set('left', {
      ...(await h.queueService.enqueueStart({ project_id: 11 })),
      client_uid: 'left',
      stopped_at: iso(T0 - 1000),
    });
    h.queue.delete('uid-1');
    // The engine sends the stopped entry, as the real one would.
    h.sync.forceSync.mockImplementation(async () => {
      for (const e of h.queue.values()) if (e.stopped_at) h.queue.set(e.client_uid, { ...e, status: 'synced' });
      return syncResult();
    });
    await h.controller.start();
    await settle(2000);
    const first = (fn: { mock: { invocationCallOrder: number[] } }) => fn.mock.invocationCallOrder[0] ?? Infinity;
    expect(first(h.queueStore.recoverSyncing)).toBeLessThan(first(h.sync.refreshState));
    expect(first(h.pendingStopService.recoverSyncing)).toBeLessThan(first(h.sync.refreshState));
    expect(first(h.contextRestore)).toBeLessThan(first(h.timerStateStore.getRecoverableState));
    expect(h.sync.forceSync).toHaveBeenCalledTimes(1);
    h.controller.dispose();
  });

  it('ghost guard: a persisted server timer with a queued pending stop is not restored, and the stop is sent', async () => {
    const h = createHarness();
    const running = serverEntry(41, { started_at: iso(T0 - 600_000) });
    h.serverRunning = running;
    h.timerState = {
      serverId: 41,
      clientUid: null,
      source: 'server',
      projectId: 11,
      projectName: 'Website',
      clientId: 3,
      clientName: 'Acme',
      taskId: null,
      taskName: null,
      notes: '',
      startedAt: running.started_at,
      savedAt: iso(T0 - 30_000),
      wasLoggedOut: false,
    };
    h.pendingStops.push({ server_time_entry_id: 41, intended_ended_at: iso(T0 - 30_000), reason: 'manual_stop', organization_id: 7 });
    await h.controller.start();
    await settle();
    expect(hasRunningTimer(h.controller.getState())).toBe(false);
    expect(console.info).toHaveBeenCalledWith('[LoadData] Ghost guard: Server running entry 41 has pending stop, not restoring');
    expect(h.sync.forceSync).toHaveBeenCalled();
    h.controller.dispose();
  });

  it.each([
    ['online', true],
    ['offline', false],
  ])('ghost guard (%s): a promoted queue twin whose server entry has a pending stop is closed at that stop, not resumed', async (_name, online) => {
    const h = createHarness({ online });
    const twin = await h.queueService.enqueueStart({ project_id: 11 });
    h.queue.set(twin.client_uid, { ...twin, server_id: 77 });
    h.pendingStops.push({ server_time_entry_id: 77, intended_ended_at: iso(T0 + 5000), reason: 'manual_stop', organization_id: 7 });
    await h.controller.start();
    await settle();
    expect(hasRunningTimer(h.controller.getState())).toBe(false);
    expect(h.queue.get(twin.client_uid)).toMatchObject({ stopped_at: iso(T0 + 5000), status: 'synced' });
    h.controller.dispose();
  });
});

describe('the promoted twin ends with its entry', () => {
  it.each([
    ['the server stopped it remotely', async (h: Harness) => {
      h.serverRunning = null;
      await h.controller.checkOwnership();
    }],
    ['another device took it over', async (h: Harness) => {
      h.serverRunning = serverEntry(950, { device_id: 'device-B', running_on_this_device: false });
      await h.controller.checkOwnership();
    }],
    ['logout stopped it', async (h: Harness) => {
      await h.controller.stop({ reason: 'app_close' });
    }],
  ])('%s', async (_name, end) => {
    const h = createHarness();
    const { uid } = await promotedTimer(h);
    await end(h);
    await settle();
    expect(h.controller.getState().runningEntry).toBeNull();
    expect(h.queue.get(uid)?.stopped_at).not.toBeNull();
    expect(h.queue.get(uid)?.status).toBe('synced');
    expect(await h.queueService.getRunningEntry()).toBeNull();
    h.controller.dispose();
  });

  it('logout: one stop with reason app_close, its end time and counts; the services stop', async () => {
    const h = createHarness();
    const usage = { start: vi.fn(), startOffline: vi.fn(), stop: vi.fn(), isTrackingWith: () => false };
    const shot = { start: vi.fn(), startOffline: vi.fn(), stop: vi.fn(), getQueuedCount: async () => 0 };
    h.deps.services = { usage, screenshot: shot };
    const controller = createTrackingController(h.deps);
    void controller.start();
    controller.setSelection({ projectId: 11, projectName: 'Website' });
    await controller.handleStart();
    const id = controller.getState().runningEntry!.id;
    vi.setSystemTime(T0 + 90_000);
    const result = await controller.stop({ reason: 'app_close' });
    expect(result).toMatchObject({ stopped: true, kind: 'server', endedAt: iso(T0 + 90_000) });
    expect(h.api.stop).toHaveBeenCalledWith(id, { ended_at: iso(T0 + 90_000), reason: 'app_close', mouse_count: 3, keyboard_count: 5 });
    expect(usage.stop).toHaveBeenCalled();
    expect(shot.stop).toHaveBeenCalled();
    controller.dispose();
  });
});

describe('stop primitive', () => {
  it('an automatic stop that finds a stop running does nothing; a given end and reason reach the pending stop', async () => {
    const h = createHarness();
    void h.controller.start();
    h.select();
    await h.controller.handleStart();
    const id = h.controller.getState().runningEntry!.id;
    let release: (value: TimeEntry) => void = () => undefined;
    h.api.stop.mockImplementationOnce(() => new Promise<TimeEntry>((resolve) => (release = resolve)));
    const manual = h.controller.stop({ reason: 'manual_stop' });
    await settle();
    expect(await h.controller.stop({ reason: 'auto_lock' })).toMatchObject({ stopped: false, reason: 'stop_in_progress' });
    release(serverEntry(id));
    await manual;
    h.api.start.mockClear();
    await h.controller.handleStart();
    const second = h.controller.getState().runningEntry!.id;
    h.api.stop.mockRejectedValueOnce(serverError('Server error', 500));
    const result = await h.controller.stop({ reason: 'auto_sleep', endedAt: iso(T0 - 1000), grace: true });
    expect(result).toMatchObject({ stopped: true, queuedPendingStop: true });
    expect(h.pendingStops).toEqual([expect.objectContaining({ server_time_entry_id: second, intended_ended_at: iso(T0 - 1000), reason: 'auto_sleep' })]);
    h.controller.dispose();
  });

  it('a server entry already ended counts as stopped with grace', async () => {
    const h = createHarness();
    h.select();
    await h.controller.handleStart();
    h.api.stop.mockRejectedValueOnce(serverError('Time entry is not running', 422));
    expect(await h.controller.stop({ reason: 'auto_idle', grace: true })).toMatchObject({ stopped: true, queuedPendingStop: false });
    expect(h.pendingStops).toEqual([]);
  });
});

describe('start primitive', () => {
  it.each([
    ['server', true, 'server'],
    ['offline', false, 'offline'],
  ])('auto resume starts in %s mode and reports it', async (_name, online, mode) => {
    const h = createHarness({ online });
    h.select();
    const result = await h.controller.startTimer({ origin: 'auto_resume' });
    expect(result).toMatchObject({ ok: true, reason: null, usedMode: mode });
    expect(result.entryId).toBe(online ? h.controller.getState().runningEntry?.id : h.controller.getState().offlineEntry?.client_uid);
    expect(await h.controller.startTimer({ origin: 'auto_resume' })).toMatchObject({ ok: false, reason: 'timer_already_running' });
  });

  it('a refused server start reports its status; a failed queue write shows the error line', async () => {
    const h = createHarness();
    h.select();
    h.api.start.mockRejectedValueOnce(serverError('Project is archived', 422));
    expect(await h.controller.startTimer({ origin: 'auto_resume' })).toMatchObject({ ok: false, reason: 'server_rejected_422' });
    h.api.start.mockRejectedValueOnce(networkDown());
    h.queueService.enqueueStart.mockRejectedValueOnce(new Error('disk full'));
    await h.controller.handleStart();
    expect(h.controller.getState().errorLine).toBe('Failed to start timer');
    expect(h.controller.getState().isActionBusy).toBe(false);
  });
});

describe('sync orchestration', () => {
  it('a stop that began during the run is not undone by the promotion the run reports', async () => {
    const h = createHarness();
    void h.controller.start();
    await settle();
    h.setOnline(false);
    h.select();
    await h.controller.handleStart();
    const offline = h.controller.getState().offlineEntry!;
    let finish: (value: ReturnType<typeof syncResult>) => void = () => undefined;
    h.sync.forceSync.mockImplementationOnce(() => new Promise((resolve) => (finish = resolve)));
    h.setOnline(true);
    await settle();
    expect(h.controller.getState().isSyncing).toBe(true);
    // The stop is still writing the queue when the run reports the promotion.
    let written: () => void = () => undefined;
    const realStop = h.queueService.stopEntry.getMockImplementation()!;
    h.queueService.stopEntry.mockImplementationOnce(async (...args) => {
      await new Promise<void>((resolve) => (written = resolve));
      return realStop(...args);
    });
    const stopping = h.controller.handleStop();
    await settle(200);
    h.serverRunning = serverEntry(901, { started_at: offline.started_at, client_uid: offline.client_uid });
    finish(syncResult({ runningEntriesPromoted: 1, promotedEntry: { clientUid: offline.client_uid, serverId: 901, isRunning: true } }));
    await settle();
    written();
    await stopping;
    await settle();
    expect(hasRunningTimer(h.controller.getState())).toBe(false);
    h.controller.dispose();
  });

  it('a promotion is followed even when other items of the run failed', async () => {
    const h = createHarness();
    void h.controller.start();
    await settle();
    h.setOnline(false);
    h.select();
    await h.controller.handleStart();
    const offline = h.controller.getState().offlineEntry!;
    h.serverRunning = serverEntry(901, { started_at: offline.started_at, client_uid: offline.client_uid });
    h.sync.forceSync.mockResolvedValueOnce(
      syncResult({ success: false, error: 'conflict', promotedEntry: { clientUid: offline.client_uid, serverId: 901, isRunning: true } }),
    );
    h.setOnline(true);
    await settle();
    expect(h.controller.getState().runningEntry?.id).toBe(901);
    h.controller.dispose();
  });

  it('runs that keep failing are retried with a growing gap, not every 15 s', async () => {
    const h = createHarness();
    void h.controller.start();
    await settle();
    h.setOnline(false);
    h.select();
    await h.controller.handleStart();
    // Another item keeps failing: the offline timer is never promoted.
    h.sync.forceSync.mockResolvedValue(syncResult({ success: false, error: 'conflict' }));
    h.setOnline(true);
    for (let t = 0; t < 300; t += 5) {
      await settle(5000);
      h.report();
    }
    // After the first run: 15 s, 30 s, 60 s, 120 s, 240 s gaps, far fewer than one run per 15 s.
    expect(h.sync.forceSync.mock.calls.length).toBeLessThanOrEqual(7);
    expect(h.sync.forceSync.mock.calls.length).toBeGreaterThanOrEqual(3);
    h.controller.dispose();
  });

  it('a failed pending stop goes out when its delay runs out, not only with the 5-minute sync', async () => {
    const h = createHarness();
    void h.controller.start();
    await settle(2000);
    const stop = { server_time_entry_id: 41, intended_ended_at: iso(T0), reason: 'manual_stop', organization_id: 7 };
    h.pendingStops.push(stop);
    const dueAt = Date.now() + 30_000;
    h.pendingStopService.getPending.mockImplementation(async () => [
      {
        ...stop,
        notes: null,
        mouse_count: null,
        keyboard_count: null,
        status: 'failed' as const,
        retry_count: 1,
        last_error: 'Server Error',
        next_retry_at: iso(dueAt),
        created_at: iso(T0),
        updated_at: iso(T0),
      },
    ]);
    // The run that failed to send it.
    await h.controller.runSync({ silent: true });
    const runs = h.sync.forceSync.mock.calls.length;
    await settle(dueAt - Date.now() - 1000);
    expect(h.sync.forceSync.mock.calls.length).toBe(runs);
    await settle(2000);
    expect(h.sync.forceSync.mock.calls.length).toBe(runs + 1);
    h.controller.dispose();
  });

  it('the offline catalogue is refreshed 10 s after coming online, and on request', async () => {
    const h = createHarness({ online: false });
    void h.controller.start();
    await settle();
    h.setOnline(true);
    await settle(9000);
    expect(h.deepCache.syncHierarchy).not.toHaveBeenCalled();
    await settle(1000);
    expect(h.deepCache.syncHierarchy).toHaveBeenCalledTimes(1);
    h.controller.refreshDeepCache();
    expect(h.deepCache.syncHierarchy).toHaveBeenCalledTimes(2);
    h.controller.dispose();
  });
});

describe('lost and late answers', () => {
  it('a start whose answer was lost: the offline entry starts at the click and adopts the server entry, one entry in all', async () => {
    const h = createHarness();
    void h.controller.start();
    await settle();
    h.select();
    // The server creates the entry; the answer never arrives and the request times out after 10 s.
    h.api.start.mockImplementationOnce(async () => {
      h.serverRunning = serverEntry(700, { started_at: iso(Date.now()) });
      await new Promise((resolve) => setTimeout(resolve, 10_000));
      throw networkDown();
    });
    const starting = h.controller.handleStart();
    await settle(10_000);
    await starting;
    const offline = h.controller.getState().offlineEntry!;
    expect(offline.started_at).toBe(iso(T0));
    h.sync.forceSync.mockImplementation(async () => {
      const twin = h.queue.get(offline.client_uid)!;
      // The engine promotes only an entry without a server id.
      return typeof twin.server_id === 'number'
        ? syncResult({ promotedEntry: { clientUid: twin.client_uid, serverId: twin.server_id, isRunning: true } })
        : syncResult({ runningEntriesPromoted: 1, promotedEntry: { clientUid: twin.client_uid, serverId: 701, isRunning: true } });
    });
    await h.controller.runSync({ silent: true });
    await settle();
    expect(h.queue.get(offline.client_uid)?.server_id).toBe(700);
    expect(h.controller.getState().runningEntry?.id).toBe(700);
    h.controller.dispose();
  });

  it('an unanswered start left by an earlier run: its server entry ends where the stopped offline entry ended, sent once', async () => {
    const h = createHarness();
    const offline = await h.queueService.enqueueStart({ project_id: 11 });
    h.queue.set(offline.client_uid, {
      ...offline,
      started_at: iso(T0 - 60_000),
      stopped_at: iso(T0 - 30_000),
      stop_reason: 'manual_stop',
      start_unanswered_at: iso(T0 - 60_000),
    });
    h.serverRunning = serverEntry(720, { started_at: iso(T0 - 59_500) });
    await h.controller.start();
    await settle(2000);
    expect(h.api.stop).toHaveBeenCalledWith(720, expect.objectContaining({ ended_at: iso(T0 - 30_000), reason: 'manual_stop' }));
    expect(h.queue.get(offline.client_uid)).toMatchObject({ server_id: 720, status: 'synced', start_unanswered_at: null });
    h.controller.dispose();
  });

  it('a retried start that meets the entry its first try created adopts it instead of closing it', async () => {
    const h = createHarness();
    h.select();
    h.api.start.mockImplementationOnce(async () => {
      h.serverRunning = serverEntry(710, { started_at: iso(Date.now()) });
      throw serverError('A timer is already running for this user.', 409);
    });
    await h.controller.handleStart();
    expect(h.controller.getState().runningEntry?.id).toBe(710);
    expect(h.api.forceStop).not.toHaveBeenCalled();
    expect(h.api.start).toHaveBeenCalledTimes(1);
  });

  it('a start after a failed stop force-stops the old entry at the queued stop\'s end and reason', async () => {
    const h = createHarness();
    h.select();
    await h.controller.handleStart();
    const old = h.controller.getState().runningEntry!;
    vi.setSystemTime(T0 + 60_000);
    h.api.stop.mockRejectedValueOnce(serverError('Server error', 500));
    await h.controller.handleStop();
    expect(h.pendingStops).toHaveLength(1);
    vi.setSystemTime(T0 + 80_000);
    h.api.start.mockRejectedValueOnce(serverError('A timer is already running', 409));
    await h.controller.handleStart();
    expect(h.api.forceStop).toHaveBeenCalledWith(expect.objectContaining({ ended_at: iso(T0 + 60_000), reason: 'manual_stop' }));
    expect(h.controller.getState().runningEntry?.id).not.toBe(old.id);
  });
});

describe('the services follow the entry', () => {
  const queued = { client_uid: 'u1', project_id: 11 } as QueuedTimeEntry;
  const withCam = (interval: number): EffectivePreferences => {
    const prefs = defaultEffectivePreferences();
    return { ...prefs, camCapture: { ...prefs.camCapture, intervalMinutes: interval } };
  };

  it.each([
    ['a webcam interval change restarts the webcam only', withCam(10), withCam(20), ['camCapture']],
    ['the same inputs start nothing', withCam(10), withCam(10), []],
  ])('%s', (_name, before, after, expected) => {
    const s = { ...initialTrackingState(true), offlineEntry: queued };
    expect(planFollow(followInputs(s, before, null), followInputs(s, after, null))).toEqual(expected);
  });

  it('usage records are synced once per entry change', () => {
    const a = followInputs(initialTrackingState(true), null, null);
    const b = followInputs({ ...initialTrackingState(true), offlineEntry: queued }, null, null);
    expect(planFollow(a, b).filter((x) => x === 'usageSync')).toHaveLength(1);
  });

  it('counts read by a poll in flight when the stop begins go with the stop', async () => {
    const h = createHarness();
    void h.controller.start();
    h.select();
    await h.controller.handleStart();
    const id = h.controller.getState().runningEntry!.id;
    await settle(1000);
    let answer: (value: { mouse: number; keyboard: number }) => void = () => undefined;
    h.activity.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    await settle(10_000);
    const stopping = h.controller.handleStop();
    await settle();
    answer({ mouse: 100, keyboard: 200 });
    await stopping;
    expect(h.api.stop).toHaveBeenCalledWith(id, expect.objectContaining({ mouse_count: 103, keyboard_count: 205 }));
    h.controller.dispose();
  });
});

describe('a stop the server has not taken', () => {
  const storedTimer = (serverId: number, startedAt: string) => ({
    serverId,
    clientUid: null,
    source: 'server' as const,
    projectId: 11,
    projectName: 'Website',
    clientId: 3,
    clientName: 'Acme',
    taskId: null,
    taskName: null,
    notes: '',
    startedAt,
    savedAt: startedAt,
    wasLoggedOut: false,
  });

  it.each([
    ['the user\'s stop answered 500', 'manual_stop', serverError('Server Error', 500)],
    ['the shutdown stop with the backend unreachable', 'shutdown', networkDown()],
  ])('%s: the pending stop is queued and the stored timer cleared', async (_name, reason, failure) => {
    const h = createHarness();
    h.select();
    await h.controller.handleStart();
    const id = h.controller.getState().runningEntry!.id;
    h.api.stop.mockRejectedValueOnce(failure);
    if (reason === 'manual_stop') await h.controller.handleStop();
    else await h.controller.stop({ reason: 'shutdown', endedAt: iso(T0 + 3000), grace: true });
    expect(h.pendingStops).toEqual([expect.objectContaining({ server_time_entry_id: id, reason })]);
    expect(h.timerState).toBeNull();
  });

  it('restart while the stop is still being sent: the entry is not restored, nor announced as recovered', async () => {
    const h = createHarness();
    const running = serverEntry(41, { started_at: iso(T0 - 10_000) });
    h.serverRunning = running;
    h.timerState = storedTimer(41, running.started_at);
    // A run left it "syncing" (or the drain is sending it right now): not in the queue's pending list.
    const stop = {
      server_time_entry_id: 41,
      intended_ended_at: iso(T0 - 7000),
      reason: 'manual_stop',
      organization_id: 7,
      notes: null,
      mouse_count: 0,
      keyboard_count: 0,
      status: 'syncing' as const,
      retry_count: 1,
      last_error: 'Server Error',
      created_at: iso(T0 - 7000),
      updated_at: iso(T0 - 1000),
    };
    h.pendingStopService.getPending.mockResolvedValue([]);
    Object.assign(h.pendingStopService, { getUnsettled: vi.fn(async () => [stop]) });
    (h.api as Record<string, unknown>).getById = vi.fn(async () => running);
    await h.controller.start();
    await settle(2000);
    expect(hasRunningTimer(h.controller.getState())).toBe(false);
    expect(h.toasts.map((t) => t.text)).not.toContain('Recovering timer from previous session...');
    h.controller.dispose();
  });

  it('stop while the network drops, start again within 2 s, stop: the first entry is not taken for the lost start', async () => {
    const h = createHarness();
    void h.controller.start();
    await settle();
    h.select();
    await h.controller.handleStart();
    const first = h.controller.getState().runningEntry!;
    vi.setSystemTime(T0 + 800);
    h.api.stop.mockRejectedValueOnce(networkDown());
    await h.controller.handleStop();
    expect(h.pendingStops).toHaveLength(1);
    vi.setSystemTime(T0 + 1500);
    h.api.start.mockRejectedValueOnce(networkDown());
    await h.controller.handleStart();
    const offline = h.controller.getState().offlineEntry!;
    vi.setSystemTime(T0 + 4000);
    // The network is back when the stop's sync runs.
    await h.controller.handleStop();
    await settle(2000);
    expect(h.api.stop).not.toHaveBeenCalledWith(first.id, expect.objectContaining({ ended_at: iso(T0 + 4000) }));
    expect(h.queue.get(offline.client_uid)).toMatchObject({ status: 'queued', stopped_at: iso(T0 + 4000) });
    expect(h.queue.get(offline.client_uid)?.server_id).toBeUndefined();
    expect(h.pendingStops).toEqual([expect.objectContaining({ server_time_entry_id: first.id, intended_ended_at: iso(T0 + 800) })]);
    h.controller.dispose();
  });

  it('a server entry that began 2 s or more before the click is not the lost start\'s', async () => {
    const h = createHarness();
    const offline = await h.queueService.enqueueStart({ project_id: 11 });
    h.queue.set(offline.client_uid, {
      ...offline,
      started_at: iso(T0 - 60_000),
      stopped_at: iso(T0 - 30_000),
      start_unanswered_at: iso(T0 - 60_000),
    });
    // Begun after the click but 5 s later: some other start's entry.
    h.serverRunning = serverEntry(730, { started_at: iso(T0 - 55_000) });
    await h.controller.start();
    await settle(2000);
    expect(h.api.stop).not.toHaveBeenCalledWith(730, expect.anything());
    expect(h.queue.get(offline.client_uid)?.server_id).toBeUndefined();
    h.controller.dispose();
  });

  it('start-up after a shutdown: the shutdown rule runs before the first sync run, whatever the network monitor reports', async () => {
    const h = createHarness();
    h.timerState = storedTimer(41, iso(T0 - 60_000));
    h.serverRunning = serverEntry(41, { started_at: iso(T0 - 60_000) });
    h.pendingStops.push({ server_time_entry_id: 41, intended_ended_at: iso(T0 - 20_000), reason: 'shutdown', organization_id: 7 });
    Object.assign(h.timerStateStore, {
      getLastStopInfo: vi.fn(async () => ({ reason: 'shutdown', timestamp: iso(T0 - 20_000) })),
      clearLastStopReason: vi.fn(async () => undefined),
    });
    const order: string[] = [];
    h.pendingStopService.enqueueStop.mockImplementation(async (request) => {
      order.push('shutdown rule');
      h.pendingStops.push(request);
      return request;
    });
    h.sync.forceSync.mockImplementation(async () => {
      order.push('sync');
      return syncResult();
    });
    void h.controller.start();
    h.setOnline(false);
    h.setOnline(true);
    await settle(2000);
    expect(order[0]).toBe('shutdown rule');
    expect(order).toContain('sync');
    h.controller.dispose();
  });

  it('an automatically resumed server timer is written to the timer state', async () => {
    const h = createHarness();
    h.select();
    const result = await h.controller.startTimer({ origin: 'auto_resume' });
    expect(result.usedMode).toBe('server');
    expect(h.timerStateSaves).toEqual([expect.objectContaining({ serverId: result.entryId, source: 'server' })]);
  });
});

describe('several unanswered starts', () => {
  it('the older start\'s server entry is ended at its own stop though a newer start went unanswered too', async () => {
    const h = createHarness();
    void h.controller.start();
    await settle();
    h.select();
    // The server acts on the first start; its answer is lost.
    h.api.start.mockImplementationOnce(async () => {
      h.serverRunning = serverEntry(740, { started_at: iso(Date.now()) });
      throw networkDown();
    });
    await h.controller.handleStart();
    const first = h.controller.getState().offlineEntry!;
    vi.setSystemTime(T0 + 3000);
    // The sync after the stop cannot reach the server either.
    h.api.getRunning.mockRejectedValue(networkDown());
    await h.controller.stop({ reason: 'manual_stop' });
    await settle(1000);
    h.api.start.mockRejectedValueOnce(networkDown());
    vi.setSystemTime(T0 + 20_000);
    await h.controller.handleStart();
    h.api.getRunning.mockImplementation(async () => h.serverRunning);
    vi.setSystemTime(T0 + 25_000);
    await h.controller.stop({ reason: 'manual_stop' });
    await h.controller.runSync({ silent: true });
    await settle(2000);
    expect(h.api.stop).toHaveBeenCalledWith(740, expect.objectContaining({ ended_at: iso(T0 + 3000) }));
    expect(h.queue.get(first.client_uid)).toMatchObject({ server_id: 740, status: 'synced' });
    h.controller.dispose();
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { IdleEvent } from '../../activity/idleService';
import type { IdleSettings } from '../../activity/idleSettingsStore';
import type { EnqueueStopRequest } from '../../entries/pendingStopService';
import type { SnapPermissionReport } from '../../foundation/bridgeTypes';
import { defaultEffectivePreferences } from '../../preferences/types';
import type { TrackingState } from '../types';
import { createAutoResumeGuard } from './autoResumeGuard';
import type { SystemAppEvent, SystemEventsDeps } from './ports';
import { COULD_NOT_RESUME, createSystemEvents } from './systemEvents';
import { FakeController, offlineEntry, serverEntry } from './testing/fakeController';

const NOW = Date.parse('2026-03-04T09:00:00.000Z');

function harness(state: Partial<TrackingState> = {}, overrides: Partial<SystemEventsDeps> = {}) {
  const controller = new FakeController(state);
  const appListeners = new Map<string, (payload: unknown) => void>();
  const idleListeners: ((e: IdleEvent) => void)[] = [];
  const toasts: string[] = [];
  const notifications: string[] = [];
  const pendingStops: EnqueueStopRequest[] = [];
  const calls: string[] = [];
  const activityQueue: { mouse: number; keyboard: number }[] = [];
  let osIdleMs = 0;
  let idleSettings: IdleSettings = { enabled: true, thresholdMinutes: 5, behavior: 'auto_pause' };
  let org = 9;
  const queueRecords = new Map([['uid-1', offlineEntry()]]);
  const deps: SystemEventsDeps = {
    controller,
    guard: createAutoResumeGuard(),
    listen: (event: SystemAppEvent, handler) => {
      appListeners.set(event, handler);
      return () => appListeners.delete(event);
    },
    idle: {
      subscribe: (l) => {
        idleListeners.push(l);
        return () => idleListeners.splice(idleListeners.indexOf(l), 1);
      },
      getRealLastActivityTime: () => Date.now() - osIdleMs,
      updateSettings: (s) => calls.push(`idle.updateSettings ${JSON.stringify(s)}`),
    },
    idleSettings: () => idleSettings,
    usage: { pause: () => calls.push('usage.pause'), resume: () => calls.push('usage.resume'), stop: () => calls.push('usage.stop') },
    getAndResetActivity: () => {
      const next = activityQueue.shift();
      return next ? Promise.resolve(next) : Promise.resolve({ mouse: 0, keyboard: 0 });
    },
    pendingStops: {
      enqueueStop: (r) => {
        pendingStops.push(r);
        return Promise.resolve();
      },
    },
    queueStore: { getByClientUid: (uid) => Promise.resolve(queueRecords.get(uid) ?? null) },
    timerStateStore: {
      saveLastStopReason: (reason) => {
        calls.push(`saveLastStopReason ${reason}`);
        return Promise.resolve();
      },
    },
    trackingContextStore: {
      set: (ctx) => {
        calls.push(`context org=${ctx.organizationId}`);
        return Promise.resolve();
      },
    },
    organization: { get: () => org, set: (id) => (org = id) },
    sync: {
      refreshState: () => {
        calls.push('sync.refreshState');
        return Promise.resolve();
      },
      forceSync: () => {
        calls.push('sync.forceSync');
        return Promise.resolve();
      },
    },
    toast: (type, text) => toasts.push(`${type}: ${text}`),
    sendDesktopNotification: (title, body) => {
      notifications.push(`${title} / ${body}`);
      return Promise.resolve(true);
    },
    windowFocused: () => true,
    isLinux: true,
    trace: (record) => calls.push(`trace ${record.phase} clamped=${String(record.wasClamped)}`),
    ...overrides,
  };
  const events = createSystemEvents(deps);
  const unregister = events.register();
  const origStop = controller.stop;
  controller.stop = async (options) => {
    calls.push(`stop ${options.reason}`);
    return origStop(options);
  };
  return {
    controller,
    deps,
    events,
    unregister,
    toasts,
    notifications,
    pendingStops,
    calls,
    queueRecords,
    setOsIdle: (ms: number) => (osIdleMs = ms),
    setIdleSettings: (s: IdleSettings) => (idleSettings = s),
    org: () => org,
    input: (counts: { mouse: number; keyboard: number }) => activityQueue.push(counts),
    app: async (event: SystemAppEvent, payload: unknown = { timestamp: '2026-03-04T09:00:00+00:00' }) => {
      appListeners.get(event)?.(payload);
      await vi.advanceTimersByTimeAsync(0);
    },
    idle: async (event: IdleEvent) => {
      for (const l of [...idleListeners]) l(event);
      await vi.advanceTimersByTimeAsync(0);
    },
  };
}

const pausedContext = (patch: Record<string, unknown> = {}) => ({
  selection: { clientId: 3, clientName: 'Acme', projectId: 11, projectName: 'Website', taskId: 21, taskName: 'Design' },
  projectId: 11,
  projectName: 'Website',
  taskId: 21,
  taskName: 'Design',
  notes: 'drafting the header',
  billable: false,
  organizationId: 9,
  clientId: 3,
  clientName: 'Acme',
  ...patch,
});

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  for (const level of ['info', 'warn', 'error', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('automatic pause', () => {
  it.each([
    ['idle', 'auto_idle', 'idle'],
    ['lock', 'auto_lock', 'screen lock'],
    ['suspend', 'auto_sleep', 'system sleep'],
  ] as const)('%s stops with %s, keeps the context and tells the user', async (reason, stopReason, cause) => {
    const h = harness({ runningEntry: serverEntry() });
    h.setOsIdle(90_000);
    await h.events.autoPause(reason);
    expect(h.controller.stops).toEqual([
      { reason: stopReason, endedAt: new Date(NOW - 90_000).toISOString(), grace: true, keepContext: true, notes: 'drafting the header' },
    ]);
    expect(h.toasts).toEqual([`warning: Timer paused due to ${cause}`]);
    expect(h.controller.state.shouldAutoResume).toBe(true);
    expect(h.controller.state.autoResumeContext).toEqual(pausedContext());
    expect(h.controller.state.notes).toBe('drafting the header');
  });

  it.each([
    ['lock at the last input', 'lock', null, 90_000, NOW - 90_000],
    ['suspend at now minus the gap', 'suspend', 1_800_000, 5_000, NOW - 1_800_000],
    ['suspend without a gap at the last input', 'suspend', null, 5_000, NOW - 5_000],
    ['an end before the start is clamped to one second after it', 'idle', null, 2 * 3_600_000, Date.parse('2026-03-04T08:00:01.000Z')],
  ] as const)('end time: %s', async (_label, reason, gap, osIdle, expected) => {
    const h = harness({ runningEntry: serverEntry() });
    h.setOsIdle(osIdle);
    if (gap !== null) await h.idle({ type: 'system_suspend_detected', gapMs: gap, timestamp: NOW });
    await h.events.autoPause(reason);
    expect(h.controller.stops.at(-1)?.endedAt).toBe(new Date(expected).toISOString());
    const clamped = expected === Date.parse('2026-03-04T08:00:01.000Z');
    expect(h.calls).toContain(`trace ${reason}_stop clamped=${String(clamped)}`);
  });

  it('the gap is used once', async () => {
    const h = harness({ runningEntry: serverEntry() });
    h.setOsIdle(5_000);
    await h.idle({ type: 'system_suspend_detected', gapMs: 600_000, timestamp: NOW });
    await h.events.autoPause('suspend');
    h.controller.state = { ...h.controller.state, runningEntry: serverEntry({ id: 502 }) };
    await h.events.autoPause('suspend');
    expect(h.controller.stops.map((s) => s.endedAt)).toEqual([new Date(NOW - 600_000).toISOString(), new Date(NOW - 5_000).toISOString()]);
  });

  it('does nothing while a stop is running', async () => {
    const h = harness({ runningEntry: serverEntry(), stopLock: true });
    await h.events.autoPause('lock');
    expect(h.controller.stops).toEqual([]);
    expect(h.toasts).toEqual([]);
    expect(h.controller.state.shouldAutoResume).toBe(false);
  });

  it('a server entry without network is paused as a pending stop, with the offline toast', async () => {
    const h = harness({ runningEntry: serverEntry(), isOnline: false });
    h.controller.serverStopQueues = true;
    await h.events.autoPause('lock');
    expect(h.toasts).toEqual(['warning: Timer paused due to screen lock', 'info: Timer paused offline — will sync when online']);
  });

  it('without an entry no context is kept and nothing is shown', async () => {
    const h = harness();
    await h.events.autoPause('idle');
    expect(h.controller.state.shouldAutoResume).toBe(false);
    expect(h.toasts).toEqual([]);
  });
});

describe('automatic resume', () => {
  const awaiting = (patch: Partial<TrackingState> = {}): Partial<TrackingState> => ({
    shouldAutoResume: true,
    autoResumeContext: pausedContext(),
    selectedProjectId: null,
    selectedProjectName: null,
    selectedTaskId: null,
    selectedTaskName: null,
    notes: '',
    ...patch,
  });

  it.each([
    ['in flight', { autoResumeInFlight: true, shouldAutoResume: false, autoResumeContext: null }, 'already_in_flight'],
    ['nothing paused', { shouldAutoResume: false, autoResumeContext: null, runningEntry: serverEntry() }, 'should_auto_resume_false'],
    ['no context', { autoResumeContext: null, runningEntry: serverEntry() }, 'no_context'],
    ['context without a project', { autoResumeContext: { selection: {}, notes: '' } as never }, 'no_context'],
    ['a timer already running', { runningEntry: serverEntry() }, 'timer_already_running'],
  ] as const)('refuses when %s: %s, keeping the state', async (_label, patch, reason) => {
    const h = harness(awaiting(patch));
    const result = await h.events.autoResume();
    expect(result).toMatchObject({ ok: false, reason });
    expect(h.controller.starts).toEqual([]);
    expect(h.toasts).toEqual(reason === 'no_context' ? [`warning: ${COULD_NOT_RESUME}`] : []);
  });

  it('is debounced for 3000 ms after a triggered attempt, and the refusal keeps the context', async () => {
    const h = harness(awaiting());
    h.controller.nextStart = { ok: false, reason: 'server_rejected_422', entryId: null, usedMode: null, message: 'Project archived' };
    expect(await h.events.autoResume()).toMatchObject({ ok: false, reason: 'server_rejected_422' });
    await vi.advanceTimersByTimeAsync(2_999);
    expect(await h.events.autoResume()).toMatchObject({ reason: 'debounce_blocked' });
    await vi.advanceTimersByTimeAsync(1);
    h.controller.nextStart = { ok: true, reason: null, entryId: 778, usedMode: 'server' };
    expect(await h.events.autoResume()).toMatchObject({ ok: true, entryId: 778 });
    expect(h.controller.starts.length).toBe(2);
    expect(h.toasts).toEqual(['warning: Auto-resume failed: Project archived', 'success: Timer resumed automatically']);
    expect(h.controller.state.autoResumeContext).not.toBeNull();
  });

  it('restores the selection and notes, and the organisation when it changed', async () => {
    const h = harness(awaiting({ autoResumeContext: pausedContext({ organizationId: 4 }) }));
    const result = await h.events.autoResume();
    expect(result).toEqual({ ok: true, reason: null, entryId: 777, usedMode: 'server' });
    const seen = h.controller.starts[0]!;
    expect([seen.selectedProjectId, seen.selectedTaskId, seen.notes, seen.autoResumeInFlight]).toEqual([11, 21, 'drafting the header', true]);
    expect(h.org()).toBe(4);
    expect(h.calls).toContain('context org=4');
    expect(h.controller.state.autoResumeInFlight).toBe(false);
  });

  it.each([
    [{ ok: true, reason: null, entryId: 'uid-9', usedMode: 'offline' }, 'success: Timer resumed (offline)'],
    [{ ok: false, reason: 'server_rejected_unknown', entryId: null, usedMode: null }, 'warning: Auto-resume failed: Server error'],
    [{ ok: false, reason: 'offline_start_failed', entryId: null, usedMode: null }, `warning: ${COULD_NOT_RESUME}`],
  ] as const)('outcome %j tells the user', async (outcome, toast) => {
    const h = harness(awaiting());
    h.controller.nextStart = { ...outcome };
    await h.events.autoResume();
    expect(h.toasts).toEqual([toast]);
  });
});

describe('session lock and unlock', () => {
  it('lock pauses at the last input; the idle service\'s lock report then changes nothing', async () => {
    const h = harness({ runningEntry: serverEntry() });
    h.setOsIdle(12_000);
    await h.app('system_session_locked');
    await h.idle({ type: 'idle_started', reason: 'lock', timestamp: NOW });
    expect(h.controller.stops).toEqual([
      expect.objectContaining({ reason: 'auto_lock', endedAt: new Date(NOW - 12_000).toISOString() }),
    ]);
    expect(h.toasts).toEqual(['warning: Timer paused due to screen lock']);
    expect(h.calls.filter((c) => c.startsWith('usage.'))).toEqual(['usage.stop', 'usage.pause', 'usage.stop']);
  });

  it('after unlock the first input resumes, once, and a sync follows 2000 ms later', async () => {
    const h = harness({ runningEntry: serverEntry() });
    await h.app('system_session_locked');
    await h.app('system_session_unlocked');
    expect(h.calls).toContain('sync.refreshState');
    await vi.advanceTimersByTimeAsync(1_500);
    expect(h.controller.starts).toEqual([]);
    expect(h.calls).not.toContain('sync.forceSync');
    await vi.advanceTimersByTimeAsync(500);
    expect(h.calls).toContain('sync.forceSync');
    h.input({ mouse: 0, keyboard: 1 });
    await vi.advanceTimersByTimeAsync(500);
    expect(h.controller.starts.length).toBe(1);
    expect(h.toasts.at(-1)).toBe('success: Timer resumed automatically');
    expect(h.controller.state.shouldAutoResume).toBe(false);
    expect(h.controller.state.autoResumeContext).toBeNull();
    // The idle service's return right after is debounced into the same attempt.
    h.controller.state = { ...h.controller.state, runningEntry: null, shouldAutoResume: true, autoResumeContext: pausedContext() };
    await h.idle({ type: 'activity_resumed', idleDurationMs: 40_000 });
    expect(h.controller.starts.length).toBe(1);
  });

  it('where input is only partly counted, the idle time ending after the unlock resumes', async () => {
    let idleMs = 30_000;
    const zeros = vi.fn().mockResolvedValue({ mouse: 0, keyboard: 0, counting: 'limited' });
    const h = harness({ runningEntry: serverEntry() }, { getAndResetActivity: zeros });
    Object.assign(h.deps.idle, { fetchCurrentIdleMs: vi.fn(() => Promise.resolve(idleMs)) });
    await h.app('system_session_locked');
    await h.app('system_session_unlocked');
    // The last input came before the lock: idle time older than the unlock is no return.
    await vi.advanceTimersByTimeAsync(2_000);
    expect(h.controller.starts).toEqual([]);
    idleMs = 200;
    await vi.advanceTimersByTimeAsync(500);
    expect(h.controller.starts.length).toBe(1);
  });

  it('an unlock while the lock\'s stop is still on its way keeps its poll, and the next input resumes', async () => {
    const h = harness({ runningEntry: serverEntry() });
    const slowStop = h.controller.stop;
    let release = (): void => undefined;
    h.controller.stop = async (options) => {
      await new Promise<void>((resolve) => (release = resolve));
      return slowStop(options);
    };
    await h.app('system_session_locked');
    h.controller.state = { ...h.controller.state, shouldAutoResume: true, autoResumeContext: pausedContext() };
    await h.app('system_session_unlocked');
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.calls.filter((c) => c.startsWith('usage.')).at(-1)).toBe('usage.resume');
    h.input({ mouse: 1, keyboard: 0 });
    await vi.advanceTimersByTimeAsync(500);
    expect(h.controller.starts.length).toBe(1);
  });

  it('a failing activity poll is retried and a lock stops the poll', async () => {
    const failing = vi.fn().mockRejectedValue(new Error('input tracking not running'));
    const h = harness({ shouldAutoResume: true, autoResumeContext: pausedContext() }, { getAndResetActivity: failing });
    await h.app('system_session_unlocked');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(failing).toHaveBeenCalledTimes(2);
    await h.app('system_session_locked');
    await vi.advanceTimersByTimeAsync(2_000);
    expect(failing).toHaveBeenCalledTimes(2);
  });

  it('without a pending resume nothing polls', async () => {
    const poll = vi.fn().mockResolvedValue({ mouse: 1, keyboard: 1 });
    const h = harness({}, { getAndResetActivity: poll });
    await h.app('system_session_unlocked');
    await vi.advanceTimersByTimeAsync(3_000);
    expect(poll).not.toHaveBeenCalled();
  });
});

describe('offline entry on lock and sleep', () => {
  it('is stopped once, at the earlier end, with the queued notes when the field is blank', async () => {
    const h = harness({ offlineEntry: offlineEntry(), notes: '  ' });
    h.setOsIdle(30_000);
    await h.app('system_session_locked');
    await h.idle({ type: 'idle_started', reason: 'lock', timestamp: NOW });
    expect(h.controller.stops).toEqual([
      { reason: 'auto_lock', endedAt: new Date(NOW - 30_000).toISOString(), grace: true, keepContext: true, notes: 'queued notes' },
    ]);
    expect(h.controller.state.autoResumeContext).toMatchObject({ notes: 'queued notes', projectId: 11 });
  });

  it('on sleep the pause is the one stop, at now minus the gap', async () => {
    const h = harness({ offlineEntry: offlineEntry() });
    h.setOsIdle(1_000);
    await h.idle({ type: 'system_suspend_detected', gapMs: 1_800_000, timestamp: NOW });
    await h.idle({ type: 'idle_started', reason: 'suspend', timestamp: NOW });
    expect(h.pendingStops).toEqual([]);
    expect(h.controller.stops).toEqual([expect.objectContaining({ reason: 'auto_sleep', endedAt: new Date(NOW - 1_800_000).toISOString(), notes: 'drafting the header' })]);
  });
});

describe('sleep with a server entry', () => {
  // After the wake the idle service reckons the last input from the wake (its idle time was
  // read before the sleep), so the last input can look later than the sleep's start.
  it.each([
    ['the last input before the sleep', 1_900_000, NOW - 1_900_000],
    ['a last input reckoned from the wake is held at the sleep', 2_000, NOW - 1_800_000],
  ])('queues a pending stop at %s first, then the pause stops at now minus the gap', async (_name, osIdleMs, pendingEnd) => {
    const h = harness({ runningEntry: serverEntry(), activity: { mouse: 40, keyboard: 300 } });
    h.setOsIdle(osIdleMs);
    await h.idle({ type: 'system_suspend_detected', gapMs: 1_800_000, timestamp: NOW });
    expect(h.pendingStops).toEqual([
      {
        server_time_entry_id: 501,
        intended_ended_at: new Date(pendingEnd).toISOString(),
        reason: 'auto_sleep',
        organization_id: 9,
        mouse_count: 40,
        keyboard_count: 300,
      },
    ]);
    await h.idle({ type: 'idle_started', reason: 'suspend', timestamp: NOW });
    expect(h.controller.stops).toEqual([expect.objectContaining({ reason: 'auto_sleep', endedAt: new Date(NOW - 1_800_000).toISOString() })]);
    expect(h.calls).toContain('usage.pause');
  });
});

describe('idle threshold and return', () => {
  it('pauses with the idle reason and sends the desktop notification; the return resumes', async () => {
    const h = harness({ runningEntry: serverEntry() });
    h.setOsIdle(300_000);
    await h.idle({ type: 'idle_started', reason: 'idle', timestamp: NOW });
    expect(h.controller.stops).toEqual([expect.objectContaining({ reason: 'auto_idle', endedAt: new Date(NOW - 300_000).toISOString() })]);
    expect(h.notifications).toEqual(['Idle Timeout / You have been inactive. Timer has been paused.']);
    await h.idle({ type: 'activity_resumed', idleDurationMs: 60_000 });
    expect(h.notifications.at(-1)).toBe('Welcome Back / Activity detected. Welcome back!');
    expect(h.controller.starts.length).toBe(1);
    expect(h.controller.state.shouldAutoResume).toBe(false);
  });

  it('does nothing when idle detection is off in the local settings', async () => {
    const h = harness({ runningEntry: serverEntry() });
    h.setIdleSettings({ enabled: false, thresholdMinutes: 5, behavior: 'auto_pause' });
    await h.idle({ type: 'idle_started', reason: 'idle', timestamp: NOW });
    expect(h.controller.stops).toEqual([]);
    expect(h.notifications).toEqual([]);
  });

  it('a return with nothing paused changes nothing', async () => {
    const h = harness();
    await h.idle({ type: 'activity_resumed', idleDurationMs: 10_000 });
    expect(h.controller.starts).toEqual([]);
  });
});

describe('shutdown', () => {
  it('saves the shutdown reason before stopping, never resumes, and clears the notes', async () => {
    const h = harness({ runningEntry: serverEntry(), shouldAutoResume: true, autoResumeContext: pausedContext() });
    await h.app('system_shutdown_detected');
    const order = h.calls.filter((c) => c.startsWith('saveLastStopReason') || c.startsWith('stop '));
    expect(order).toEqual(['saveLastStopReason shutdown', 'stop shutdown']);
    expect(h.controller.stops[0]).toMatchObject({ reason: 'shutdown', endedAt: new Date(NOW).toISOString(), grace: true });
    expect(h.controller.stops[0]?.keepContext).toBeUndefined();
    expect(h.controller.state).toMatchObject({ shouldAutoResume: false, autoResumeContext: null, notes: '' });
  });

  it('an offline entry with a blank field keeps the queued notes', async () => {
    const h = harness({ offlineEntry: offlineEntry(), notes: '' });
    await h.app('system_shutdown_detected');
    expect(h.controller.stops).toEqual([expect.objectContaining({ reason: 'shutdown', notes: 'queued notes' })]);
  });

  it('with nothing running only the reason is saved', async () => {
    const h = harness();
    await h.app('system_shutdown_detected');
    expect(h.calls).toContain('saveLastStopReason shutdown');
    expect(h.controller.stops).toEqual([]);
  });
});

describe('plan limits and camera failures', () => {
  it.each([
    ['screenshot_cap_reached', 'error: Screenshot limit reached. Timer stopped. Please contact your admin.'],
    ['cam_capture_cap_reached', 'error: Capture limit reached. Timer stopped. Please contact your admin.'],
  ])('%s stops as the user would', async (type, toast) => {
    const emitters: ((e: { type: string }) => void)[] = [];
    const source = () => ({
      updateSettings: () => undefined,
      subscribe: (l: (e: { type: string }) => void) => {
        emitters.push(l);
        return () => undefined;
      },
    });
    const h = harness({ runningEntry: serverEntry() }, { screenshot: source(), camCapture: source() });
    for (const emit of emitters) emit({ type });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.controller.manualStops).toBe(1);
    expect(h.toasts).toEqual([toast]);
  });

  it.each([
    ['NotReadableError: Could not start video source', 'Camera is in use by another application.'],
    ['Device busy', 'Camera is in use by another application.'],
    ['NotFoundError: Requested device not found', 'Webcam device is unavailable or disconnected.'],
  ])('camera failure %j → %s, the entry stops and the dialog offers the timer again, once on Linux', async (error, start) => {
    let emit: (e: { type: string; error?: string }) => void = () => undefined;
    const opened: unknown[] = [];
    const h = harness(
      { offlineEntry: offlineEntry() },
      {
        camCapture: {
          updateSettings: () => undefined,
          stop: () => undefined,
          subscribe: (l) => {
            emit = l;
            return () => undefined;
          },
        },
        permissions: { openCameraModal: (pending, reason) => opened.push({ pending, reason }) },
      },
    );
    emit({ type: 'cam_capture_failed', error });
    emit({ type: 'cam_capture_failed', error });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.toasts.length).toBe(1);
    expect(h.toasts[0]).toContain(start);
    expect(h.controller.stops.length).toBe(1);
    expect(opened).toEqual([{ pending: { projectId: 11, taskId: 21, notes: 'drafting the header' }, reason: h.toasts[0]!.slice('error: '.length) }]);
  });
});

describe('Linux runtime permission check', () => {
  const report = (patch: Partial<SnapPermissionReport>): SnapPermissionReport => ({
    is_snap: false,
    all_granted: true,
    session_type: 'x11',
    missing_plugs: [],
    camera_accessible: true,
    camera_reason: null,
    input_status: 'available',
    input_available: true,
    input_message: null,
    ...patch,
  });

  it('runs every 15 s while a timer is active; unavailable input is acknowledged once; a blocked camera stops the timer', async () => {
    let answer = report({ input_status: 'unavailable' });
    const check = vi.fn(() => Promise.resolve(answer));
    let acknowledged = false;
    const dialogs: string[] = [];
    const h = harness(
      { runningEntry: serverEntry() },
      {
        checkLinuxPermissions: check,
        limitedTracking: { acknowledged: () => acknowledged, acknowledge: () => (acknowledged = true) },
        openLinuxPermissionsDialog: () => dialogs.push('linux'),
      },
    );
    await vi.advanceTimersByTimeAsync(15_000);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(check).toHaveBeenCalledTimes(2);
    expect(h.toasts).toEqual(['warning: Linux activity tracking is unavailable. The timer will continue without activity counts.']);
    answer = report({ missing_plugs: ['velmora:camera'], camera_reason: 'The camera plug is not connected.' });
    await vi.advanceTimersByTimeAsync(15_000);
    expect(h.controller.stops.length).toBe(1);
    expect(h.toasts.at(-1)).toBe('error: The camera plug is not connected. Timer stopped. Fix camera access and retry.');
    await vi.advanceTimersByTimeAsync(45_000);
    expect(check).toHaveBeenCalledTimes(3);
    expect(dialogs.length).toBe(2);
  });
});

describe('preferences', () => {
  it('pushes idle, screenshot and webcam settings in that order, and re-applies on a change while running', () => {
    const order: string[] = [];
    const target = (name: string) => ({ updateSettings: (s: Record<string, unknown>) => order.push(`${name} ${JSON.stringify(s)}`) });
    let push: (s: { status: string; source: string | null; effectivePrefs: ReturnType<typeof defaultEffectivePreferences> | null }) => void = () => undefined;
    const h = harness(
      { runningEntry: serverEntry() },
      {
        screenshot: target('screenshot'),
        camCapture: target('webcam'),
        preferenceEnforcement: {
          subscribe: (l) => {
            push = l;
            return () => undefined;
          },
        },
      },
    );
    const prefs = defaultEffectivePreferences();
    prefs.idle = { enabled: true, timeoutMinutes: 10, isLocked: true };
    push({ status: 'loading', source: null, effectivePrefs: prefs });
    expect(order).toEqual([]);
    push({ status: 'ready', source: 'client_enforced', effectivePrefs: prefs });
    expect(h.calls).toContain('idle.updateSettings {"enabled":true,"thresholdMinutes":10}');
    expect(order.map((o) => o.split(' ')[0])).toEqual(['screenshot', 'webcam']);
    expect(order[1]).toContain('"previewTimeoutSeconds":10');
  });
});

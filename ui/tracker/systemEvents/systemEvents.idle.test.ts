import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { createIdleService, IDLE_POLL_MS, type IdleService } from '../../activity/idleService';
import type { EnqueueStopRequest } from '../../entries/pendingStopService';
import { silentChannel } from '../../preferences/serviceTargets';
import { createAutoResumeGuard } from './autoResumeGuard';
import type { SystemAppEvent, SystemEventsDeps } from './ports';
import { createSystemEvents } from './systemEvents';
import { FakeController, serverEntry } from './testing/fakeController';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(Date.parse('2026-03-04T09:00:00.000Z'));
  for (const level of ['info', 'warn', 'error', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

// The system events over the real idle service, with the session watcher's app events
// delivered by `app`.
function wire(idle: IdleService) {
  const controller = new FakeController({ runningEntry: serverEntry() });
  const toasts: string[] = [];
  const pendingStops: EnqueueStopRequest[] = [];
  const appListeners = new Map<SystemAppEvent, (payload: unknown) => void>();
  const deps = {
    controller,
    guard: createAutoResumeGuard(),
    listen: (event: SystemAppEvent, handler: (payload: unknown) => void) => {
      appListeners.set(event, handler);
      return () => appListeners.delete(event);
    },
    idle,
    idleSettings: () => idle.getSettings(),
    getAndResetActivity: () => Promise.resolve({ mouse: 0, keyboard: 0 }),
    pendingStops: {
      enqueueStop: (request: EnqueueStopRequest) => {
        pendingStops.push(request);
        return Promise.resolve();
      },
    },
    queueStore: { getByClientUid: () => Promise.resolve(null) },
    timerStateStore: { saveLastStopReason: () => Promise.resolve() },
    trackingContextStore: { set: () => Promise.resolve() },
    organization: { get: () => 9, set: () => undefined },
    sync: { refreshState: () => Promise.resolve(), forceSync: () => Promise.resolve() },
    toast: (type: string, text: string) => toasts.push(`${type}: ${text}`),
    sendDesktopNotification: () => Promise.resolve(true),
    windowFocused: () => false,
    isLinux: true,
    trace: () => undefined,
  } satisfies SystemEventsDeps;
  createSystemEvents(deps).register();
  const app = async (event: SystemAppEvent, timestamp: string) => {
    appListeners.get(event)?.({ timestamp });
    await vi.advanceTimersByTimeAsync(0);
  };
  return { controller, toasts, pendingStops, app };
}

// The real idle service drives the pause and the resume: the user stops typing for the
// threshold, the entry ends at the last input, and the first input afterwards resumes it.
it('idle threshold, pause at the last input, and the return resumes the timer', async () => {
  const native = { idleMs: 0, locked: false };
  const idle = createIdleService(silentChannel(), {
    getIdleMs: () => Promise.resolve(native.idleMs),
    isWorkstationLocked: () => Promise.resolve(native.locked),
  });
  idle.updateSettings({ thresholdMinutes: 1 });
  const { controller, toasts } = wire(idle);
  idle.start();
  await vi.advanceTimersByTimeAsync(0);

  // Input stops now; the OS idle time grows with the clock.
  const lastInput = Date.now();
  for (let t = 0; t < 13; t += 1) {
    native.idleMs = Date.now() + IDLE_POLL_MS - lastInput;
    await vi.advanceTimersByTimeAsync(IDLE_POLL_MS);
  }
  expect(controller.stops).toEqual([
    expect.objectContaining({ reason: 'auto_idle', endedAt: new Date(lastInput).toISOString(), keepContext: true }),
  ]);
  expect(toasts).toEqual(['warning: Timer paused due to idle']);

  native.idleMs = 500;
  await vi.advanceTimersByTimeAsync(IDLE_POLL_MS);
  expect(controller.starts.length).toBe(1);
  expect(controller.state.runningEntry?.id).toBe(777);
  expect(controller.state.shouldAutoResume).toBe(false);
  expect(toasts.at(-1)).toBe('success: Timer resumed automatically');
  idle.stop();
});

// A sleep shorter than the poll gap rule, told by the session watcher: the entry ends at the
// moment in the sleep notice (not at the wake, not at the poll before it), once, and the
// user's first input after the wake resumes it.
it('a signalled 8 s sleep pauses at the notice moment once, and the return resumes', async () => {
  const native = { idleMs: 1_000, locked: false };
  const idle = createIdleService(silentChannel(), {
    getIdleMs: () => Promise.resolve(native.idleMs),
    isWorkstationLocked: () => Promise.resolve(native.locked),
  });
  const { controller, toasts, pendingStops, app } = wire(idle);
  idle.start();
  await vi.advanceTimersByTimeAsync(IDLE_POLL_MS * 2);

  // The notice is stamped in the native layer's nine-digit form, 2.5 s after the last poll,
  // and read by the page a moment later.
  const sleptAt = Date.now() + 2_500;
  vi.setSystemTime(sleptAt + 200);
  await app('system_sleep_started', new Date(sleptAt).toISOString().replace('Z', '123456+00:00'));
  // Frozen for 8 s: no timer runs; the machine wakes, the idle time still reads the old value.
  vi.setSystemTime(sleptAt + 8_000);
  await app('system_resumed', new Date(Date.now()).toISOString().replace('Z', '+00:00'));
  expect(controller.stops).toEqual([expect.objectContaining({ reason: 'auto_sleep', endedAt: new Date(sleptAt).toISOString(), keepContext: true })]);
  expect(pendingStops.map((p) => Date.parse(p.intended_ended_at) <= sleptAt)).toEqual([true]);
  expect(toasts).toEqual(['warning: Timer paused due to system sleep']);

  // The late poll sees a gap from before the sleep: no second pause. Then the user is back.
  native.idleMs = 9_000;
  await vi.advanceTimersByTimeAsync(IDLE_POLL_MS);
  expect(controller.stops.length).toBe(1);
  native.idleMs = 400;
  await vi.advanceTimersByTimeAsync(IDLE_POLL_MS);
  expect(controller.starts.length).toBe(1);
  expect(toasts.at(-1)).toBe('success: Timer resumed automatically');
  idle.stop();
});

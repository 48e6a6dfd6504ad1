import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { createIdleService, IDLE_POLL_MS } from '../../activity/idleService';
import { silentChannel } from '../../preferences/serviceTargets';
import { createAutoResumeGuard } from './autoResumeGuard';
import type { SystemEventsDeps } from './ports';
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

// The real idle service drives the pause and the resume: the user stops typing for the
// threshold, the entry ends at the last input, and the first input afterwards resumes it.
it('idle threshold, pause at the last input, and the return resumes the timer', async () => {
  const native = { idleMs: 0, locked: false };
  const idle = createIdleService(silentChannel(), {
    getIdleMs: () => Promise.resolve(native.idleMs),
    isWorkstationLocked: () => Promise.resolve(native.locked),
  });
  idle.updateSettings({ thresholdMinutes: 1 });
  const controller = new FakeController({ runningEntry: serverEntry() });
  const toasts: string[] = [];
  const deps = {
    controller,
    guard: createAutoResumeGuard(),
    listen: () => () => undefined,
    idle,
    idleSettings: () => idle.getSettings(),
    getAndResetActivity: () => Promise.resolve({ mouse: 0, keyboard: 0 }),
    pendingStops: { enqueueStop: () => Promise.resolve() },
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

import { describe, expect, it } from 'vitest';
import { createHeartbeat, heartbeatScheduler, type TimerBase, type TimerHandle, type VisibilitySource } from './timers';

// A hand-driven clock: timers fire in time order as the clock is advanced, and every firing is a
// wake-up of the page.
function manualClock(startAt = 0) {
  let now = startAt;
  let nextHandle = 1;
  const timers = new Map<number, { at: number; callback: () => void }>();
  let wakeups = 0;
  const base: TimerBase = {
    now: () => now,
    setTimeout(callback, ms) {
      const handle = nextHandle++;
      timers.set(handle, { at: now + Math.max(0, ms), callback });
      return handle as unknown as TimerHandle;
    },
    clearTimeout(handle) {
      timers.delete(handle as unknown as number);
    },
  };
  return {
    base,
    get wakeups() {
      return wakeups;
    },
    pending: () => timers.size,
    // Moves to `until`; `lateMs` delays every firing, as a busy page would.
    async advanceTo(until: number, lateMs = 0) {
      await Promise.resolve();
      for (;;) {
        const due = [...timers].sort((a, b) => a[1].at - b[1].at)[0];
        if (!due || due[1].at + lateMs > until) break;
        timers.delete(due[0]);
        now = due[1].at + lateMs;
        wakeups += 1;
        due[1].callback();
        await Promise.resolve();
        await Promise.resolve();
      }
      now = until;
    },
    // The machine slept: every timer that came due meanwhile fires late, at `at`.
    async wakeAt(at: number) {
      const due = [...timers].filter(([, t]) => t.at <= at);
      now = at;
      for (const [handle, timer] of due) {
        timers.delete(handle);
        wakeups += 1;
        timer.callback();
      }
      await Promise.resolve();
    },
  };
}

function visibility(initiallyHidden = false) {
  let hidden = initiallyHidden;
  const listeners = new Set<() => void>();
  const source: VisibilitySource = {
    isHidden: () => hidden,
    onChange(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return {
    source,
    set(next: boolean) {
      hidden = next;
      for (const listener of [...listeners]) listener();
    },
    listeners: () => listeners.size,
  };
}

function recorder(clock: { base: TimerBase }) {
  const at: number[] = [];
  return { at, callback: () => void at.push(clock.base.now()) };
}

describe('the heartbeat', () => {
  it('runs every whole-second period on the shared beat, one wake-up per second, without drift on late beats', async () => {
    const clock = manualClock(1_000_000);
    const beat = createHeartbeat(clock.base);
    const periods = [1, 4, 5, 10, 12, 15];
    const runs = periods.map(() => recorder(clock));
    periods.forEach((seconds, i) => beat.join(runs[i]!.callback, seconds * 1000));
    // Every beat fires 40 ms late; the grid must not move with it.
    await clock.advanceTo(1_000_000 + 60_000 + 500, 40);
    periods.forEach((seconds, i) => {
      const expected = Array.from({ length: Math.floor(60 / seconds) }, (_, k) => 1_000_000 + (k + 1) * seconds * 1000 + 40);
      expect(runs[i]!.at, `every ${seconds} s`).toEqual(expected);
    });
    // 60 beats for the 1 s member: the others added no wake-up of their own.
    expect(clock.wakeups).toBe(60);
  });

  it('wakes only when something is due, and skips the beats a suspended machine slept through', async () => {
    const clock = manualClock();
    const beat = createHeartbeat(clock.base);
    const four = recorder(clock);
    const five = recorder(clock);
    beat.join(four.callback, 4000);
    beat.join(five.callback, 5000);
    await clock.advanceTo(20_000);
    expect(clock.wakeups).toBe(8); // 4, 5, 8, 10, 12, 15, 16, 20
    // Asleep from 20 s to 47.3 s: one run each on waking, then back on the grid.
    await clock.wakeAt(47_300);
    expect(four.at.slice(5)).toEqual([47_300]);
    expect(five.at.slice(4)).toEqual([47_300]);
    await clock.advanceTo(50_000);
    expect(four.at.slice(6)).toEqual([48_000]);
    expect(five.at.slice(5)).toEqual([50_000]);
  });

  it('a member joining later shares the beats of its period, so calls of one period leave together', async () => {
    const clock = manualClock();
    const beat = createHeartbeat(clock.base);
    const first = recorder(clock);
    beat.join(first.callback, 4000);
    await clock.advanceTo(2300);
    const second = recorder(clock);
    beat.join(second.callback, 4000);
    await clock.advanceTo(6700);
    const third = recorder(clock);
    beat.join(third.callback, 4000);
    await clock.advanceTo(16_000);
    expect(first.at).toEqual([4000, 8000, 12_000, 16_000]);
    expect(second.at).toEqual([4000, 8000, 12_000, 16_000]);
    expect(third.at).toEqual([8000, 12_000, 16_000]);
    expect(clock.wakeups).toBe(4);
  });

  it('never stacks a second call of a check whose answer is slow, and a failed answer frees it too', async () => {
    const clock = manualClock();
    const beat = createHeartbeat(clock.base);
    const answers: Array<{ resolve: () => void; reject: (e: Error) => void }> = [];
    const calls: number[] = [];
    beat.join(() => {
      calls.push(clock.base.now());
      return new Promise<void>((resolve, reject) => answers.push({ resolve, reject }));
    }, 4000);
    const unhandled: unknown[] = [];
    const onUnhandled = (error: unknown) => unhandled.push(error);
    process.on('unhandledRejection', onUnhandled);
    try {
      await clock.advanceTo(13_000); // beats at 4, 8, 12: the first answer never came
      expect(calls).toEqual([4000]);
      answers[0]!.resolve();
      await clock.advanceTo(16_000);
      expect(calls).toEqual([4000, 16_000]);
      answers[1]!.reject(new Error('offline'));
      await clock.advanceTo(20_000);
      expect(calls).toEqual([4000, 16_000, 20_000]);
      await new Promise((resolve) => setTimeout(resolve, 0));
      // The failure is still reported as the check's own would have been.
      expect(unhandled).toEqual([new Error('offline')]);
    } finally {
      process.off('unhandledRejection', onUnhandled);
    }
  });

  it('a member that leaves ends its share; the last one leaving stops the timer', async () => {
    const clock = manualClock();
    const beat = createHeartbeat(clock.base);
    const display = recorder(clock);
    const ownership = recorder(clock);
    const displayId = beat.join(display.callback, 1000);
    const ownershipId = beat.join(ownership.callback, 4000);
    await clock.advanceTo(4000);
    beat.leave(displayId);
    await clock.advanceTo(12_000);
    expect(display.at).toEqual([1000, 2000, 3000, 4000]);
    expect(ownership.at).toEqual([4000, 8000, 12_000]);
    expect(clock.wakeups).toBe(6);
    beat.leave(ownershipId);
    expect(clock.pending()).toBe(0);
    expect(beat.size).toBe(0);
  });

  it('screen-only members pause while the page is hidden and catch up at once when shown; checks keep their periods', async () => {
    const clock = manualClock();
    const page = visibility();
    const beat = createHeartbeat(clock.base, page.source);
    const clockText = recorder(clock);
    const idlePoll = recorder(clock);
    beat.join(clockText.callback, 1000, { screenOnly: true });
    beat.join(idlePoll.callback, 5000);
    await clock.advanceTo(2500);
    page.set(true);
    await clock.advanceTo(20_000);
    expect(clockText.at).toEqual([1000, 2000]);
    expect(idlePoll.at).toEqual([5000, 10_000, 15_000, 20_000]);
    // Hidden, the page woke only for the idle poll.
    expect(clock.wakeups).toBe(2 + 4);
    await clock.advanceTo(21_400);
    page.set(false);
    expect(clockText.at).toEqual([1000, 2000, 21_400]);
    await clock.advanceTo(23_000);
    expect(clockText.at).toEqual([1000, 2000, 21_400, 22_000, 23_000]);
    expect(idlePoll.at.at(-1)).toBe(20_000);
  });
});

describe('the heartbeat scheduler', () => {
  it('puts whole-second intervals on the heartbeat and leaves the rest to their own timers', () => {
    const clock = manualClock();
    const beat = createHeartbeat(clock.base);
    const own: Array<{ ms: number; cleared: boolean }> = [];
    const scheduler = heartbeatScheduler(clock.base, beat, {
      setInterval: (_callback, ms) => {
        own.push({ ms, cleared: false });
        return (own.length - 1) as unknown as TimerHandle;
      },
      clearInterval: (handle) => {
        own[handle as unknown as number]!.cleared = true;
      },
    });
    const handles = [1000, 4000, 12_000, 500, 1500].map((ms) => scheduler.setInterval(() => undefined, ms));
    // A schedule whose first call must come one full period after its start keeps its own phase.
    handles.push(scheduler.setInterval(() => undefined, 60_000, { fromJoin: true }));
    expect(beat.size).toBe(3);
    expect(own.map((o) => o.ms)).toEqual([500, 1500, 60_000]);
    for (const handle of handles) scheduler.clearInterval(handle);
    expect(beat.size).toBe(0);
    expect(own.every((o) => o.cleared)).toBe(true);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { silentChannel } from '../preferences/serviceTargets';
import { createIdleService, IDLE_POLL_MS, type IdleEvent, type IdleNative } from './idleService';

// A native side whose answers the test sets.
function fakeNative(): IdleNative & { idleMs: number; locked: boolean; fail: boolean; idleCalls: number } {
  const native = {
    idleMs: 0,
    locked: false,
    fail: false,
    idleCalls: 0,
    getIdleMs: () => {
      native.idleCalls += 1;
      return native.fail ? Promise.reject(new Error('no display')) : Promise.resolve(native.idleMs);
    },
    isWorkstationLocked: () => (native.fail ? Promise.reject(new Error('no display')) : Promise.resolve(native.locked)),
  };
  return native;
}

function setup(threshold = 5) {
  const native = fakeNative();
  const service = createIdleService(silentChannel(), native);
  const events: IdleEvent[] = [];
  service.subscribe((e) => events.push(e));
  service.updateSettings({ thresholdMinutes: threshold });
  const types = () => events.filter((e) => e.type !== 'idle_tick').map((e) => e.type);
  return { native, service, events, types };
}

// One poll period later, with the poll's awaits settled.
async function nextPoll(ms = IDLE_POLL_MS) {
  await vi.advanceTimersByTimeAsync(ms);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-03-04T09:00:00Z'));
});
afterEach(() => vi.useRealTimers());

describe('idle threshold', () => {
  it.each([
    [299_999, false],
    [300_000, true],
  ])('OS idle %i ms at 5 minutes → idle %s', async (idleMs, idle) => {
    const { native, service, events } = setup(5);
    service.start();
    await nextPoll(0);
    native.idleMs = idleMs;
    await nextPoll();
    expect(service.isUserIdle()).toBe(idle);
    const started = events.filter((e) => e.type === 'idle_started');
    expect(started).toEqual(idle ? [{ type: 'idle_started', timestamp: Date.now(), reason: 'idle' }] : []);
  });

  it.each([
    [2_999, true],
    [3_000, false],
  ])('while idle, %i ms of OS idle time brings the user back: %s', async (idleMs, back) => {
    const { native, service, types } = setup(1);
    native.idleMs = 60_000;
    service.start();
    await nextPoll(0);
    expect(service.isUserIdle()).toBe(true);
    await nextPoll(2 * 60_000 - 5_000);
    native.idleMs = idleMs;
    await nextPoll();
    expect(service.isUserIdle()).toBe(!back);
    expect(types()).toEqual(back ? ['idle_started', 'activity_resumed', 'idle_ended'] : ['idle_started']);
  });

  it('a return reports how long the user was idle since detection', async () => {
    const { native, service, events } = setup(1);
    native.idleMs = 60_000;
    service.start();
    await nextPoll(0);
    await nextPoll(120_000);
    expect(service.getIdleDurationMs()).toBe(120_000);
    expect(service.getState().idleDurationMs).toBe(120_000);
    native.idleMs = 100;
    await nextPoll();
    expect(events.find((e) => e.type === 'activity_resumed')).toEqual({ type: 'activity_resumed', idleDurationMs: 125_000 });
    expect(service.getIdleDurationMs()).toBe(0);
  });
});

describe('sleep gap', () => {
  it.each([
    [30_001, true],
    [30_000, false],
  ])('polls %i ms apart → suspend %s', async (gap, suspended) => {
    const { service, events, types } = setup();
    service.start();
    await nextPoll(0);
    // The interval is held up as it is by a suspended machine: the next poll comes late.
    vi.setSystemTime(Date.now() + gap);
    await service.poll();
    expect(types()).toEqual(suspended ? ['system_suspend_detected', 'idle_started'] : []);
    if (suspended) {
      expect(events.find((e) => e.type === 'system_suspend_detected')).toMatchObject({ gapMs: gap });
      expect(events.find((e) => e.type === 'idle_started')).toMatchObject({ reason: 'suspend' });
    }
  });

  it('a gap while already idle opens no second idle period', async () => {
    const { native, service, types } = setup(1);
    native.idleMs = 60_000;
    service.start();
    await nextPoll(0);
    vi.setSystemTime(Date.now() + 60_000);
    await service.poll();
    native.locked = true;
    await nextPoll();
    expect(types()).toEqual(['idle_started']);
  });
});

describe('signalled sleep', () => {
  // Each script runs after a first poll at T0 with the user active; `at(ms)` moves the clock to
  // T0 + ms without running the poll timer (a frozen machine runs nothing).
  type Step = { at: number; do: 'sleep' | 'wake' | 'poll'; sleptAt?: number };
  it.each<[string, Step[], number[]]>([
    ['short sleep, told at both ends', [{ at: 2_000, do: 'sleep' }, { at: 12_000, do: 'wake' }, { at: 13_000, do: 'poll' }], [10_000]],
    ['long sleep, the late poll before the wake', [{ at: 3_000, do: 'sleep' }, { at: 603_000, do: 'poll' }, { at: 603_100, do: 'wake' }], [600_000]],
    ['long sleep, the wake before the late poll', [{ at: 3_000, do: 'sleep' }, { at: 603_000, do: 'wake' }, { at: 603_100, do: 'poll' }], [600_000]],
    ['a poll between the notice and the sleep', [{ at: 4_000, do: 'sleep' }, { at: 5_000, do: 'poll' }, { at: 65_000, do: 'poll' }], [61_000]],
    ['no notice: the gap rule alone', [{ at: 60_000, do: 'poll' }, { at: 60_100, do: 'wake' }], [60_000]],
    ['a wake without a sleep opens nothing', [{ at: 1_000, do: 'wake' }, { at: 5_000, do: 'poll' }], []],
    ['a notice stamped later than it arrives counts from its arrival', [{ at: 2_000, do: 'sleep', sleptAt: 9_000 }, { at: 7_000, do: 'wake' }], [5_000]],
  ])('%s', async (_name, steps, gaps) => {
    const { native, service, events, types } = setup();
    // Away from the keys, not yet idle: no poll here brings the user back.
    native.idleMs = 20_000;
    service.start();
    await nextPoll(0);
    const t0 = Date.now();
    for (const step of steps) {
      vi.setSystemTime(t0 + step.at);
      if (step.do === 'sleep') service.systemSleeping(t0 + (step.sleptAt ?? step.at));
      else if (step.do === 'wake') service.systemResumed();
      else await service.poll();
    }
    expect(events.flatMap((e) => (e.type === 'system_suspend_detected' ? [e.gapMs] : []))).toEqual(gaps);
    expect(types()).toEqual(gaps.length > 0 ? ['system_suspend_detected', 'idle_started'] : []);
  });

  it('a sleep while the user is already idle opens no second idle period', async () => {
    const { native, service, types } = setup(1);
    native.idleMs = 60_000;
    service.start();
    await nextPoll(0);
    service.systemSleeping(Date.now());
    vi.setSystemTime(Date.now() + 8_000);
    service.systemResumed();
    await service.poll();
    expect(types()).toEqual(['idle_started']);
  });

  it('a notice whose wake never came does not stretch a later gap', async () => {
    const { service, events } = setup();
    service.start();
    await nextPoll(0);
    service.systemSleeping(Date.now());
    await nextPoll();
    await nextPoll();
    vi.setSystemTime(Date.now() + 40_000);
    await service.poll();
    expect(events.find((e) => e.type === 'system_suspend_detected')).toMatchObject({ gapMs: 40_000 });
  });
});

describe('lock', () => {
  it('a locked workstation makes the user idle without reading the idle time', async () => {
    const { native, service, events } = setup();
    service.start();
    await nextPoll(0);
    const reads = native.idleCalls;
    const ticks = events.filter((e) => e.type === 'idle_tick').length;
    native.locked = true;
    await nextPoll();
    expect(events.at(-1)).toMatchObject({ type: 'idle_started', reason: 'lock' });
    expect(native.idleCalls).toBe(reads);
    expect(events.filter((e) => e.type === 'idle_tick').length).toBe(ticks);
  });

  it('recent input while still locked does not bring the user back', async () => {
    const { native, service, types } = setup();
    native.locked = true;
    service.start();
    await nextPoll(0);
    native.idleMs = 0;
    await nextPoll();
    expect(service.isUserIdle()).toBe(true);
    native.locked = false;
    await nextPoll();
    expect(types()).toEqual(['idle_started', 'activity_resumed', 'idle_ended']);
  });
});

describe('one native call per poll', () => {
  it('reads idle time and lock state together and decides as with two calls', async () => {
    const native = fakeNative();
    const asked: string[] = [];
    const combined: IdleNative = {
      getIdleMs: () => (asked.push('idle'), native.getIdleMs()),
      isWorkstationLocked: () => (asked.push('locked'), native.isWorkstationLocked()),
      readIdleState: () => (asked.push('both'), Promise.resolve({ idleMs: native.idleMs, locked: native.locked })),
    };
    const service = createIdleService(silentChannel(), combined);
    const events: IdleEvent[] = [];
    service.subscribe((e) => events.push(e));
    service.updateSettings({ thresholdMinutes: 1 });
    const types = () => events.filter((e) => e.type !== 'idle_tick').map((e) => e.type);
    service.start();
    await nextPoll(0);
    native.idleMs = 60_000;
    await nextPoll();
    expect(events.at(-1)).toMatchObject({ type: 'idle_started', reason: 'idle' });
    native.idleMs = 0;
    native.locked = true;
    await nextPoll();
    expect(service.isUserIdle()).toBe(true);
    native.locked = false;
    await nextPoll();
    expect(types()).toEqual(['idle_started', 'activity_resumed', 'idle_ended']);
    expect(service.getCurrentOsIdleMs()).toBe(0);
    expect(new Set(asked)).toEqual(new Set(['both']));
  });
});

describe('settings and lifecycle', () => {
  it.each([
    [7, 5],
    ['10', 10],
    [0, 5],
    ['abc', 5],
    [15, 15],
  ])('threshold %j is stored as %i', (given, stored) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const service = createIdleService(silentChannel(), fakeNative());
    service.updateSettings({ thresholdMinutes: given as number });
    expect(service.getSettings().thresholdMinutes).toBe(stored);
    const warned = warn.mock.calls.some((c) => String(c[0]).includes('Invalid idle threshold') && String(c[0]).includes('using 5 minutes'));
    expect(warned).toBe(stored !== Number(given));
    warn.mockRestore();
  });

  it('start does nothing when disabled, and a second start changes nothing', async () => {
    const { native, service } = setup();
    service.updateSettings({ enabled: false });
    service.start();
    await nextPoll(3 * IDLE_POLL_MS);
    expect(native.idleCalls).toBe(0);
    expect(service.isActive()).toBe(false);

    service.updateSettings({ enabled: true });
    service.start();
    await nextPoll(0);
    service.start();
    await nextPoll(IDLE_POLL_MS);
    expect(native.idleCalls).toBe(2);
  });

  it('stop sends nothing and resets the state; a failing poll keeps polling', async () => {
    const { native, service, events } = setup(1);
    native.fail = true;
    service.start();
    await nextPoll(0);
    expect(events).toEqual([]);
    native.fail = false;
    native.idleMs = 60_000;
    await nextPoll();
    expect(service.isUserIdle()).toBe(true);
    const count = events.length;
    service.stop();
    expect(service.isUserIdle()).toBe(false);
    await nextPoll(3 * IDLE_POLL_MS);
    expect(events.length).toBe(count);
  });

  it('the last activity is now minus the last OS idle time; a failed fetch keeps the last value', async () => {
    const { native, service } = setup();
    native.idleMs = 42_000;
    expect(await service.fetchCurrentIdleMs()).toBe(42_000);
    expect(service.getRealLastActivityTime()).toBe(Date.now() - 42_000);
    native.fail = true;
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(await service.fetchCurrentIdleMs()).toBe(42_000);
  });

  it('a failing listener does not keep the others from the event', async () => {
    const { native, service, events } = setup(1);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    service.subscribe(() => {
      throw new Error('boom');
    });
    const late: string[] = [];
    service.subscribe((e) => late.push(e.type));
    native.idleMs = 60_000;
    service.start();
    await nextPoll(0);
    expect(late).toContain('idle_started');
    expect(events.map((e) => e.type)).toContain('idle_started');
  });
});

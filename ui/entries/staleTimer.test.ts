import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '../foundation/testing/fakeNative';
import { restartUi } from '../foundation/testing/restart';
import type { Scheduler } from '../foundation/timers';
import type * as Stale from './staleTimer';
import type * as TimerStateModule from './timerStateStore';

let stale: typeof Stale;
let native: FakeNative;
let timerState: TimerStateModule.TimerStateStore;
let now: number;
let clock: Scheduler;

beforeEach(async () => {
  native = new FakeNative();
  await restartUi(native);
  now = Date.parse('2025-03-04T10:00:00.000Z');
  const { systemScheduler } = await import('../foundation/timers');
  clock = { ...systemScheduler, now: () => now };
  stale = await import('./staleTimer');
  timerState = (await import('./timerStateStore')).createTimerStateStore(clock);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('isStaleTimeEntryError', () => {
  it.each([
    ['Time entry not found.', 404, true, 'status 404'],
    ['No query results for Time Entry 5', 404, true, 'status 404'],
    ['Not found', 404, false, null],
    ['The time entry was not found', 500, true, '"time entry was not found"'],
    ['Time entry not found', 0, true, '"time entry not found"'],
    ['The requested time entry was not found.', 422, true, '"time entry was not found"'],
    ['Entry not found', 404, false, null],
    ['Server error', 500, false, null],
    ['', undefined, false, null],
  ])('"%s" with status %s → %s', (message, status, expected, rule) => {
    expect(stale.isStaleTimeEntryError(message, status)).toBe(expected);
    if (rule) {
      expect(console.info).toHaveBeenCalledWith(expect.stringMatching(/^\[StaleTimerCheck\] MATCH:/));
      expect(vi.mocked(console.info).mock.calls.flat().join('\n')).toContain(rule);
    } else {
      expect(console.info).toHaveBeenCalledWith('[StaleTimerCheck] NO MATCH: not a stale time entry error');
    }
  });
});

describe('resetStaleTimer', () => {
  const running: TimerStateModule.TimerStateInput = {
    serverId: 42,
    clientUid: null,
    source: 'server',
    projectId: 3,
    projectName: null,
    clientId: null,
    clientName: null,
    taskId: null,
    taskName: null,
    notes: '',
    startedAt: '2025-03-04T09:00:00.000Z',
  };

  it('clears the timer state and removes the queued screenshots of that entry only', async () => {
    const queue = [
      { client_uid: 's1', time_entry_id: 42 },
      { client_uid: 's2', time_entry_id: 7 },
      { client_uid: 's3', time_entry_id: 42 },
    ];
    const remover = vi.fn((entryId: number) => {
      const removed = queue.filter((item) => item.time_entry_id === entryId).map((item) => item.client_uid);
      queue.splice(0, queue.length, ...queue.filter((item) => item.time_entry_id !== entryId));
      return Promise.resolve(removed);
    });
    await timerState.save(running);
    const reset = stale.createStaleTimerReset({ scheduler: clock, timerState, removeScreenshots: () => remover });
    const result = await reset(42, 'stopTimer');
    expect(result).toEqual({ wasStale: true, wasReset: true, suppressed: false, clearedServerId: 42, clearedScreenshots: 2 });
    expect(queue).toEqual([{ client_uid: 's2', time_entry_id: 7 }]);
    expect(await timerState.load()).toBeNull();
    expect(console.info).toHaveBeenCalledWith('[StaleTimer] removing queued screenshot uid=s1 for stale entry 42');
    expect(console.info).toHaveBeenCalledWith('[StaleTimer] reset COMPLETE: clearedServerId=42, clearedScreenshots=2');
  });

  it('suppresses a second reset within 30 s and leaves the timer state alone', async () => {
    const reset = stale.createStaleTimerReset({ scheduler: clock, timerState, removeScreenshots: () => null });
    await timerState.save(running);
    expect((await reset(42)).wasReset).toBe(true);
    await timerState.save({ ...running, serverId: 43 });
    now += 29999;
    expect(await reset(43)).toMatchObject({ suppressed: true, wasReset: false });
    expect(console.info).toHaveBeenCalledWith('[StaleTimer] reset SUPPRESSED (recently reset 29999ms ago)');
    expect(await timerState.load()).toMatchObject({ serverId: 43 });
    now += 1;
    expect(await reset(43)).toMatchObject({ suppressed: false, wasReset: true, clearedServerId: 43 });
  });

  it('returns the result so far when a step fails', async () => {
    const reset = stale.createStaleTimerReset({
      scheduler: clock,
      timerState,
      removeScreenshots: () => () => Promise.reject(new Error('queue unreadable')),
    });
    await timerState.save(running);
    expect(await reset(42)).toEqual({ wasStale: true, wasReset: true, suppressed: false, clearedServerId: 42, clearedScreenshots: 0 });
    expect(console.error).toHaveBeenCalledWith('[StaleTimer] reset error:', expect.any(Error));
  });
});

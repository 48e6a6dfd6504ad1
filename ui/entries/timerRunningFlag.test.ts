import { describe, expect, it, vi } from 'vitest';
import { isTimerRunning, timerRunningFlag } from './timerRunningFlag';

describe('timer running flag', () => {
  it('starts stopped, follows set calls and tells subscribers', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    expect(await isTimerRunning()).toBe(false);
    const listener = vi.fn();
    const unsubscribe = timerRunningFlag.subscribe(listener);
    timerRunningFlag.setRunning();
    expect(timerRunningFlag.isRunning()).toBe(true);
    expect(await isTimerRunning()).toBe(true);
    timerRunningFlag.setStopped();
    expect(await isTimerRunning()).toBe(false);
    expect(listener).toHaveBeenCalledTimes(2);
    expect(console.info).toHaveBeenCalledWith('[TimerRunningFlag] Timer marked as RUNNING');
    unsubscribe();
  });
});

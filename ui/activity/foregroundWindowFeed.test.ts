import { describe, expect, it } from 'vitest';
import type { ForegroundWindowAnswer } from '../foundation/bridgeTypes';
import { createForegroundWindowFeed, type ForegroundWindowNative } from './foregroundWindowFeed';

// A desktop whose window, watch answer and told changes the test drives.
function fakeDesktop(watching: boolean | 'fails' = true) {
  const calls: string[] = [];
  let handler: ((answer: ForegroundWindowAnswer) => void) | null = null;
  let answerStart: (() => void) | null = null;
  const desktop = {
    window: { title: 'Inbox - Mail', processName: 'thunderbird' } as ForegroundWindowAnswer,
    holdStart: false,
    calls,
    tell(answer: ForegroundWindowAnswer) {
      desktop.window = answer;
      handler?.(answer);
    },
    releaseStart: () => answerStart?.(),
    listening: () => handler !== null,
  };
  const native: ForegroundWindowNative = {
    ask: () => {
      calls.push('ask');
      const now = desktop.window;
      return 'error' in now ? Promise.reject(new Error(now.error)) : Promise.resolve(now);
    },
    setWatching: (enabled) => {
      calls.push(enabled ? 'watch' : 'unwatch');
      if (!enabled) return Promise.resolve(null);
      if (watching === 'fails') return Promise.reject(new Error('Unknown command "activity:watch_foreground_window"'));
      const answer = { watching, window: desktop.window };
      if (!desktop.holdStart) return Promise.resolve(answer);
      return new Promise((resolve) => (answerStart = () => resolve(answer)));
    },
    onChange: (h) => {
      handler = h;
      return () => (handler = null);
    },
  };
  return { desktop, feed: createForegroundWindowFeed(native) };
}

describe('foreground window feed', () => {
  it('while watched, reads give the last told answer without asking; an error answer rejects', async () => {
    const { desktop, feed } = fakeDesktop();
    let toldCount = 0;
    feed.onTold(() => (toldCount += 1));
    expect(await feed.watch()).toBe(true);
    expect(await feed.read()).toEqual({ title: 'Inbox - Mail', processName: 'thunderbird' });
    desktop.tell({ title: 'main.ts - Code', processName: 'code' });
    expect(toldCount).toBe(1);
    expect(await feed.read()).toEqual({ title: 'main.ts - Code', processName: 'code' });
    desktop.tell({ error: 'No foreground window' });
    await expect(feed.read()).rejects.toThrow('No foreground window');
    expect(desktop.calls).toEqual(['watch']);
  });

  it.each([
    ['does not tell changes', false],
    ['has no watch', 'fails'],
  ] as const)('where the desktop %s, every read asks', async (_name, watching) => {
    const { desktop, feed } = fakeDesktop(watching);
    expect(await feed.watch()).toBe(false);
    await feed.read();
    await feed.read();
    expect(desktop.calls).toEqual(['watch', 'ask', 'ask']);
    expect(desktop.listening()).toBe(false);
  });

  it('a change told while the watch answer is on its way is kept over that answer', async () => {
    const { desktop, feed } = fakeDesktop();
    desktop.holdStart = true;
    const watching = feed.watch();
    desktop.tell({ title: 'Later', processName: 'xterm' });
    desktop.window = { title: 'Inbox - Mail', processName: 'thunderbird' };
    desktop.releaseStart();
    await watching;
    expect(await feed.read()).toEqual({ title: 'Later', processName: 'xterm' });
  });

  it('after unwatch, told changes are ignored and reads ask; an unwatch during the start wins', async () => {
    const { desktop, feed } = fakeDesktop();
    await feed.watch();
    feed.unwatch();
    desktop.tell({ title: 'Ignored', processName: 'x' });
    desktop.window = { title: 'Asked', processName: 'y' };
    expect(await feed.read()).toEqual({ title: 'Asked', processName: 'y' });

    desktop.holdStart = true;
    const watching = feed.watch();
    feed.unwatch();
    desktop.releaseStart();
    await watching;
    await feed.read();
    expect(desktop.calls).toEqual(['watch', 'unwatch', 'ask', 'watch', 'unwatch', 'ask']);
  });
});

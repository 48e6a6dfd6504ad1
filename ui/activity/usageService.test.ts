import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ForegroundWindowAnswer } from '../foundation/bridgeTypes';
import type { Scheduler } from '../foundation/timers';
import { createForegroundWindowFeed, type ForegroundWindowFeed } from './foregroundWindowFeed';
import { createUsageService, type UsageIdleSource, type UsageQueuePort } from './usageService';
import type { UsageQueueItem } from './usageQueueStore';

const T0 = Date.parse('2025-03-04T10:00:00.000Z');

interface Harness {
  window: { title: string; processName: string } | Error;
  idle: UsageIdleSource | null;
  queued: Map<string, UsageQueueItem>;
  posts: { id: number; usage: unknown }[];
  reachable: boolean;
  postFails: boolean;
}

function setup(windowFeed?: ForegroundWindowFeed) {
  vi.useFakeTimers({ now: T0 });
  const h: Harness = { window: { title: 'A', processName: 'alpha' }, idle: null, queued: new Map(), posts: [], reachable: true, postFails: false };
  // Fake timers drive the intervals; `offset` moves only the service's clock, and poll()
  // runs the polling callback by hand.
  const polls: (() => void)[] = [];
  const clock = {
    offset: 0,
    async poll() {
      polls.at(-1)?.();
      await vi.advanceTimersByTimeAsync(0);
    },
  };
  const scheduler: Scheduler = {
    now: () => Date.now() + clock.offset,
    setTimeout: (cb, ms) => setTimeout(cb, ms),
    clearTimeout: (t) => clearTimeout(t),
    setInterval: (cb, ms) => {
      if (ms === 1000) polls.push(cb);
      return setInterval(cb, ms);
    },
    clearInterval: (t) => clearInterval(t),
  };
  const queue: UsageQueuePort = {
    upsert: (item) => {
      h.queued.set(item.client_uid, structuredClone({ ...h.queued.get(item.client_uid), ...item }));
      return Promise.resolve();
    },
    add: (item) => {
      h.queued.set(item.client_uid, structuredClone(item));
      return Promise.resolve();
    },
    removeByClientUid: (uid) => Promise.resolve(h.queued.delete(uid)),
  };
  const service = createUsageService({
    scheduler,
    queue,
    ...(windowFeed
      ? { windowFeed }
      : { getWindowInfo: () => (h.window instanceof Error ? Promise.reject(h.window) : Promise.resolve({ ...h.window })) }),
    idle: () => h.idle,
    postUsage: (id, usage) => {
      if (h.postFails) return Promise.reject(new Error('Network error'));
      h.posts.push({ id, usage });
      return Promise.resolve({});
    },
    isReachable: () => Promise.resolve(h.reachable),
    browserOnline: () => true,
    getOrganizationId: () => 7,
  });
  return { h, service, clock, secondPolls: () => polls.length };
}

// A desktop that tells (or cannot tell) each change of the foreground window.
function tellingDesktop(tells: boolean) {
  let told: ((answer: ForegroundWindowAnswer) => void) | null = null;
  const desktop = {
    window: { title: 'A', processName: 'alpha' } as ForegroundWindowAnswer,
    asked: 0,
    tell(answer: ForegroundWindowAnswer) {
      desktop.window = answer;
      told?.(answer);
    },
  };
  const feed = createForegroundWindowFeed({
    ask: () => {
      desktop.asked += 1;
      return Promise.resolve({ ...desktop.window });
    },
    setWatching: (enabled) => Promise.resolve(enabled ? { watching: tells, window: desktop.window } : null),
    onChange: (handler) => {
      told = handler;
      return () => (told = null);
    },
  });
  return { desktop, feed };
}

async function advance(ms: number): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
}

beforeEach(() => {
  for (const level of ['debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('usage tracking', () => {
  it.each([
    // [seconds on A before the switch, idle duration at the switch (null: not idle), seconds added to A]
    [12, null, 12],
    [12, 8000, 4],
    [12, 15000, 0],
    [3, 2500, 1],
  ])('A for %i s, idle %s ms: A gets %i s', async (seconds, idleMs, added) => {
    const { h, service, clock } = setup();
    await service.start(42);
    await advance(0);
    expect(service.getSnapshot().currentApp).toBe('alpha');
    h.idle = idleMs === null ? null : { isUserIdle: () => true, getIdleDurationMs: () => idleMs, getCurrentOsIdleMs: () => idleMs };
    h.window = { title: 'B', processName: 'beta' };
    // Only the clock moves; then one poll sees the switch (no checkpoint in between).
    clock.offset += seconds * 1000 + 400;
    await clock.poll();
    expect(service.getSnapshot().currentUsageData).toEqual(added > 0 ? [{ type: 'app', name: 'alpha', time_spent: added }] : []);
    expect(service.getSnapshot().currentApp).toBe('beta');
    await service.stop();
  });

  it('counts every second of a running session across checkpoints and switches', async () => {
    const { h, service } = setup();
    await service.start(42);
    await advance(7300);
    h.window = { title: 'B', processName: 'beta' };
    await advance(12700);
    await service.stop();
    expect(h.posts).toHaveLength(1);
    const usage = h.posts[0]!.usage as { name: string; time_spent: number }[];
    const total = usage.reduce((s, u) => s + u.time_spent, 0);
    expect(total).toBe(20);
    expect(usage.map((u) => u.name)).toEqual(['alpha', 'beta']);
    expect(usage[0]!.time_spent).toBeGreaterThanOrEqual(7);
    expect(usage[0]!.time_spent).toBeLessThanOrEqual(8);
  });

  it('keeps a checkpoint of the running session that a crash leaves behind', async () => {
    const { h, service } = setup();
    await service.start(42);
    await advance(5000);
    const uid = service.getSnapshot().currentSessionUid!;
    expect(uid).toMatch(/^usage_\d+_[0-9a-z]{1,9}$/);
    await advance(4000); // "crash" 4 s after the checkpoint: nothing more is written
    const item = h.queued.get(uid)!;
    expect(item.status).toBe('checkpoint');
    expect(item.usage_data).toEqual([{ type: 'app', name: 'alpha', time_spent: 5 }]);
    expect(item).toMatchObject({ time_entry_id: 42, offline_time_entry_client_uid: null, organization_id: 7, total_duration: 5, retry_count: 0 });
  });

  it('sends a server session directly and removes its checkpoint; queues it when that fails or the entry is offline', async () => {
    const { h, service } = setup();
    await service.start(42);
    await advance(6000);
    await service.stop();
    expect(h.posts).toEqual([{ id: 42, usage: [{ type: 'app', name: 'alpha', time_spent: 6 }] }]);
    expect(h.queued.size).toBe(0);

    h.postFails = true;
    await service.start(43);
    await advance(3000);
    await service.stop();
    expect([...h.queued.values()].map((i) => [i.status, i.time_entry_id, i.usage_data])).toEqual([
      ['queued', 43, [{ type: 'app', name: 'alpha', time_spent: 3 }]],
    ]);

    h.queued.clear();
    h.postFails = false;
    await service.startOffline('offline-uid');
    await advance(2000);
    await service.stop();
    expect(h.posts).toHaveLength(1);
    expect([...h.queued.values()].map((i) => [i.status, i.offline_time_entry_client_uid])).toEqual([['queued', 'offline-uid']]);
  });

  it('writes and sends nothing for an empty session, and a filtered window keeps the current usage running', async () => {
    const { h, service } = setup();
    h.window = { title: 'Desktop', processName: 'Desktop' };
    await service.start(42);
    await advance(2500);
    await service.stop();
    expect(h.posts).toEqual([]);
    expect(h.queued.size).toBe(0);

    h.window = { title: 'A', processName: 'alpha' };
    await service.start(42);
    await advance(2000);
    h.window = { title: 'Desktop', processName: 'Desktop' };
    await advance(2000);
    await service.stop();
    expect(h.posts[0]!.usage).toEqual([{ type: 'app', name: 'alpha', time_spent: 4 }]);
  });

  it('stays off while the window command does not exist, and starts once it does', async () => {
    const { h, service } = setup();
    h.window = new Error('Unknown command: get_current_window_info');
    await service.start(42);
    expect(service.isActive()).toBe(false);
    h.window = new Error('No foreground window');
    await service.start(42);
    expect(service.isActive()).toBe(true);
    await service.stop();
  });

  it('a stop asked while the start still checks the command wins', async () => {
    const { service } = setup();
    const starting = service.start(42);
    await service.stop();
    await starting;
    expect(service.isActive()).toBe(false);
  });

  it('pause saves the session and starts a new one; resume starts a fresh slice', async () => {
    const { h, service } = setup();
    await service.start(42);
    await advance(3000);
    const first = service.getSnapshot().currentSessionUid!;
    await service.pause();
    expect(h.queued.get(first)).toMatchObject({ status: 'queued', usage_data: [{ type: 'app', name: 'alpha', time_spent: 3 }] });
    expect(service.getSnapshot().currentSessionUid).not.toBe(first);
    expect(service.isTrackingWith(42, null)).toBe(true);
    await service.resume();
    await advance(2000);
    await service.stop();
    expect(h.posts.at(-1)!.usage).toEqual([{ type: 'app', name: 'alpha', time_spent: 2 }]);
  });

  it('where the desktop tells changes, samples at each change instead of every second, to the same counts', async () => {
    const { desktop, feed } = tellingDesktop(true);
    const { h, service, secondPolls } = setup(feed);
    await service.start(42);
    await advance(7300);
    desktop.tell({ title: 'B', processName: 'beta' });
    await advance(5700);
    // A pause finds the foreground usage again at once, as the next second's poll would.
    await service.pause();
    await advance(3000);
    await service.stop();
    expect(secondPolls()).toBe(0);
    expect(desktop.asked).toBe(2); // the command check and the first sample, before the watch answers
    expect(h.queued.size).toBe(1);
    expect([...h.queued.values()][0]!.usage_data).toEqual([
      { type: 'app', name: 'alpha', time_spent: 7 },
      { type: 'app', name: 'beta', time_spent: 6 },
    ]);
    expect(h.posts.at(-1)!.usage).toEqual([{ type: 'app', name: 'beta', time_spent: 3 }]);
  });

  it('where the desktop cannot tell changes, asks every second', async () => {
    const { desktop, feed } = tellingDesktop(false);
    const { h, service, secondPolls } = setup(feed);
    await service.start(42);
    await advance(4000);
    desktop.window = { title: 'B', processName: 'beta' };
    await advance(3000);
    await service.stop();
    expect(secondPolls()).toBe(1);
    expect(desktop.asked).toBeGreaterThanOrEqual(8);
    // The switch is seen at the next second's poll.
    const usage = h.posts.at(-1)!.usage as { name: string; time_spent: number }[];
    expect(usage.map((u) => u.name)).toEqual(['alpha', 'beta']);
    expect(usage.reduce((sum, u) => sum + u.time_spent, 0)).toBe(7);
    expect(usage[0]!.time_spent).toBeLessThanOrEqual(5);
  });

  it('isTrackingWith matches either id of the entry', async () => {
    const { service } = setup();
    expect(service.isTrackingWith(42, null)).toBe(false);
    await service.startOffline('uid-1');
    expect(service.isTrackingWith(42, 'uid-1')).toBe(true);
    expect(service.isTrackingWith(42, 'uid-2')).toBe(false);
    expect(service.isTrackingWith(null, null)).toBe(false);
    await service.stop();
  });
});

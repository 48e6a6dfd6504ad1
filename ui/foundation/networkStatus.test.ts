import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createNetworkMonitor, type NetworkMonitorOptions } from './networkStatus';
import type { ReachabilityResult } from './reachability';

// A probe the test answers by hand.
function manualCheck() {
  const pending: ((result: ReachabilityResult | Error) => void)[] = [];
  const check = vi.fn(
    () =>
      new Promise<ReachabilityResult>((resolve, reject) => {
        pending.push((r) => (r instanceof Error ? reject(r) : resolve(r)));
      }),
  );
  return {
    check,
    async answer(result: ReachabilityResult | Error) {
      const next = pending.shift();
      if (!next) throw new Error('no check is running');
      next(result);
      await vi.advanceTimersByTimeAsync(0);
    },
  };
}

const ONLINE = { reachable: true, authValid: true };
const OFFLINE = { reachable: false, authValid: false };

class FakeDocument extends EventTarget {
  visibilityState: DocumentVisibilityState = 'visible';
}

let win: EventTarget;
let doc: FakeDocument;

function monitorWith(check: () => Promise<ReachabilityResult>, extra: Partial<NetworkMonitorOptions> = {}) {
  return createNetworkMonitor({ check, windowTarget: win, documentTarget: doc, initialOnline: false, ...extra });
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2025-03-04T09:00:00.000Z'));
  win = new EventTarget();
  doc = new FakeDocument();
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const logs = () => vi.mocked(console.info).mock.calls.map((c) => String(c[0]));

describe('network status monitor', () => {
  it('starts "checking" with the browser flag, then takes the first probe without a transition', async () => {
    const probe = manualCheck();
    const monitor = monitorWith(probe.check);
    expect(monitor.getState()).toEqual({ isOnline: false, connectionStatus: 'checking', lastCheckedAt: null });
    monitor.start();
    expect(logs()).toEqual(['[Network] hook initialized, checking backend reachability...']);
    expect(probe.check).toHaveBeenCalledTimes(1);
    await probe.answer(ONLINE);
    expect(monitor.getState()).toEqual({
      isOnline: true,
      connectionStatus: 'online',
      lastCheckedAt: new Date('2025-03-04T09:00:00.000Z'),
    });
    expect(logs().some((l) => l.includes('TRANSITION'))).toBe(false);
    monitor.stop();
  });

  it('logs transitions between probes, and a failed check as going offline', async () => {
    const probe = manualCheck();
    const monitor = monitorWith(probe.check);
    const seen: string[] = [];
    monitor.subscribe(() => seen.push(monitor.getState().connectionStatus));
    monitor.start();
    await probe.answer(ONLINE);
    void monitor.checkNow();
    await probe.answer(OFFLINE);
    void monitor.checkNow();
    await probe.answer(ONLINE);
    void monitor.checkNow();
    await probe.answer(new Error('probe crashed'));
    void monitor.checkNow();
    await probe.answer(new Error('probe crashed'));
    expect(seen).toEqual(['online', 'offline', 'online', 'offline', 'offline']);
    expect(logs().filter((l) => l.includes('TRANSITION'))).toEqual([
      '[Network] TRANSITION: online -> offline',
      '[Network] TRANSITION: offline -> online',
      '[Network] TRANSITION: online -> offline (check failed)',
    ]);
    monitor.stop();
  });

  it('runs one probe for triggers that arrive while one is running', async () => {
    const probe = manualCheck();
    const monitor = monitorWith(probe.check);
    monitor.start();
    await probe.answer(ONLINE);

    win.dispatchEvent(new Event('focus'));
    win.dispatchEvent(new Event('focus'));
    doc.dispatchEvent(new Event('visibilitychange'));
    win.dispatchEvent(new Event('online'));
    void monitor.checkNow();
    await vi.advanceTimersByTimeAsync(12000);
    expect(probe.check).toHaveBeenCalledTimes(2);
    await probe.answer(ONLINE);

    win.dispatchEvent(new Event('focus'));
    expect(probe.check).toHaveBeenCalledTimes(3);
    await probe.answer(ONLINE);
    monitor.stop();
  });

  it.each([
    ['online', "[Network] browser 'online' event fired, checking backend reachability..."],
    ['offline', "[Network] browser 'offline' event fired, verifying backend reachability..."],
    ['focus', '[Network] Window became active; checking backend reachability...'],
    ['visibilitychange', '[Network] Window became active; checking backend reachability...'],
  ])('the %s event runs a probe', async (event, line) => {
    const probe = manualCheck();
    const monitor = monitorWith(probe.check);
    monitor.start();
    await probe.answer(ONLINE);
    (event === 'visibilitychange' ? doc : win).dispatchEvent(new Event(event));
    expect(probe.check).toHaveBeenCalledTimes(2);
    expect(logs()).toContain(line);
    await probe.answer(ONLINE);
    monitor.stop();
  });

  it('ignores the page becoming hidden', async () => {
    const probe = manualCheck();
    const monitor = monitorWith(probe.check);
    monitor.start();
    await probe.answer(ONLINE);
    doc.visibilityState = 'hidden';
    doc.dispatchEvent(new Event('visibilitychange'));
    expect(probe.check).toHaveBeenCalledTimes(1);
    monitor.stop();
  });

  it('stays online when the browser reports offline but the backend still answers', async () => {
    const probe = manualCheck();
    const monitor = monitorWith(probe.check);
    monitor.start();
    await probe.answer(ONLINE);
    win.dispatchEvent(new Event('offline'));
    expect(monitor.getState().isOnline).toBe(true);
    await probe.answer(ONLINE);
    expect(monitor.getState().isOnline).toBe(true);
    monitor.stop();
  });

  it('probes every 12 seconds and stops its timer and listeners on stop', async () => {
    const check = vi.fn(() => Promise.resolve(ONLINE));
    const monitor = monitorWith(check);
    monitor.start();
    await vi.advanceTimersByTimeAsync(11999);
    expect(check).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(check).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(12000);
    expect(check).toHaveBeenCalledTimes(3);
    monitor.stop();
    win.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(60000);
    expect(check).toHaveBeenCalledTimes(3);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CloseRequestEvent } from '../../foundation/windowShell';
import { createCloseGuard, isRunningForClose, RESTORE_WAIT_MS, type CloseGuardDeps } from './closeGuard';
import { guardReloadKey, isReloadKey } from './reloadGuard';

let logs: string[];

beforeEach(() => {
  logs = [];
  for (const level of ['log', 'info', 'warn', 'error'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      logs.push(args.map((a) => (a instanceof Error ? a.message : String(a))).join(' '));
    });
  }
});
afterEach(() => vi.restoreAllMocks());

function setup(overrides: Partial<CloseGuardDeps> = {}) {
  let handler: ((event: CloseRequestEvent) => void | Promise<void>) | null = null;
  const unregister = vi.fn(() => {
    handler = null;
    return Promise.resolve();
  });
  let running = false;
  const markClosing = vi.fn(() => Promise.resolve());
  const onCloseRequested = vi.fn((h: (event: CloseRequestEvent) => void | Promise<void>) => {
    handler = h;
    return Promise.resolve(unregister);
  });
  const guard = createCloseGuard({ onCloseRequested, isTimerRunning: () => running, markClosing, ...overrides });
  // What the window shell does with a close request: run the handler, close unless prevented.
  async function requestClose(): Promise<'closed' | 'kept'> {
    let prevented = false;
    await handler?.({ preventDefault: () => (prevented = true) });
    return prevented ? 'kept' : 'closed';
  }
  return {
    guard,
    onCloseRequested,
    unregister,
    markClosing,
    requestClose,
    setRunning: (value: boolean) => (running = value),
    hasHandler: () => handler !== null,
  };
}

describe('close guard', () => {
  it('blocks the close while a timer runs, calls the callback and writes no closedAt', async () => {
    const t = setup();
    const onBlocked = vi.fn();
    await t.guard.install(onBlocked);
    t.setRunning(true);
    expect(await t.requestClose()).toBe('kept');
    expect(onBlocked).toHaveBeenCalledTimes(1);
    expect(t.markClosing).not.toHaveBeenCalled();
    expect(logs).toEqual([
      '[CloseGuard] Initialized successfully',
      '[CloseGuard] Window close requested, checking timer state...',
      '[CloseGuard] Timer is running - BLOCKING close',
    ]);
  });

  it('without a running timer records the closing time first and lets the close go on', async () => {
    const t = setup();
    const order: string[] = [];
    t.markClosing.mockImplementation(async () => {
      await Promise.resolve();
      order.push('markClosing');
    });
    const onBlocked = vi.fn();
    await t.guard.install(onBlocked);
    const result = await t.requestClose();
    order.push(result);
    expect(order).toEqual(['markClosing', 'closed']);
    expect(onBlocked).not.toHaveBeenCalled();
    expect(logs).toContain('[CloseGuard] No running timer - allowing close');
  });

  it('installs once per page', async () => {
    const t = setup();
    await t.guard.install(vi.fn());
    await t.guard.install(vi.fn());
    expect(t.onCloseRequested).toHaveBeenCalledTimes(1);
    expect(logs).toContain('[CloseGuard] Already initialized');
  });

  it('remove unregisters and forgets the callback; a later install works again', async () => {
    const t = setup();
    const first = vi.fn();
    await t.guard.install(first);
    await t.guard.remove();
    expect(t.unregister).toHaveBeenCalledTimes(1);
    expect(t.hasHandler()).toBe(false);
    expect(logs).toContain('[CloseGuard] Cleaned up');
    const second = vi.fn();
    await t.guard.install(second);
    t.setRunning(true);
    await t.requestClose();
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
  });

  it('a remove during a pending install still unregisters (React StrictMode mounts twice)', async () => {
    const t = setup();
    void t.guard.install(vi.fn());
    await t.guard.remove();
    expect(t.unregister).toHaveBeenCalledTimes(1);
    expect(t.guard.isInstalled()).toBe(false);
  });

  it('a failed registration is logged and may be tried again', async () => {
    const t = setup({ onCloseRequested: vi.fn(() => Promise.reject(new Error('no bridge'))) });
    await t.guard.install(vi.fn());
    expect(logs).toContain('[CloseGuard] Failed to initialize: no bridge');
    expect(t.guard.isInstalled()).toBe(false);
  });

  it('an unreadable timer state keeps the window open', async () => {
    const t = setup({ isTimerRunning: () => Promise.reject(new Error('x')) });
    const onBlocked = vi.fn();
    await t.guard.install(onBlocked);
    expect(await t.requestClose()).toBe('kept');
    expect(onBlocked).toHaveBeenCalled();
  });
});

describe('reload guard', () => {
  const key = (k: string, mods: { ctrlKey?: boolean; metaKey?: boolean } = {}) => ({
    key: k,
    ctrlKey: mods.ctrlKey ?? false,
    metaKey: mods.metaKey ?? false,
    preventDefault: vi.fn(),
    stopPropagation: vi.fn(),
  });

  it.each([
    ['F5', {}, true],
    ['r', { ctrlKey: true }, true],
    ['R', { ctrlKey: true }, true],
    ['r', { metaKey: true }, true],
    ['r', {}, false],
    ['F4', {}, false],
    ['s', { ctrlKey: true }, false],
  ] as const)('%s %j is a reload key: %s', (k, mods, expected) => {
    expect(isReloadKey(key(k, mods))).toBe(expected);
  });

  it('cancels reload keys only while a timer runs', () => {
    const onBlocked = vi.fn();
    const running = key('F5');
    expect(guardReloadKey(running, () => true, onBlocked)).toBe(true);
    expect(running.preventDefault).toHaveBeenCalled();
    expect(onBlocked).toHaveBeenCalledTimes(1);

    const idle = key('r', { ctrlKey: true });
    expect(guardReloadKey(idle, () => false, onBlocked)).toBe(false);
    expect(idle.preventDefault).not.toHaveBeenCalled();
    expect(onBlocked).toHaveBeenCalledTimes(1);
  });
});

describe('a close asked before the start-up restore has run', () => {
  function deps(opts: { running?: boolean; settled?: boolean; stored?: { wasLoggedOut: boolean } | null; settlesRunning?: boolean | null }) {
    let running = opts.running ?? false;
    let settled = opts.settled ?? false;
    let settle!: () => void;
    const whenSettled = new Promise<void>((resolve) => (settle = resolve));
    let expire!: () => void;
    const waited = new Promise<void>((resolve) => (expire = resolve));
    return {
      deps: {
        flag: {
          isRunning: () => running,
          restoreSettled: () => settled,
          whenRestoreSettled: () => whenSettled,
        },
        loadStored: vi.fn(() => Promise.resolve(opts.stored ?? null)),
        wait: vi.fn(() => waited),
      },
      // The restore ends, finding the timer running or not.
      settle(result: boolean) {
        running = result;
        settled = true;
        settle();
      },
      expire,
    };
  }

  it.each([
    ['flag says running', { running: true }, true],
    ['restore done, nothing runs', { settled: true, stored: { wasLoggedOut: false } }, false],
    ['nothing stored', { stored: null }, false],
    ['stored by a sign-out', { stored: { wasLoggedOut: true } }, false],
  ])('%s: answers at once', async (_name, opts, expected) => {
    const { deps: d } = deps(opts);
    expect(await isRunningForClose(d)).toBe(expected);
    expect(d.wait).not.toHaveBeenCalled();
  });

  it('a stored timer waits for the restore and follows what it found', async () => {
    for (const found of [true, false]) {
      const t = deps({ stored: { wasLoggedOut: false } });
      const answer = isRunningForClose(t.deps);
      await Promise.resolve();
      t.settle(found);
      expect(await answer).toBe(found);
    }
  });

  it('a restore that never comes lets the window close after the wait', async () => {
    const t = deps({ stored: { wasLoggedOut: false } });
    const answer = isRunningForClose(t.deps);
    await vi.waitFor(() => expect(t.deps.wait).toHaveBeenCalledWith(RESTORE_WAIT_MS));
    t.expire();
    expect(await answer).toBe(false);
  });
});

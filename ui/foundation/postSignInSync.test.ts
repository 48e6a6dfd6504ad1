import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  countPendingWork,
  registerForceSync,
  registerPendingCounter,
  resetLocalSettings,
  runPostSignInSyncCheck,
} from './postSignInSync';

let logs: string[];
const cleanups: (() => void)[] = [];

beforeEach(() => {
  logs = [];
  for (const level of ['log', 'info', 'warn', 'error'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      logs.push(args.map((a) => (a instanceof Error ? a.message : typeof a === 'string' ? a : JSON.stringify(a))).join(' '));
    });
  }
});

afterEach(() => {
  while (cleanups.length) cleanups.pop()?.();
  vi.restoreAllMocks();
});

const settle = () => new Promise((r) => setTimeout(r, 0));
const reg = (remove: () => void) => cleanups.push(remove);

describe('pending counters', () => {
  it('adds what the registered queues count; a failing counter counts 0', async () => {
    reg(registerPendingCounter('timeEntries', () => 2));
    reg(registerPendingCounter('pendingStops', () => Promise.resolve(1)));
    reg(registerPendingCounter('screenshots', () => Promise.reject(new Error('store'))));
    expect(await countPendingWork()).toBe(3);
    expect(logs).toContain('[Auth] Failed to count pending screenshots: store');
  });

  it('a registration under the same name replaces the old one; removal only removes its own', async () => {
    const removeOld = registerPendingCounter('usage', () => 5);
    reg(registerPendingCounter('usage', () => 1));
    removeOld();
    expect(await countPendingWork()).toBe(1);
  });
});

describe('runPostSignInSyncCheck', () => {
  it('offline: logs and neither counts nor syncs', async () => {
    const countPending = vi.fn(() => Promise.resolve(4));
    const sync = vi.fn(() => Promise.resolve({}));
    await runPostSignInSyncCheck({ isBackendReachable: () => Promise.resolve(false), countPending, getForceSync: () => sync });
    expect(countPending).not.toHaveBeenCalled();
    expect(sync).not.toHaveBeenCalled();
    expect(logs).toEqual([
      '[Auth] Checking for pending offline data to sync after login...',
      '[Auth] Offline after login - will sync when connection is available',
    ]);
  });

  it('nothing pending: no sync', async () => {
    const sync = vi.fn(() => Promise.resolve({}));
    await runPostSignInSyncCheck({ isBackendReachable: () => Promise.resolve(true), countPending: () => Promise.resolve(0), getForceSync: () => sync });
    expect(sync).not.toHaveBeenCalled();
    expect(logs).toContain('[Auth] No pending data to sync after login');
  });

  it('a single pending stop starts a full sync without waiting for it', async () => {
    reg(registerPendingCounter('pendingStops', () => 1));
    let finish!: (value: { success: boolean; errors: string[] }) => void;
    const sync = vi.fn(() => new Promise<{ success: boolean; errors: string[] }>((r) => (finish = r)));
    reg(registerForceSync(sync));
    await runPostSignInSyncCheck({ isBackendReachable: () => Promise.resolve(true) });
    expect(sync).toHaveBeenCalledTimes(1);
    expect(logs).toContain('[Auth] Found 1 pending items - triggering auto-sync');
    finish({ success: true, errors: [] });
    await settle();
    expect(logs).toContain('[Auth] ✓ Auto-sync completed successfully after login');
  });

  it.each([
    [{ success: false, errors: ['stop 4 failed'] }, '[Auth] ⚠ Auto-sync completed with some issues: ["stop 4 failed"]'],
    [{ errors: ['x'] }, '[Auth] ⚠ Auto-sync completed with some issues: ["x"]'],
  ])('reports a sync with issues (%j)', async (outcome, line) => {
    await runPostSignInSyncCheck({
      isBackendReachable: () => Promise.resolve(true),
      countPending: () => Promise.resolve(2),
      getForceSync: () => () => Promise.resolve(outcome),
    });
    await settle();
    expect(logs).toContain(line);
  });

  it('reports a failed sync, and a missing sync engine as a failure', async () => {
    await runPostSignInSyncCheck({
      isBackendReachable: () => Promise.resolve(true),
      countPending: () => Promise.resolve(2),
      getForceSync: () => () => Promise.reject(new Error('500')),
    });
    await runPostSignInSyncCheck({
      isBackendReachable: () => Promise.resolve(true),
      countPending: () => Promise.resolve(2),
      getForceSync: () => null,
    });
    await settle();
    expect(logs).toContain('[Auth] ✗ Auto-sync failed after login: 500');
    expect(logs).toContain('[Auth] ✗ Auto-sync failed after login: No sync engine is registered');
  });
});

describe('resetLocalSettings', () => {
  it('runs every reset and raises the first failure after trying all', async () => {
    const a = vi.fn(() => Promise.reject(new Error('screenshot')));
    const b = vi.fn();
    await expect(resetLocalSettings([a, b])).rejects.toThrow('screenshot');
    expect(b).toHaveBeenCalled();
  });
});

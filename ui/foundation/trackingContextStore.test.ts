import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeNative } from './testing/fakeNative';
import { restartUi } from './testing/restart';

const FILE = 'tracker-context.json';
const KEY = 'active_tracking_context';
let native: FakeNative;
let logs: string[];

async function load() {
  const ctx = await import('./trackingContextStore');
  const http = await import('./http');
  return { store: ctx.createTrackingContextStore(), http };
}

beforeEach(async () => {
  vi.useFakeTimers({ now: new Date('2026-03-02T09:30:00.000Z'), toFake: ['Date'] });
  const { FakeNative } = await import('./testing/fakeNative');
  native = new FakeNative();
  await restartUi(native);
  logs = [];
  for (const level of ['log', 'info', 'warn', 'error'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      logs.push(args.map((a) => (a instanceof Error ? a.message : String(a))).join(' '));
    });
  }
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const choice = {
  organizationId: 2,
  projectId: 3,
  projectName: 'Driver App',
  clientId: 11,
  clientName: 'Northwind',
  taskId: null,
  taskName: null,
};

describe('trackingContextStore', () => {
  it('set stamps savedAt, writes store and mirror, and sets the active organisation id', async () => {
    const { store, http } = await load();
    await store.set(choice);
    const saved = { ...choice, savedAt: '2026-03-02T09:30:00.000Z' };
    expect(native.savedValue(FILE, KEY)).toEqual(saved);
    expect(JSON.parse(native.localStorage.getItem(KEY) ?? 'null')).toEqual(saved);
    expect(http.getActiveOrganizationId()).toBe(2);
    expect(logs).toContain('[OrgCtx] saved orgId=2 projectId=3 taskId=null clientId=11 projectName="Driver App" taskName=null');
  });

  it('restore after a restart loads the context and pushes its organisation into the HTTP client', async () => {
    await (await load()).store.set(choice);
    await restartUi(native);
    const { store, http } = await load();
    expect(http.getActiveOrganizationId()).toBeNull();
    expect(await store.restore()).toMatchObject({ organizationId: 2, projectId: 3 });
    expect(http.getActiveOrganizationId()).toBe(2);
    expect(logs).toContain('[OrgCtx] restored orgId=2 to HTTP client');
  });

  it('load falls back to the mirror when the store fails', async () => {
    const { store } = await load();
    await store.set(choice);
    native.storeFailure = (call) => (call.name === 'store:get' ? 'disk error' : null);
    expect(await store.load()).toMatchObject({ projectId: 3 });
    expect(logs.some((l) => l.startsWith('[OrgCtx] Failed to load context:'))).toBe(true);
  });

  it('clear removes store and mirror and the organisation id (sign-out leaves nothing to restore)', async () => {
    const { store, http } = await load();
    await store.set(choice);
    await store.clear('logout');
    expect(native.savedValue(FILE, KEY)).toBeUndefined();
    expect(native.localStorage.getItem(KEY)).toBeNull();
    expect(http.getActiveOrganizationId()).toBeNull();
    expect(logs).toContain('[OrgCtx] cleared (reason: logout)');
    await restartUi(native);
    const again = await load();
    expect(await again.store.restore()).toBeNull();
    expect(again.http.getActiveOrganizationId()).toBeNull();
  });

  it('a failed write is logged and the choice still holds for this run', async () => {
    const { store, http } = await load();
    native.storeFailure = (call) => (call.name === 'store:set' ? 'disk full' : null);
    await store.set(choice);
    expect(logs.some((l) => l.startsWith('[OrgCtx] Failed to save context:'))).toBe(true);
    expect(http.getActiveOrganizationId()).toBe(2);
  });
});

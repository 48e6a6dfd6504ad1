import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '../foundation/testing/fakeNative';
import { restartUi } from '../foundation/testing/restart';
import type { Scheduler } from '../foundation/timers';
import type * as TimerStateModule from './timerStateStore';

const FILE = 'tracker-timer-state.json';
let native: FakeNative;
let now: number;
let clock: Scheduler;

const start = (fields: Partial<TimerStateModule.TimerStateInput> = {}): TimerStateModule.TimerStateInput => ({
  serverId: 42,
  clientUid: null,
  source: 'server',
  projectId: 3,
  projectName: 'Driver App',
  clientId: null,
  clientName: null,
  taskId: null,
  taskName: null,
  notes: '',
  startedAt: '2025-03-04T09:00:00.000Z',
  ...fields,
});

async function freshStore() {
  const { systemScheduler } = await import('../foundation/timers');
  clock = { ...systemScheduler, now: () => now };
  const mod = await import('./timerStateStore');
  return mod.createTimerStateStore(clock);
}

beforeEach(async () => {
  now = Date.parse('2025-03-04T10:00:00.000Z');
  native = new FakeNative();
  await restartUi(native);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('saving and loading', () => {
  it('stamps savedAt and wasLoggedOut, writes mirror and store, and publishes the record', async () => {
    const store = await freshStore();
    const seen: unknown[] = [];
    store.subscribe(() => seen.push(store.getState()));
    await store.save({ ...start(), wasLoggedOut: true });
    const saved = native.savedValue(FILE, 'running_timer');
    expect(saved).toMatchObject({ serverId: 42, savedAt: '2025-03-04T10:00:00.000Z', wasLoggedOut: false });
    expect(JSON.parse(native.localStorage.getItem('running_timer') ?? 'null')).toEqual(saved);
    expect(seen).toEqual([saved]);
  });

  it('after a normal stop and a restart no timer is recovered, also when the store does not open in time', async () => {
    let store = await freshStore();
    await store.save(start());
    await store.clear('stopped');
    await restartUi(native);
    store = await freshStore();
    expect(await store.getRecoverableState()).toBeNull();

    vi.useFakeTimers();
    await restartUi(native);
    native.storeOpenDelayMs = 1000;
    store = await freshStore();
    const recovered = store.getRecoverableState();
    await vi.advanceTimersByTimeAsync(250);
    expect(await recovered).toBeNull();
  });

  it('a record restored from the mirror has the start data but not the later runtime updates', async () => {
    let store = await freshStore();
    await store.save(start());
    await store.updateRuntimeState({ notes: 'later', mouse_count: 9 });
    expect(native.savedValue(FILE, 'running_timer')).toMatchObject({ notes: 'later', mouse_count: 9 });
    native.storeFailure = (call) => (call.name === 'store:get' ? 'disk unreadable' : null);
    await restartUi(native);
    store = await freshStore();
    const loaded = await store.load();
    expect(loaded).toMatchObject({ serverId: 42, notes: '', startedAt: '2025-03-04T09:00:00.000Z' });
    expect(loaded).not.toHaveProperty('mouse_count');
    expect(console.error).toHaveBeenCalledWith('[TimerPersist] Failed to load timer state:', expect.any(Error));
  });
});

describe('runtime updates', () => {
  it('replace exactly the fields given, in the store only', async () => {
    const store = await freshStore();
    await store.save(start({ notes: 'a' }));
    const mirrored = native.localStorage.getItem('running_timer');
    now += 5000;
    await store.updateRuntimeState({ lastActivityAt: '2025-03-04T10:00:04.000Z', keyboard_count: 3 });
    expect(native.savedValue(FILE, 'running_timer')).toMatchObject({
      notes: 'a',
      lastActivityAt: '2025-03-04T10:00:04.000Z',
      keyboard_count: 3,
      savedAt: '2025-03-04T10:00:05.000Z',
    });
    expect(native.localStorage.getItem('running_timer')).toBe(mirrored);
  });

  it('write nothing when no timer runs', async () => {
    const store = await freshStore();
    await store.updateRuntimeState({ notes: 'x' });
    await store.markClosing();
    expect(native.storeCallNames(FILE)).not.toContain('store:set');
  });

  it('overlapping with other writers neither lose a field nor revive a cleared timer', async () => {
    const store = await freshStore();
    await store.save(start());
    await Promise.all([
      store.updateRuntimeState({ notes: 'typed' }),
      store.updateRuntimeState({ mouse_count: 5 }),
      store.markClosing(),
    ]);
    expect(native.savedValue(FILE, 'running_timer')).toMatchObject({ notes: 'typed', mouse_count: 5, closedAt: expect.any(String) as unknown });
    await Promise.all([store.clear('stopped'), store.updateRuntimeState({ notes: 'late' })]);
    expect(native.savedValue(FILE, 'running_timer')).toBeUndefined();
  });

  it('fail with their log line when the store cannot be opened in time', async () => {
    vi.useFakeTimers();
    const store = await freshStore();
    native.localStorage.setItem('running_timer', JSON.stringify({ ...start(), savedAt: 'x', wasLoggedOut: false }));
    native.storeOpenDelayMs = 1000;
    const update = store.updateRuntimeState({ notes: 'x' });
    await vi.advanceTimersByTimeAsync(1000);
    await update;
    expect(console.error).toHaveBeenCalledWith('[TimerPersist] Failed to update runtime state:', expect.any(Error));
  });
});

describe('sign-out protection', () => {
  it('a record left behind by an interrupted logout clear is never recovered', async () => {
    let store = await freshStore();
    await store.save(start());
    native.storeFailure = (call) => (call.name === 'store:delete' ? 'interrupted' : null);
    await store.clear('logout');
    expect(native.savedValue(FILE, 'running_timer')).toMatchObject({ wasLoggedOut: true });
    native.storeFailure = null;
    await restartUi(native);
    store = await freshStore();
    expect(await store.getRecoverableState()).toBeNull();
    expect(console.info).toHaveBeenCalledWith('[TimerPersist] State exists but was from logout, not recovering');
    expect(native.savedValue(FILE, 'running_timer')).toBeUndefined();
  });
});

describe('last stop reason', () => {
  it('is saved with its time, read back and cleared, beside the running timer', async () => {
    const store = await freshStore();
    await store.save(start());
    await store.saveLastStopReason('shutdown');
    expect(await store.getLastStopInfo()).toEqual({ reason: 'shutdown', timestamp: '2025-03-04T10:00:00.000Z' });
    await store.clearLastStopReason();
    expect(await store.getLastStopInfo()).toBeNull();
    expect(native.savedValue(FILE, 'running_timer')).toMatchObject({ serverId: 42 });
  });
});

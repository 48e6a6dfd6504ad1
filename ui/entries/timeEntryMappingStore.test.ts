import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '../foundation/testing/fakeNative';
import { restartUi } from '../foundation/testing/restart';
import type { Scheduler } from '../foundation/timers';
import type * as MappingModule from './timeEntryMappingStore';

const FILE = 'tracker-timeentry-mapping.json';
const T0 = Date.parse('2025-03-04T10:00:00.000Z');
const DAY = 24 * 60 * 60 * 1000;
const iso = (ms: number) => new Date(ms).toISOString();
let native: FakeNative;
let now: number;
let clock: Scheduler;
let mod: typeof MappingModule;

beforeEach(async () => {
  native = new FakeNative();
  await restartUi(native);
  now = T0;
  const { systemScheduler } = await import('../foundation/timers');
  clock = { ...systemScheduler, now: () => now };
  mod = await import('./timeEntryMappingStore');
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.restoreAllMocks();
});

const saved = () => native.savedValue(FILE, 'mappings') as MappingModule.TimeEntryMapping[];

describe('id mappings', () => {
  it('bulkUpsert counts only new pairs and refreshes synced_at of the ones present', async () => {
    const store = mod.createTimeEntryMappingStore({ scheduler: clock });
    await store.setMapping('a', 1);
    expect(console.info).toHaveBeenCalledWith('[MappingStore] Set mapping: a -> 1');
    now += 5000;
    expect(await store.bulkUpsert(new Map([['a', 1], ['b', 2]]))).toBe(1);
    expect(saved()).toEqual([
      { client_uid: 'a', server_id: 1, synced_at: iso(T0 + 5000) },
      { client_uid: 'b', server_id: 2, synced_at: iso(T0 + 5000) },
    ]);
    expect(console.info).toHaveBeenCalledWith('[MappingStore] Bulk upserted 2 mappings (1 new)');
    expect(await store.toIdMap()).toEqual(new Map([['a', 1], ['b', 2]]));
  });

  it('an empty map writes nothing; a failing bulk write gives 0; a failing setMapping raises', async () => {
    const store = mod.createTimeEntryMappingStore({ scheduler: clock });
    expect(await store.bulkUpsert({})).toBe(0);
    expect(native.storeCallNames(FILE)).toEqual([]);
    native.storeFailure = (call) => (call.name === 'store:set' ? 'disk full' : null);
    expect(await store.bulkUpsert({ a: 1 })).toBe(0);
    expect(console.error).toHaveBeenCalledWith('[MappingStore] Failed to bulk upsert:', expect.any(Error));
    await expect(store.setMapping('a', 1)).rejects.toThrow('disk full');
    native.storeFailure = () => 'unreadable';
    expect(await store.loadAll()).toEqual([]);
    expect(console.error).toHaveBeenCalledWith('[MappingStore] Failed to load mappings:', expect.any(Error));
  });
});

describe('mapping retention', () => {
  const seed = () =>
    native.seedStore(FILE, {
      mappings: [
        { client_uid: 'old-free', server_id: 1, synced_at: iso(T0 - 31 * DAY) },
        { client_uid: 'old-screenshot', server_id: 2, synced_at: iso(T0 - 90 * DAY) },
        { client_uid: 'old-webcam', server_id: 3, synced_at: iso(T0 - 90 * DAY) },
        { client_uid: 'old-usage', server_id: 4, synced_at: iso(T0 - 90 * DAY) },
        { client_uid: 'old-queued', server_id: 5, synced_at: iso(T0 - 90 * DAY) },
        { client_uid: 'recent', server_id: 6, synced_at: iso(T0 - 29 * DAY) },
      ],
    });

  it('drops only old pairs that nothing queued still names', async () => {
    seed();
    native.seedStore('tracker-screenshot-queue.json', {
      screenshots_queue: [{ client_uid: 's1', offline_time_entry_client_uid: 'old-screenshot', time_entry_id: null }],
    });
    native.seedStore('tracker-cam-capture-queue.json', { cam_captures_queue: [{ client_uid: 'c1', offline_time_entry_client_uid: 'old-webcam' }] });
    native.seedStore('tracker-usage-queue.json', { usage_queue: [{ offline_time_entry_client_uid: 'old-usage' }] });
    native.seedStore('tracker-offline-queue.json', { time_entries_queue: [{ client_uid: 'old-queued', status: 'synced' }] });
    const store = mod.createTimeEntryMappingStore({ scheduler: clock });
    await store.setMapping('new', 7);
    expect(saved().map((m) => m.client_uid)).toEqual(['old-screenshot', 'old-webcam', 'old-usage', 'old-queued', 'recent', 'new']);
    expect(console.info).toHaveBeenCalledWith('[MappingStore] Pruned 1 mappings older than 30 days');
  });

  it('prunes nothing when a referring queue cannot be read, and at most once a day', async () => {
    seed();
    native.seedStore('tracker-usage-queue.json', { usage_queue: 'corrupt' });
    const store = mod.createTimeEntryMappingStore({ scheduler: clock });
    await store.setMapping('new', 7);
    expect(saved()).toHaveLength(7);
    native.seedStore('tracker-usage-queue.json', { usage_queue: [] });
    now += DAY - 1;
    await store.setMapping('new', 7);
    expect(saved()).toHaveLength(7);
    now += 1;
    await store.setMapping('new', 7);
    expect(saved().map((m) => m.client_uid)).toEqual(['recent', 'new']);
  });
});

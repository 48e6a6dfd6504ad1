import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeNative } from './testing/fakeNative';
import { restartUi } from './testing/restart';
import type * as StoreHandles from './storeHandle';

let native: FakeNative;
let stores: typeof StoreHandles;

beforeEach(async () => {
  const { FakeNative } = await import('./testing/fakeNative');
  native = new FakeNative();
  await restartUi(native);
  stores = await import('./storeHandle');
});

afterEach(() => {
  vi.useRealTimers();
});

describe('guarded open', () => {
  it('keeps the handle of a quick open and does not open again', async () => {
    const first = await stores.openStoreGuarded('tracker-auth.json');
    const second = await stores.openStoreGuarded('tracker-auth.json');
    expect(first).not.toBeNull();
    expect(second).toBe(first);
    expect(native.storeCallNames('tracker-auth.json')).toEqual(['store:open']);
  });

  it('gives nothing when the open takes longer than 200 ms, and the next call retries', async () => {
    vi.useFakeTimers();
    native.storeOpenDelayMs = 500;
    const slow = stores.openStoreGuarded('tracker-auth.json');
    let settled = false;
    void slow.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(199);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await slow).toBeNull();

    // The late open finishing does not leave a handle behind.
    await vi.advanceTimersByTimeAsync(400);
    native.storeOpenDelayMs = 0;
    const retry = await stores.openStoreGuarded('tracker-auth.json');
    expect(retry).not.toBeNull();
    expect(native.storeCallNames('tracker-auth.json')).toEqual(['store:open', 'store:open']);
  });

  it('turns an open error into nothing instead of throwing', async () => {
    expect(await stores.openStoreGuarded('../escape.json')).toBeNull();
    native.storeFailure = () => 'disk on fire';
    expect(await stores.openStoreGuarded('tracker-device.json')).toBeNull();
  });
});

describe('plain open', () => {
  it('waits for a slow store and keeps the handle', async () => {
    vi.useFakeTimers();
    native.storeOpenDelayMs = 5000;
    const opening = stores.openStore('tracker-pending-stops.json');
    await vi.advanceTimersByTimeAsync(5000);
    const handle = await opening;
    expect(handle.path).toBe('tracker-pending-stops.json');
    expect(await stores.openStore('tracker-pending-stops.json')).toBe(handle);
  });

  it('propagates the native rejection and tries again on the next call', async () => {
    await expect(stores.openStore('a/b.json')).rejects.toThrow('Invalid store file name: a/b.json');
    native.storeFailure = () => 'busy';
    await expect(stores.openStore('tracker-usage-queue.json')).rejects.toThrow('busy');
    native.storeFailure = null;
    await expect(stores.openStore('tracker-usage-queue.json')).resolves.toBeInstanceOf(stores.StoreHandle);
  });
});

describe('store handle', () => {
  it('passes every operation to the facility', async () => {
    const store = await stores.openStore('tracker-client-cache.json');
    expect(await store.get('clients')).toBeUndefined();
    await store.set('clients', [{ id: 1 }]);
    await store.set('projects_1', null);
    expect(await store.get('clients')).toEqual([{ id: 1 }]);
    expect(await store.get('projects_1')).toBeNull();
    expect(await store.has('clients')).toBe(true);
    expect(await store.keys()).toEqual(['clients', 'projects_1']);
    expect(await store.values()).toEqual([[{ id: 1 }], null]);
    expect(await store.entries()).toEqual([
      ['clients', [{ id: 1 }]],
      ['projects_1', null],
    ]);
    expect(await store.length()).toBe(2);
    expect(await store.delete('projects_1')).toBe(true);
    expect(await store.delete('projects_1')).toBe(false);
    await store.clear();
    expect(await store.length()).toBe(0);
  });

  it('writes a change to disk only through the saving helpers', async () => {
    const store = await stores.openStore('tracker-pending-timer.json');
    await store.set('pending_timer', { a: 1 });
    expect(native.savedValue('tracker-pending-timer.json', 'pending_timer')).toBeUndefined();
    await store.setAndSave('pending_timer', { a: 2 });
    expect(native.savedValue('tracker-pending-timer.json', 'pending_timer')).toEqual({ a: 2 });
    await store.deleteAndSave('pending_timer');
    expect(native.savedValue('tracker-pending-timer.json', 'pending_timer')).toBeUndefined();
    // One call per change: the write and the save go together.
    expect(native.storeCallNames('tracker-pending-timer.json').slice(-2)).toEqual(['store:set_and_save', 'store:delete_and_save']);
  });

  it('reload drops unsaved changes and reset empties the file', async () => {
    const store = await stores.openStore('idle-settings.json');
    await store.setAndSave('settings', { enabled: true });
    await store.set('settings', { enabled: false });
    await store.reload();
    expect(await store.get('settings')).toEqual({ enabled: true });
    await store.reset();
    expect(await store.keys()).toEqual([]);
  });
});

describe('remembered values of files only this page writes', () => {
  const gets = (file: string) => native.storeCallNames(file).filter((n) => n === 'store:get').length;

  it('reads a key once; writes go out in order and are read back without a call, as copies', async () => {
    const file = 'tracker-usage-queue.json';
    native.seedStore(file, { usage_queue: [{ id: 'a' }] });
    const store = await stores.openStore(file);
    const first = await store.get<{ id: string }[]>('usage_queue');
    first?.push({ id: 'changed by the caller' });
    expect(await store.get('usage_queue')).toEqual([{ id: 'a' }]);
    expect(await store.get('missing')).toBeUndefined();
    expect(await store.get('missing')).toBeUndefined();
    expect(gets(file)).toBe(2);

    await store.setAndSave('usage_queue', [{ id: 'b', at: undefined }]);
    expect(await store.get('usage_queue')).toEqual([{ id: 'b' }]);
    await store.deleteAndSave('usage_queue');
    expect(await store.get('usage_queue')).toBeUndefined();
    expect(gets(file)).toBe(2);
    expect(native.storeCallNames(file).slice(-2)).toEqual(['store:set_and_save', 'store:delete_and_save']);
  });

  it('asks again after a failed write or a reload, and never keeps an answer older than a write', async () => {
    const file = 'tracker-pending-stops.json';
    const store = await stores.openStore(file);
    await store.set('pending_stops', [1]);
    native.storeFailure = (call) => (call.name === 'store:set' ? 'disk full' : null);
    await expect(store.set('pending_stops', [2])).rejects.toThrow('disk full');
    native.storeFailure = null;

    // The failed write left nothing remembered: this read goes out, and a write made while
    // it is on its way is newer than its answer.
    const reading = store.get('pending_stops');
    const writing = store.set('pending_stops', [3]);
    expect(await reading).toEqual([1]);
    await writing;
    expect(await store.get('pending_stops')).toEqual([3]);
    expect(gets(file)).toBe(1);

    await store.reload();
    expect(await store.get('pending_stops')).toBeUndefined();
    expect(gets(file)).toBe(2);
  });

  it('keys others write are read from the facility every time', async () => {
    const file = 'tracker-timer-state.json';
    const store = await stores.openStore(file);
    await store.get('last_stop_info');
    await store.get('last_stop_info');
    await store.get('running_timer');
    await store.get('running_timer');
    expect(gets(file)).toBe(3);
    const other = await stores.openStore('tracker-client-cache.json');
    await other.get('clients');
    await other.get('clients');
    expect(gets('tracker-client-cache.json')).toBe(2);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeNative } from './testing/fakeNative';
import { restartUi } from './testing/restart';
import type * as Mirrored from './mirroredStore';

let native: FakeNative;
let MirroredStore: typeof Mirrored.MirroredStore;

beforeEach(async () => {
  const { FakeNative } = await import('./testing/fakeNative');
  native = new FakeNative();
  await restartUi(native);
  ({ MirroredStore } = await import('./mirroredStore'));
});

afterEach(() => {
  vi.useRealTimers();
});

describe('mirrored store with a working store file', () => {
  it('writes local storage first, then the store and its save in one call', async () => {
    const store = MirroredStore.forFile('tracker-context.json');
    const context = { organizationId: 3, projectId: 7 };
    await store.set('active_tracking_context', context);
    expect(native.localStorage.getItem('active_tracking_context')).toBe(JSON.stringify(context));
    expect(native.savedValue('tracker-context.json', 'active_tracking_context')).toEqual(context);
    expect(native.storeCallNames('tracker-context.json')).toEqual(['store:open', 'store:set_and_save']);
  });

  it('mirrors only the listed keys', async () => {
    const store = MirroredStore.forFile('tracker-timer-state.json');
    await store.set('last_stop_info', { reason: 'manual' });
    expect(native.localStorage.getItem('last_stop_info')).toBeNull();
    expect(native.savedValue('tracker-timer-state.json', 'last_stop_info')).toEqual({ reason: 'manual' });
  });

  it('reads the store first and falls back to the mirror when the key is absent or empty', async () => {
    const store = MirroredStore.forFile('tracker-auth.json');
    native.localStorage.setItem('auth_token', 'from-mirror');
    expect(await store.get('auth_token')).toBe('from-mirror');
    native.seedStore('tracker-auth.json', { auth_token: '' });
    await store.open().then((h) => h?.reload());
    expect(await store.get('auth_token')).toBe('from-mirror');
    native.seedStore('tracker-auth.json', { auth_token: 'from-store' });
    await store.open().then((h) => h?.reload());
    expect(await store.get('auth_token')).toBe('from-store');
  });

  it('parses JSON mirrors and treats unreadable JSON as absent', () => {
    const store = MirroredStore.forFile('tracker-offline-queue.json');
    native.localStorage.setItem('time_entries_queue', '[{"client_uid":"u1"}]');
    expect(store.readMirror('time_entries_queue')).toEqual([{ client_uid: 'u1' }]);
    native.localStorage.setItem('time_entries_queue', '[{broken');
    expect(store.readMirror('time_entries_queue')).toBeUndefined();
  });

  it('removes a value from both places, and clear empties the file and the mirrors', async () => {
    const store = MirroredStore.forFile('tracker-auth.json');
    await store.set('auth_token', 't');
    await store.set('auth_user', { id: 1 });
    await store.remove('auth_token');
    expect(native.localStorage.getItem('auth_token')).toBeNull();
    expect(native.savedValue('tracker-auth.json', 'auth_token')).toBeUndefined();
    await store.clear();
    expect(native.localStorage.items.size).toBe(0);
    expect(native.disk.get('tracker-auth.json')).toBe('{}');
  });
});

describe('mirrored store with a store facility slower than 200 ms', () => {
  it.each([
    ['tracker-auth.json', 'auth_token', 'token-1', 'token-1'],
    ['tracker-api-config.json', 'api_base_url', 'https://x.test/api/v1', 'https://x.test/api/v1'],
    ['tracker-device.json', 'device_id', 'id-1', 'id-1'],
    ['tracker-timer-state.json', 'running_timer', { source: 'offline' }, '{"source":"offline"}'],
    ['tracker-offline-queue.json', 'time_entries_queue', [{ client_uid: 'u' }], '[{"client_uid":"u"}]'],
  ] as const)('%s: %s is written to and read from local storage', async (file, key, value, mirrored) => {
    vi.useFakeTimers();
    native.storeOpenDelayMs = 1000;
    const store = MirroredStore.forFile(file);

    const writing = store.set(key, value);
    await vi.advanceTimersByTimeAsync(200);
    await writing;
    expect(native.localStorage.getItem(key)).toBe(mirrored);

    const reading = store.get(key);
    await vi.advanceTimersByTimeAsync(200);
    expect(await reading).toEqual(value);
    expect(native.storeCallNames(file).every((name) => name === 'store:open')).toBe(true);
  });
});

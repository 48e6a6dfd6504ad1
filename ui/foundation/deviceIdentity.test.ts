import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeNative } from './testing/fakeNative';
import { restartUi } from './testing/restart';
import type * as DeviceIdentity from './deviceIdentity';

const FILE = 'tracker-device.json';
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
let native: FakeNative;
let identity: typeof DeviceIdentity;

async function restart(): Promise<void> {
  await restartUi(native);
  identity = await import('./deviceIdentity');
}

beforeEach(async () => {
  const { FakeNative } = await import('./testing/fakeNative');
  native = new FakeNative();
  await restart();
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('getDeviceId', () => {
  it('creates one id on a fresh installation, even for overlapping first calls', async () => {
    const [a, b] = await Promise.all([identity.deviceIdentity.getDeviceId(), identity.deviceIdentity.getDeviceId()]);
    expect(a).toMatch(UUID_V4);
    expect(b).toBe(a);
    expect(await identity.deviceIdentity.getDeviceId()).toBe(a);
    expect(native.localStorage.getItem('device_id')).toBe(a);
    expect(native.savedValue(FILE, 'device_id')).toBe(a);
    expect(console.info).toHaveBeenCalledTimes(1);
    expect(console.info).toHaveBeenCalledWith(`[DeviceIdentity] Generated new Device ID: ${a}`);
  });

  it('survives a restart', async () => {
    const first = await identity.deviceIdentity.getDeviceId();
    await restart();
    expect(await identity.deviceIdentity.getDeviceId()).toBe(first);
    expect(console.info).toHaveBeenLastCalledWith(`[DeviceIdentity] Retrieved existing Device ID: ${first}`);
  });

  it('finds an id kept only in local storage', async () => {
    native.localStorage.setItem('device_id', 'local-id');
    expect(await identity.deviceIdentity.getDeviceId()).toBe('local-id');
  });

  it('falls back to local storage when the store fails', async () => {
    native.localStorage.setItem('device_id', 'local-id');
    native.storeFailure = (call) => (call.name === 'store:get' ? 'broken' : null);
    expect(await identity.deviceIdentity.getDeviceId()).toBe('local-id');
    expect(console.error).toHaveBeenCalledWith('[DeviceIdentity] Failed to get Device ID:', expect.any(Error));
  });

  it('uses an unsaved fallback id when nothing can be read or written', async () => {
    native.storeFailure = (call) => (call.name === 'store:get' ? 'broken' : null);
    const failingStorage = {
      getItem: () => null,
      setItem: () => {
        throw new Error('quota');
      },
      removeItem: () => undefined,
    };
    const mirror = await import('./localMirror');
    mirror.setMirrorStorage(failingStorage);
    const id = await identity.deviceIdentity.getDeviceId();
    expect(id).toMatch(UUID_V4);
    expect(console.warn).toHaveBeenCalledWith(`[DeviceIdentity] Using fallback Device ID: ${id}`);
    expect(native.savedValue(FILE, 'device_id')).toBeUndefined();
  });
});

describe('createUuidV4', () => {
  it('fills the version-4 pattern when the platform has no randomUUID', () => {
    const real = globalThis.crypto;
    vi.stubGlobal('crypto', { getRandomValues: (a: Uint8Array<ArrayBuffer>) => real.getRandomValues(a) });
    for (let i = 0; i < 50; i += 1) expect(identity.createUuidV4()).toMatch(UUID_V4);
    vi.stubGlobal('crypto', undefined);
    expect(identity.createUuidV4()).toMatch(UUID_V4);
  });
});

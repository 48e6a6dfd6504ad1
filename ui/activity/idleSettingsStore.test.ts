import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '../foundation/testing/fakeNative';
import { createIdleSettingsStore, IDLE_SETTINGS_FILE } from './idleSettingsStore';

let native: FakeNative;
beforeEach(() => {
  native = new FakeNative().install();
});

describe('idleSettingsStore', () => {
  it('migrates a stored prompt_on_return to auto_pause and writes it back', async () => {
    native.seedStore(IDLE_SETTINGS_FILE, { settings: { enabled: false, thresholdMinutes: 10, behavior: 'prompt_on_return' } });
    const info = vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const settings = await createIdleSettingsStore().load();
    expect(settings).toEqual({ enabled: false, thresholdMinutes: 10, behavior: 'auto_pause' });
    expect(native.savedValue(IDLE_SETTINGS_FILE, 'settings')).toEqual(settings);
    expect(info.mock.calls.some((c) => c[0] === '[IdleSettings] Migrating prompt_on_return to auto_pause')).toBe(true);
  });

  it('loads the stored fields over the defaults, and the defaults on a failure', async () => {
    native.seedStore(IDLE_SETTINGS_FILE, { settings: { thresholdMinutes: 3 } });
    const store = createIdleSettingsStore();
    expect(await store.load()).toEqual({ enabled: true, thresholdMinutes: 3, behavior: 'auto_pause' });
    expect(await store.hasPersistedData()).toBe(true);
    native.storeFailure = () => 'disk gone';
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(await store.load()).toEqual(store.getDefaults());
    expect(await store.hasPersistedData()).toBe(false);
  });

  it('subscribers get the loaded settings, then every save; update merges; reset restores the defaults', async () => {
    const store = createIdleSettingsStore();
    const seen: number[] = [];
    const off = store.subscribe((s) => seen.push(s.thresholdMinutes));
    await vi.waitFor(() => expect(seen).toEqual([5]));
    expect(await store.update({ thresholdMinutes: 15 })).toEqual({ enabled: true, thresholdMinutes: 15, behavior: 'auto_pause' });
    expect(native.savedValue(IDLE_SETTINGS_FILE, 'settings')).toMatchObject({ thresholdMinutes: 15 });
    await store.reset();
    off();
    await store.update({ thresholdMinutes: 1 });
    expect(seen).toEqual([5, 15, 5]);
  });

  it('a failed save is raised and nobody is told', async () => {
    const store = createIdleSettingsStore();
    const seen: unknown[] = [];
    store.subscribe((s) => seen.push(s));
    await vi.waitFor(() => expect(seen.length).toBe(1));
    native.storeFailure = (call) => (call.name === 'store:save' ? 'disk full' : null);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await expect(store.save({ enabled: false, thresholdMinutes: 1, behavior: 'auto_pause' })).rejects.toThrow('disk full');
    expect(seen.length).toBe(1);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeNative } from './testing/fakeNative';
import { restartUi } from './testing/restart';
import type * as AuthStore from './authStore';

const FILE = 'tracker-auth.json';
let native: FakeNative;
let authStore: typeof AuthStore.authStore;

beforeEach(async () => {
  const { FakeNative } = await import('./testing/fakeNative');
  native = new FakeNative();
  await restartUi(native);
  ({ authStore } = await import('./authStore'));
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('authStore', () => {
  it('keeps the token and a deep copy of the user in the store and the mirror', async () => {
    const user = { id: 5, name: 'Ana', organization: { name: 'Org' } };
    await authStore.setToken('secret-token');
    await authStore.setUser(user);
    user.organization.name = 'changed after the write';

    expect(native.localStorage.getItem('auth_token')).toBe('secret-token');
    expect(native.localStorage.getItem('auth_user')).toBe('{"id":5,"name":"Ana","organization":{"name":"Org"}}');
    expect(native.savedValue(FILE, 'auth_token')).toBe('secret-token');
    expect(await authStore.getToken()).toBe('secret-token');
    expect(await authStore.getUser()).toEqual({ id: 5, name: 'Ana', organization: { name: 'Org' } });
  });

  it('answers nothing when signed out', async () => {
    expect(await authStore.getToken()).toBeNull();
    expect(await authStore.getUser()).toBeNull();
  });

  it.each([null, undefined])('skips storing a %s user with a warning', async (user) => {
    await authStore.setUser(user);
    expect(console.warn).toHaveBeenCalledWith('Attempted to store undefined/null user, skipping');
    expect(native.storeCallNames(FILE)).not.toContain('store:set');
  });

  it('clear removes both mirror keys and every key of the file, and saves', async () => {
    await authStore.setToken('t');
    await authStore.setUser({ id: 1 });
    await authStore.clear();
    expect(native.localStorage.getItem('auth_token')).toBeNull();
    expect(native.localStorage.getItem('auth_user')).toBeNull();
    expect(native.disk.get(FILE)).toBe('{}');
    expect(await authStore.getToken()).toBeNull();
  });

  it('logs a failing store read and falls back to the mirror', async () => {
    native.localStorage.setItem('auth_token', 'mirror-token');
    native.localStorage.setItem('auth_user', '{"id":9}');
    native.storeFailure = (call) => (call.name === 'store:get' ? 'unreadable' : null);
    expect(await authStore.getToken()).toBe('mirror-token');
    expect(await authStore.getUser()).toEqual({ id: 9 });
    expect(console.error).toHaveBeenCalledWith('Failed to get token:', expect.any(Error));
    expect(console.error).toHaveBeenCalledWith('Failed to get user:', expect.any(Error));
  });

  it.each([
    ['setToken', 'store:set', 'Failed to set token:'],
    ['setUser', 'store:set', 'Failed to set user:'],
    ['clear', 'store:clear', 'Failed to clear store:'],
  ] as const)('%s logs a failing store and does not throw', async (operation, command, text) => {
    native.storeFailure = (call) => (call.name === command ? 'write failed' : null);
    if (operation === 'setToken') await authStore.setToken('t');
    else if (operation === 'setUser') await authStore.setUser({ id: 1 });
    else await authStore.clear();
    expect(console.error).toHaveBeenCalledWith(text, expect.any(Error));
  });

  it('never writes the token to the console', async () => {
    const log = vi.spyOn(console, 'info').mockImplementation(() => undefined);
    native.storeFailure = () => 'everything fails';
    await authStore.setToken('do-not-print');
    await authStore.getToken();
    const printed = [log, console.error, console.warn].flatMap((spy) => vi.mocked(spy).mock.calls.flat().map(String));
    expect(printed.join(' ')).not.toContain('do-not-print');
  });
});

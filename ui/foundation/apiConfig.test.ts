import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeNative } from './testing/fakeNative';
import { restartUi } from './testing/restart';
import type * as ApiConfig from './apiConfig';

const FILE = 'tracker-api-config.json';
let native: FakeNative;
let config: typeof ApiConfig;

beforeEach(async () => {
  const { FakeNative } = await import('./testing/fakeNative');
  native = new FakeNative();
  await restartUi(native);
  config = await import('./apiConfig');
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function restart(): Promise<void> {
  await restartUi(native);
  config = await import('./apiConfig');
}

describe('normalizeApiBaseUrl', () => {
  it.each([
    ['https://api.example.com', 'https://api.example.com/api/v1'],
    ['https://api.example.com/', 'https://api.example.com/api/v1'],
    ['  https://api.example.com/  ', 'https://api.example.com/api/v1'],
    ['https://api.example.com//', 'https://api.example.com//api/v1'],
    ['https://api.example.com/api', 'https://api.example.com/api/v1'],
    ['https://api.example.com/api/', 'https://api.example.com/api/v1'],
    ['https://api.example.com/api/v1', 'https://api.example.com/api/v1'],
    ['https://api.example.com/api/v3/', 'https://api.example.com/api/v3'],
    ['https://api.example.com/API/V2/', 'https://api.example.com/API/V2'],
    ['https://api.example.com/api/v12/extra', 'https://api.example.com/api/v12/extra'],
    ['https://api.example.com/api/version', 'https://api.example.com/api/version/api/v1'],
    ['http://127.0.0.1:8000', 'http://127.0.0.1:8000/api/v1'],
  ])('%j becomes %j', (input, expected) => {
    expect(config.normalizeApiBaseUrl(input)).toBe(expected);
  });
});

describe('base URL defaults', () => {
  it('are the build-time production and development URLs and the local URL', () => {
    expect(config.PRODUCTION_API_BASE_URL).toBe('https://api.velmora.app/api/v1');
    expect(config.DEVELOPMENT_API_BASE_URL).toBe('https://dev-api.velmora.app/api/v1');
    expect(config.LOCAL_API_BASE_URL).toBe('http://127.0.0.1:8000/api/v1');
    expect(config.isLocalApiBaseUrl('http://localhost:8000/api/v1')).toBe(true);
    expect(config.isLocalApiBaseUrl(config.DEVELOPMENT_API_BASE_URL)).toBe(false);
  });
});

describe('getApiBaseUrl', () => {
  it('reads the store, keeps the value in memory and serves it from there', async () => {
    native.seedStore(FILE, { api_base_url: 'https://stored.test/api/v1' });
    expect(await config.getApiBaseUrl()).toBe('https://stored.test/api/v1');
    native.seedStore(FILE, { api_base_url: 'https://changed.test/api/v1' });
    expect(await config.getApiBaseUrl()).toBe('https://stored.test/api/v1');
    expect(config.getApiBaseUrlSync()).toBe('https://stored.test/api/v1');
  });

  it('uses a stored value as stored, without normalising it', async () => {
    native.seedStore(FILE, { api_base_url: 'https://raw.test/' });
    expect(await config.getApiBaseUrl()).toBe('https://raw.test/');
  });

  it('falls back to local storage, then to the production URL', async () => {
    native.localStorage.setItem('api_base_url', 'https://local.test/api/v1');
    expect(await config.getApiBaseUrl()).toBe('https://local.test/api/v1');
    native.localStorage.clear();
    await restart();
    expect(await config.getApiBaseUrl()).toBe(config.PRODUCTION_API_BASE_URL);
  });

  it('logs a store failure and answers from local storage', async () => {
    native.localStorage.setItem('api_base_url', 'https://local.test/api/v1');
    native.storeFailure = (call) => (call.name === 'store:get' ? 'read failed' : null);
    expect(await config.getApiBaseUrl()).toBe('https://local.test/api/v1');
    expect(console.error).toHaveBeenCalledWith('Failed to load API base URL:', expect.any(Error));
  });

  it('finds a value written while the store was unavailable after a restart with an empty store', async () => {
    vi.useFakeTimers();
    native.storeOpenDelayMs = 1000;
    const setting = config.setApiBaseUrl('https://dev.test');
    await vi.advanceTimersByTimeAsync(200);
    expect(await setting).toBe('https://dev.test/api/v1');
    expect(native.savedValue(FILE, 'api_base_url')).toBeUndefined();

    await vi.advanceTimersByTimeAsync(1000);
    native.storeOpenDelayMs = 0;
    await restart();
    expect(await config.getApiBaseUrl()).toBe('https://dev.test/api/v1');
  });
});

const page = globalThis as { __velmoraApiOrigins?: readonly string[] };

describe('a build that names its backends', () => {
  afterEach(() => {
    delete page.__velmoraApiOrigins;
  });

  it('ignores a stored or mirrored base URL outside them and uses the production URL', async () => {
    page.__velmoraApiOrigins = ['https://api.velmora.app', 'https://dev-api.velmora.app'];
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    native.seedStore(FILE, { api_base_url: 'http://127.0.0.1:8000/api/v1' });
    expect(await config.getApiBaseUrl()).toBe(config.PRODUCTION_API_BASE_URL);
    expect(console.warn).toHaveBeenCalledWith(
      '[APIConfig] Ignoring a stored API base URL this build may not reach: http://127.0.0.1:8000/api/v1',
    );

    await restart();
    native.localStorage.setItem('api_base_url', 'https://attacker.test/api/v1');
    expect(config.getApiBaseUrlSync()).toBe(config.PRODUCTION_API_BASE_URL);

    await restart();
    native.seedStore(FILE, { api_base_url: 'https://dev-api.velmora.app/api/v1' });
    expect(await config.getApiBaseUrl()).toBe('https://dev-api.velmora.app/api/v1');
  });

  it('follows a local base URL when the build names the local backend', async () => {
    page.__velmoraApiOrigins = ['https://api.velmora.app', 'http://127.0.0.1:8000'];
    native.seedStore(FILE, { api_base_url: 'http://127.0.0.1:8000/api/v1' });
    expect(await config.getApiBaseUrl()).toBe('http://127.0.0.1:8000/api/v1');
  });
});

describe('getApiBaseUrlSync', () => {
  it('takes local storage into memory, else answers the production URL', async () => {
    expect(config.getApiBaseUrlSync()).toBe(config.PRODUCTION_API_BASE_URL);
    native.localStorage.setItem('api_base_url', 'https://local.test/api/v1');
    expect(config.getApiBaseUrlSync()).toBe('https://local.test/api/v1');
    native.localStorage.setItem('api_base_url', 'https://other.test/api/v1');
    expect(config.getApiBaseUrlSync()).toBe('https://local.test/api/v1');
    expect(await config.getApiBaseUrl()).toBe('https://local.test/api/v1');
  });
});

describe('setApiBaseUrl', () => {
  it('normalises, writes local storage, memory and the store, saves and logs', async () => {
    expect(await config.setApiBaseUrl(' https://dev.test/ ')).toBe('https://dev.test/api/v1');
    expect(native.localStorage.getItem('api_base_url')).toBe('https://dev.test/api/v1');
    expect(native.savedValue(FILE, 'api_base_url')).toBe('https://dev.test/api/v1');
    expect(config.getApiBaseUrlSync()).toBe('https://dev.test/api/v1');
    expect(console.info).toHaveBeenCalledWith('[APIConfig] API Base URL set to: https://dev.test/api/v1');
  });

  it('logs a failed write and still returns the normalised URL, which takes effect', async () => {
    native.storeFailure = (call) => (call.name === 'store:set' ? 'disk full' : null);
    expect(await config.setApiBaseUrl('https://dev.test')).toBe('https://dev.test/api/v1');
    expect(console.error).toHaveBeenCalledWith('Failed to save API base URL:', expect.any(Error));
    expect(config.getApiBaseUrlSync()).toBe('https://dev.test/api/v1');
  });
});

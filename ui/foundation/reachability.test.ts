import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from './testing/fakeNative';
import { restartUi } from './testing/restart';
import type * as Reachability from './reachability';

const BASE = 'https://api.test/api/v1';
const NOW = '2025-03-04T09:15:02.000Z';
let native: FakeNative;
let probe: typeof Reachability;

beforeEach(async () => {
  native = new FakeNative();
  await restartUi(native);
  native.localStorage.setItem('api_base_url', BASE);
  probe = await import('./reachability');
  vi.useFakeTimers();
  vi.setSystemTime(new Date(NOW));
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function signIn(): Promise<void> {
  const { authStore } = await import('./authStore');
  await authStore.setToken('tok');
}

function logLines(): string[] {
  return [...vi.mocked(console.info).mock.calls, ...vi.mocked(console.warn).mock.calls].map((c) => String(c[0]));
}

describe('checkBackendReachable classification', () => {
  it.each([
    [200, false, true, true, 'reachable=true (HTTP 200)'],
    [200, true, true, true, 'reachable=true (HTTP 200)'],
    [204, true, true, true, 'reachable=true (HTTP 204)'],
    [503, true, true, true, 'reachable=true (HTTP 503)'],
    [503, false, true, false, 'reachable=true (HTTP 503)'],
    [404, true, true, true, 'reachable=true (HTTP 404)'],
    [401, true, true, false, 'reachable=true, authValid=false (HTTP 401)'],
    [403, true, true, true, 'reachable=true, authValid=true (HTTP 403)'],
    [419, true, true, true, 'reachable=true, authValid=true (HTTP 419)'],
    [401, false, true, false, 'reachable=true, authValid=false (HTTP 401)'],
    [403, false, true, false, 'reachable=true, authValid=false (HTTP 403)'],
    [419, false, true, false, 'reachable=true, authValid=false (HTTP 419)'],
  ])('HTTP %i with token=%s gives reachable=%s authValid=%s', async (status, token, reachable, authValid, line) => {
    if (token) await signIn();
    native.httpHandler = () => ({ status, body: '<html>not read</html>' });
    expect(await probe.checkBackendReachable()).toEqual({ reachable, authValid });
    expect(console.info).toHaveBeenCalledWith(`[Network] ${NOW} check (${BASE}): ${line}`);
  });
});

describe('the probe request', () => {
  it('is a GET of /auth/me with the probe headers only', async () => {
    await signIn();
    const { http } = await import('./http');
    http.setActiveOrganizationId(12);
    await probe.checkBackendReachable(0);
    const request = native.httpRequests[0];
    expect(request?.method).toBe('GET');
    expect(request?.url).toBe(`${BASE}/auth/me`);
    expect(request?.headers).toEqual([
      ['Accept', 'application/json'],
      ['X-Client', 'desktop'],
      ['Authorization', 'Bearer tok'],
      ['X-Organization-Id', '12'],
    ]);
  });
});

describe('retry', () => {
  it('retries a refused connection once, 400 ms later, then reports unreachable', async () => {
    native.httpHandler = () => {
      throw new Error('Connection refused');
    };
    const result = probe.checkBackendReachable();
    await vi.advanceTimersByTimeAsync(399);
    expect(native.httpRequests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(await result).toEqual({ reachable: false, authValid: false });
    expect(native.httpRequests).toHaveLength(2);
    expect(logLines()).toEqual([
      `[Network] ${NOW} check (${BASE}): reachable=false (fetch error: Connection refused)`,
      '[Network] Reachability check failed, retrying once before marking offline...',
      `[Network] 2025-03-04T09:15:02.400Z check (${BASE}): reachable=false (fetch error: Connection refused)`,
    ]);
  });

  it('cancels an unanswered probe at 8000 ms and reports a retry that answers as reachable', async () => {
    native.httpHandler = () => (native.httpRequests.length === 1 ? FakeNative.hang() : { status: 200 });
    let settled = false;
    const result = probe.checkBackendReachable().finally(() => (settled = true));
    await vi.advanceTimersByTimeAsync(7999);
    expect(native.cancelledRids).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(native.cancelledRids).toEqual([native.httpRequests[0]?.rid]);
    await vi.advanceTimersByTimeAsync(399);
    expect(native.httpRequests).toHaveLength(1);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await result).toEqual({ reachable: true, authValid: true });
    expect(Date.now() - new Date(NOW).getTime()).toBe(8400);
  });

  it('does not retry when asked for no retry', async () => {
    native.httpHandler = () => {
      throw new Error('Could not resolve host');
    };
    expect(await probe.checkBackendReachable(0)).toEqual({ reachable: false, authValid: false });
    expect(native.httpRequests).toHaveLength(1);
    expect(logLines()).not.toContain('[Network] Reachability check failed, retrying once before marking offline...');
  });

  it('reports any other failure as unreachable without retry', async () => {
    const { authStore } = await import('./authStore');
    vi.spyOn(authStore, 'getToken').mockRejectedValue(new Error('store exploded'));
    expect(await probe.checkBackendReachable()).toEqual({ reachable: false, authValid: false });
    expect(native.httpRequests).toHaveLength(0);
    expect(logLines()).toEqual([`[Network] ${NOW} check: reachable=false (outer error: store exploded)`]);
  });
});

describe('isBackendReachable', () => {
  it('reduces the probe with one retry to its reachable flag', async () => {
    native.httpHandler = () => ({ status: 401 });
    expect(await probe.isBackendReachable()).toBe(true);
    native.httpHandler = () => {
      throw new Error('down');
    };
    const answer = probe.isBackendReachable();
    await vi.advanceTimersByTimeAsync(400);
    expect(await answer).toBe(false);
    expect(native.httpRequests).toHaveLength(3);
  });
});

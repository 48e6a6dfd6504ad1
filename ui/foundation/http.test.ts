import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative, type FakeHttpReply } from './testing/fakeNative';
import { restartUi } from './testing/restart';
import type * as HttpModule from './http';
import type * as ApiConfig from './apiConfig';
import type * as AuthStore from './authStore';

let native: FakeNative;
let mod: typeof HttpModule;
let http: HttpModule.HttpClient;
let config: typeof ApiConfig;
let authStore: typeof AuthStore.authStore;

const BASE = 'https://api.test/api/v1';

beforeEach(async () => {
  native = new FakeNative();
  await restartUi(native);
  native.localStorage.setItem('api_base_url', BASE);
  native.localStorage.setItem('device_id', 'device-1');
  mod = await import('./http');
  http = mod.http;
  config = await import('./apiConfig');
  ({ authStore } = await import('./authStore'));
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function lastRequest() {
  const request = native.httpRequests.at(-1);
  if (!request) throw new Error('no request was sent');
  return request;
}

describe('request headers', () => {
  it('carry no Authorization and no X-Organization-Id before sign-in and organisation choice', async () => {
    await http.get('/auth/me');
    expect(lastRequest().headers).toEqual([
      ['Content-Type', 'application/json'],
      ['Accept', 'application/json'],
      ['X-Client', 'desktop'],
      ['X-Device-Id', 'device-1'],
    ]);
  });

  it('carry the bearer token, the active organisation and the device id when present', async () => {
    await authStore.setToken('tok');
    http.setActiveOrganizationId(42);
    await http.get('/me/clients');
    const request = lastRequest();
    expect(request.header('Authorization')).toBe('Bearer tok');
    expect(request.header('X-Organization-Id')).toBe('42');
    expect(request.header('X-Device-Id')).toBe('device-1');
  });

  it('leave out X-Device-Id and log when the device id cannot be had', async () => {
    const { deviceIdentity } = await import('./deviceIdentity');
    vi.spyOn(deviceIdentity, 'getDeviceId').mockRejectedValue(new Error('no id'));
    await http.get('/auth/me');
    expect(lastRequest().header('X-Device-Id')).toBeUndefined();
    expect(console.error).toHaveBeenCalledWith('[HTTP] Failed to get Device ID for headers:', expect.any(Error));
  });
});

describe('requests', () => {
  it('go to the base URL of the moment, so a changed setting applies to the next request', async () => {
    await http.get('/auth/me');
    expect(lastRequest().url).toBe(`${BASE}/auth/me`);
    await config.setApiBaseUrl('http://127.0.0.1:8000');
    await http.get('/projects/3/tasks?assigned_only=1');
    expect(lastRequest().url).toBe('http://127.0.0.1:8000/api/v1/projects/3/tasks?assigned_only=1');
  });

  it('send a given body as JSON text and no body otherwise', async () => {
    native.httpHandler = () => ({ status: 200, json: { data: { id: 1 } } });
    expect(await http.post('/time-entries', { project_id: 3, notes: 'é' })).toEqual({ data: { id: 1 } });
    expect(lastRequest().method).toBe('POST');
    expect(lastRequest().text()).toBe('{"project_id":3,"notes":"é"}');
    await http.post('/auth/logout');
    expect(lastRequest().body).toBeNull();
    await http.delete('/notifications/clear-all');
    expect(lastRequest().method).toBe('DELETE');
    await http.patch('/time-entries/5', { notes: '' });
    expect(lastRequest().method).toBe('PATCH');
  });

  it('log the organisation of POSTs to time-entry paths only', async () => {
    await http.post('/time-entries', {});
    expect(console.info).toHaveBeenLastCalledWith('[HTTP.POST] /time-entries X-Organization-Id=NOT_SET memory=null');
    http.setActiveOrganizationId(7);
    await http.post('/time-entries/9/stop', {});
    expect(console.info).toHaveBeenLastCalledWith('[HTTP.POST] /time-entries/9/stop X-Organization-Id=7 memory=7');
    vi.mocked(console.info).mockClear();
    await http.post('/auth/login', {});
    await http.get('/time-entries/running');
    expect(console.info).not.toHaveBeenCalled();
  });
});

describe('active organisation id', () => {
  it('logs every change with the previous value and the time', () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2025-03-04T09:15:02.123Z'));
    expect(http.getActiveOrganizationId()).toBeNull();
    http.setActiveOrganizationId(3);
    http.setActiveOrganizationId(4);
    http.clearActiveOrganizationId();
    expect(http.getActiveOrganizationId()).toBeNull();
    expect(vi.mocked(console.info).mock.calls).toEqual([
      ['[OrgContext] SET orgId=3 (was=null) at 2025-03-04T09:15:02.123Z'],
      ['[OrgContext] SET orgId=4 (was=3) at 2025-03-04T09:15:02.123Z'],
      ['[OrgContext] CLEAR (was=4) at 2025-03-04T09:15:02.123Z'],
    ]);
  });
});

describe('failures', () => {
  const cases: {
    name: string;
    reply: FakeHttpReply | Error;
    message: string;
    status: number;
    network: boolean;
    code?: string;
    conflictId?: number;
  }[] = [
    {
      name: '422 with message and code',
      reply: { status: 422, json: { message: 'The project is archived.', code: 'project_archived' } },
      message: 'The project is archived.',
      status: 422,
      network: false,
      code: 'project_archived',
    },
    {
      name: '409 with a conflict id',
      reply: { status: 409, json: { message: 'Timer running', code: 'timer_conflict', conflict_id: 77 } },
      message: 'Timer running',
      status: 409,
      network: false,
      code: 'timer_conflict',
      conflictId: 77,
    },
    {
      name: '404 JSON without a message',
      reply: { status: 404, json: { error: 'missing' } },
      message: 'HTTP error 404',
      status: 404,
      network: false,
    },
    {
      name: '500 with an HTML body',
      reply: { status: 500, body: '<html><body>Server Error</body></html>' },
      message: 'HTTP error 500',
      status: 500,
      network: false,
    },
    {
      name: 'transport failure with a text',
      reply: new Error('Could not connect to server'),
      message: 'Could not connect to server',
      status: 0,
      network: true,
    },
    { name: 'transport failure without a text', reply: new Error(''), message: 'Network error', status: 0, network: true },
    {
      name: 'URL outside the allow-list',
      reply: new Error('URL not allowed: https://evil.test/x'),
      message: 'URL not allowed: https://evil.test/x',
      status: 0,
      network: true,
    },
  ];

  it.each(cases)('$name', async ({ reply, message, status, network, code, conflictId }) => {
    native.httpHandler = () => {
      if (reply instanceof Error) throw reply;
      return reply;
    };
    const error = await http.get('/x').then(
      () => null,
      (e: unknown) => e,
    );
    expect(error).toBeInstanceOf(mod.HttpError);
    expect(error).toMatchObject({ name: 'HttpError', message, status, isNetworkError: network });
    expect((error as HttpModule.HttpError).code).toBe(code);
    expect((error as HttpModule.HttpError).conflict_id).toBe(conflictId);
  });

  it('a 2xx answer without a JSON body raises the parse error, not an HttpError', async () => {
    native.httpHandler = () => ({ status: 204 });
    await expect(http.delete('/notifications/clear-all')).rejects.toBeInstanceOf(SyntaxError);
  });

  it.each([
    ['get', 10000],
    ['postForm', 20000],
  ] as const)('%s gives up after %i ms with "Request timeout" and cancels the transfer', async (method, limit) => {
    vi.useFakeTimers();
    native.httpHandler = () => FakeNative.hang();
    const pending =
      method === 'get' ? http.get('/auth/me') : http.postForm('/time-entries/1/screenshots', new FormData());
    const outcome = pending.then(
      () => 'resolved',
      (e: unknown) => e,
    );
    await vi.advanceTimersByTimeAsync(limit - 1);
    expect(native.cancelledRids).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    const error = await outcome;
    expect(error).toBeInstanceOf(mod.HttpError);
    expect(error).toMatchObject({ message: 'Request timeout', status: 0, isNetworkError: true });
    expect(native.cancelledRids).toEqual([lastRequest().rid]);
  });

  it('a timer reached after the answer arrived changes nothing', async () => {
    vi.useFakeTimers();
    native.httpHandler = () => ({ status: 200, json: { data: [] } });
    await expect(http.get('/notifications')).resolves.toEqual({ data: [] });
    await vi.advanceTimersByTimeAsync(20000);
    expect(native.cancelledRids).toEqual([]);
  });
});

describe('postForm', () => {
  it('delivers the multipart bytes unchanged, with its own headers', async () => {
    await authStore.setToken('tok');
    http.setActiveOrganizationId(5);
    const image = new Uint8Array(512);
    for (let i = 0; i < image.length; i += 1) image[i] = (i * 7) % 256;
    const form = new FormData();
    form.append('client_uid', 'uid-1');
    form.append('image', new Blob([image], { type: 'image/webp' }), 'shot "1".webp');

    await http.postForm('/time-entries/9/screenshots', form);

    const request = lastRequest();
    const contentType = request.header('Content-Type') ?? '';
    const boundary = /^multipart\/form-data; boundary=(.+)$/.exec(contentType)?.[1];
    expect(boundary).toBeTruthy();
    const encoder = new TextEncoder();
    const expected = new Uint8Array([
      ...encoder.encode(
        `--${boundary}\r\nContent-Disposition: form-data; name="client_uid"\r\n\r\nuid-1\r\n` +
          `--${boundary}\r\nContent-Disposition: form-data; name="image"; filename="shot %221%22.webp"\r\n` +
          'Content-Type: image/webp\r\n\r\n',
      ),
      ...image,
      ...encoder.encode(`\r\n--${boundary}--\r\n`),
    ]);
    expect(request.body).toEqual(expected);
    expect(request.headers.map(([name]) => name).sort()).toEqual(
      ['Accept', 'Authorization', 'Content-Type', 'X-Client', 'X-Organization-Id'].sort(),
    );
    expect(console.info).toHaveBeenLastCalledWith(
      '[HTTP.postForm] /time-entries/9/screenshots X-Organization-Id=5 memory=5',
    );
  });
});

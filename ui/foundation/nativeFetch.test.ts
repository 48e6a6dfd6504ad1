import { beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from './testing/fakeNative';
import { restartUi } from './testing/restart';
import type * as NativeFetchModule from './nativeFetch';

let native: FakeNative;
let nativeFetch: typeof NativeFetchModule.nativeFetch;

beforeEach(async () => {
  native = new FakeNative();
  await restartUi(native);
  ({ nativeFetch } = await import('./nativeFetch'));
});

describe('nativeFetch', () => {
  it('carries binary bodies both ways without change', async () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    native.httpHandler = (request) => ({
      status: 201,
      statusText: 'Created',
      headers: [['X-Echo', 'yes']],
      body: request.body ?? new Uint8Array(),
    });
    const response = await nativeFetch('https://api.test/echo', { method: 'put', body: all });
    expect(native.httpRequests[0]).toMatchObject({ method: 'PUT', url: 'https://api.test/echo' });
    expect(native.httpRequests[0]?.body).toEqual(all);
    expect(response.status).toBe(201);
    expect(response.ok).toBe(true);
    expect(response.statusText).toBe('Created');
    expect(response.headers.get('x-echo')).toBe('yes');
    expect(response.bytes()).toEqual(all);
  });

  it('gives every request its own id', async () => {
    await Promise.all([nativeFetch('https://a.test/'), nativeFetch('https://b.test/')]);
    const [first, second] = native.httpRequests;
    expect(first?.rid).not.toBe(second?.rid);
  });

  it('never reuses the id of a request a previous page load left in flight', async () => {
    native.httpHandler = () => FakeNative.hang();
    void nativeFetch('https://api.test/hanging').catch(() => undefined);
    await Promise.resolve();
    for (let reload = 0; reload < 5; reload++) {
      await restartUi(native);
      ({ nativeFetch } = await import('./nativeFetch'));
      native.httpHandler = () => ({ status: 200, body: 'ok' });
      const response = await nativeFetch('https://api.test/after-reload');
      expect(response.ok).toBe(true);
      native.httpHandler = () => FakeNative.hang();
      void nativeFetch('https://api.test/hanging').catch(() => undefined);
      await Promise.resolve();
    }
    const rids = native.httpRequests.map((r) => r.rid);
    expect(new Set(rids).size).toBe(rids.length);
    for (const rid of rids) expect(Number.isSafeInteger(rid) && rid > 0).toBe(true);
  });

  it('resolves for any HTTP status and rejects only when no response arrived', async () => {
    native.httpHandler = () => ({ status: 503, body: 'down' });
    const response = await nativeFetch('https://api.test/');
    expect(response.ok).toBe(false);
    expect(response.text()).toBe('down');
    native.httpHandler = () => {
      throw new Error('Connection refused');
    };
    await expect(nativeFetch('https://api.test/')).rejects.toThrow('Connection refused');
  });

  it('rejects at once on abort and asks the native side to cancel', async () => {
    native.httpHandler = () => FakeNative.hang();
    const controller = new AbortController();
    const pending = nativeFetch('https://api.test/slow', { signal: controller.signal });
    await Promise.resolve();
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
    await Promise.resolve();
    expect(native.cancelledRids).toEqual([native.httpRequests[0]?.rid]);
  });

  it('sends nothing for an already aborted signal', async () => {
    const controller = new AbortController();
    controller.abort();
    await expect(nativeFetch('https://api.test/', { signal: controller.signal })).rejects.toMatchObject({
      name: 'AbortError',
    });
    expect(native.httpRequests).toEqual([]);
  });

  it('encodes form data as multipart with its content type', async () => {
    const form = new FormData();
    form.append('a', 'b');
    await nativeFetch('https://api.test/upload', { method: 'POST', body: form });
    const request = native.httpRequests[0];
    expect(request?.header('content-type')).toMatch(/^multipart\/form-data; boundary=/);
    expect(request?.text()).toContain('Content-Disposition: form-data; name="a"\r\n\r\nb\r\n');
  });
});

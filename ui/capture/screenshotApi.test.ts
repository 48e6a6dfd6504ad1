import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '../foundation/testing/fakeNative';
import { restartUi } from '../foundation/testing/restart';
import { FakeScreenshotNative } from './testing/harness';

let native: FakeNative;

beforeEach(async () => {
  native = new FakeNative();
  await restartUi(native);
  for (const level of ['log', 'info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});

async function api(shots = new FakeScreenshotNative()) {
  const { createScreenshotApi } = await import('./screenshotApi');
  const { createImageConversion } = await import('./imageConversion');
  return createScreenshotApi(createImageConversion(shots));
}

const capture = (image_data: string) => ({
  client_uid: 'c0ffee00-0000-4000-8000-000000000001',
  image_data,
  width: 1920,
  height: 1080,
  mime_type: 'image/png',
  captured_at: '2025-03-04T10:00:00.000Z',
});

describe('screenshotApi', () => {
  it('uploads the WebP with the form fields in order', async () => {
    native.httpHandler = () => ({ status: 201, json: { data: { id: 9 } } });
    expect(await (await api()).upload(42, capture('iVBORw0KGgo='))).toEqual({ id: 9 });
    const request = native.httpRequests.at(-1)!;
    expect(new URL(request.url).pathname).toMatch(/\/time-entries\/42\/screenshots$/);
    const body = request.text();
    const names = [...body.matchAll(/; name="([^"]+)"/g)].map((m) => m[1]);
    expect(names).toEqual(['image', 'type', 'captured_at', 'source', 'client_uid', 'is_final']);
    expect(body).toContain('filename="screenshot_c0ffee00-0000-4000-8000-000000000001.webp"\r\nContent-Type: image/webp');
    expect(body).toContain('RIFF');
    expect(body).toMatch(/name="is_final"\r\n\r\n1\r\n/);
  });

  it('sends stored WebP as it is and falls back to the bytes when encoding fails', async () => {
    native.httpHandler = () => ({ status: 201, json: { data: {} } });
    const shots = new FakeScreenshotNative();
    const encode = vi.spyOn(shots, 'encodeWebp');
    await (await api(shots)).upload(1, capture('UklGRiQAAABXRUJQ'), { isFinal: false });
    expect(encode).not.toHaveBeenCalled();
    shots.webpFails = true;
    await (await api(shots)).upload(1, capture('iVBORw0KGgo='));
    const body = native.httpRequests.at(-1)!.text();
    expect(body).toContain('Content-Type: image/webp');
    expect(body).toContain('PNG\r\n');
  });

  it('a refused upload raises the server error with its code; quota failures give null', async () => {
    native.httpHandler = () => ({ status: 402, json: { message: 'Quota', code: 'screenshot_quota_org' } });
    await expect((await api()).upload(1, capture('iVBORw0KGgo='))).rejects.toMatchObject({ status: 402, code: 'screenshot_quota_org' });
    native.httpHandler = () => ({ status: 500, json: { message: 'down' } });
    expect(await (await api()).getQuota(2)).toBeNull();
    native.httpHandler = (r) => ({ status: 200, json: { data: { plan_key: 'business', user_cap: 200, remaining: 199, user_used: 1, url: r.url } } });
    expect(await (await api()).getQuota(2)).toMatchObject({ remaining: 199, url: expect.stringMatching(/\/me\/screenshot-quota\?organization_id=2$/) as string });
  });
});

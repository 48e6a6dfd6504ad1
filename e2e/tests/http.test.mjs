import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp, makeProfile } from '../lib/app.mjs';
import { startBackend } from '../lib/backend.mjs';

// The native HTTP facility as the page uses it, against the local backend.
test('native HTTP facility from the real window', async (t) => {
  const backend = await startBackend({ port: 8000 });
  t.after(() => backend.stop());
  const app = await launchApp(makeProfile('http'));
  t.after(() => app.quit());

  const fetchFromPage = (request) =>
    app.invoke('http:fetch', {
      rid: Math.floor(Math.random() * 1e9),
      method: 'GET',
      headers: [],
      body: null,
      connectTimeoutMs: null,
      timeoutMs: null,
      ...request,
    });

  await t.test('headers and body arrive as sent; the answer comes back whole', async () => {
    await backend.control('DELETE', '/requests');
    const body = Buffer.from(JSON.stringify({ email: 'ana@example.com', password: 'velmora-demo' })).toString('base64');
    const answer = await fetchFromPage({
      method: 'POST',
      url: `${backend.apiBaseUrl}/auth/login`,
      headers: [
        ['Content-Type', 'application/json'],
        ['Accept', 'application/json'],
        ['X-Client', 'desktop'],
        ['X-Device-Id', '0b7c1f62-3c1e-4c51-9d0e-5f1b2a3c4d5e'],
      ],
      body,
    });
    assert.equal(answer.ok, true, answer.error);
    assert.equal(answer.value.status, 200);
    const login = JSON.parse(Buffer.from(answer.value.body, 'base64').toString());
    assert.ok(login.data?.token, 'the login answer carries a token');

    const [recorded] = await backend.control('GET', '/requests?path=/auth/login');
    assert.equal(recorded.method, 'POST');
    assert.equal(recorded.headers['x-client'], 'desktop');
    assert.equal(recorded.headers['x-device-id'], '0b7c1f62-3c1e-4c51-9d0e-5f1b2a3c4d5e');
    assert.equal(recorded.body.email, 'ana@example.com');

    const me = await fetchFromPage({
      url: `${backend.apiBaseUrl}/auth/me`,
      headers: [['Authorization', `Bearer ${login.data.token}`]],
    });
    assert.equal(me.value.status, 200);
  });

  await t.test('a host outside the allow-list is refused before any connection', async () => {
    for (const url of ['https://example.com/', 'http://127.0.0.1:8001/api/v1/auth/me', 'http://127.0.0.1:8000@example.com/']) {
      const answer = await fetchFromPage({ url });
      assert.deepEqual(answer, { ok: false, error: `URL not allowed: ${url}` });
    }
  });

  await t.test('a stalled server is cut at the time limit; a refused connection says so', async () => {
    await backend.control('POST', '/faults', { path: '/auth/me', delay_ms: 5000, times: 1 });
    const stalled = await fetchFromPage({ url: `${backend.apiBaseUrl}/auth/me`, timeoutMs: 500 });
    assert.equal(stalled.ok, false);
    assert.match(stalled.error, /^error sending request: Timeout was reached/);

    await backend.control('POST', '/api/down');
    try {
      const refused = await fetchFromPage({ url: `${backend.apiBaseUrl}/auth/me` });
      assert.equal(refused.ok, false);
      assert.match(refused.error, /^error sending request: /);
    } finally {
      await backend.control('POST', '/api/up');
    }
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative, type FakeHttpRequest } from './testing/fakeNative';
import { restartUi } from './testing/restart';

// authApi and the controller with the real auth store and REST client over the fake native layer.

let native: FakeNative;
let logs: string[];
const requests: FakeHttpRequest[] = [];

const ana = { id: 1, name: 'Ana', email: 'ana@example.com', account_type: 'freelancer', simplified_role: 'freelancer', extra: 'kept' };

function backend(request: FakeHttpRequest) {
  requests.push(request);
  const path = new URL(request.url).pathname.replace(/^\/api\/v1/, '');
  const body = request.body ? (JSON.parse(request.text()) as Record<string, unknown>) : {};
  if (path === '/auth/login' && body.email === 'morgan@example.com') {
    return {
      status: 200,
      json: {
        data: {
          requires_persona_selection: true,
          pre_auth_token: 'pre-1',
          personas: [{ user_id: 4, organization_name: 'Northwind', simplified_role: 'client' }],
        },
      },
    };
  }
  if (path === '/auth/login' && body.password === 'velmora-demo') {
    return { status: 200, json: { data: { token: 'tok-ana', token_type: 'Bearer', user: ana } } };
  }
  if (path === '/auth/login') return { status: 422, json: { message: 'The provided credentials are incorrect.' } };
  if (path === '/auth/select-persona') {
    return { status: 200, json: { data: { token: 'tok-4', user: { id: 4, name: 'Morgan', email: 'morgan@example.com', simplified_role: 'client' } } } };
  }
  if (path === '/auth/me') {
    return request.header('Authorization') === 'Bearer tok-ana'
      ? { status: 200, json: { data: { user: ana } } }
      : { status: 401, json: { message: 'Unauthenticated.' } };
  }
  if (path === '/auth/logout') return { status: 200, json: { message: 'Logged out.' } };
  return { status: 404, json: { message: 'Not found' } };
}

const tagged = () => logs.filter((l) => l.startsWith('[DesktopMultiPersona]'));

async function modules() {
  const api = await import('./authApi');
  const controller = await import('./authController');
  return { api, controller };
}

beforeEach(async () => {
  native = new FakeNative();
  native.httpHandler = backend;
  requests.length = 0;
  await restartUi(native);
  logs = [];
  for (const level of ['log', 'info', 'warn', 'error'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      logs.push(args.map((a) => (a instanceof Error ? a.message : String(a))).join(' '));
    });
  }
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('authApi', () => {
  it('login posts e-mail and password and logs the kind of answer', async () => {
    const { api } = await modules();
    const answer = await api.authApi.login({ email: 'ana@example.com', password: 'velmora-demo' });
    expect(api.isMultiPersonaAnswer(answer)).toBe(false);
    expect(requests[0]?.method).toBe('POST');
    expect(JSON.parse(requests[0]?.text() ?? '')).toEqual({ email: 'ana@example.com', password: 'velmora-demo' });
    expect(tagged()).toEqual(['[DesktopMultiPersona] Attempting login...', '[DesktopMultiPersona] Single persona login successful']);
  });

  it('a multi-persona answer is logged with its count', async () => {
    const { api } = await modules();
    const answer = await api.authApi.login({ email: 'morgan@example.com', password: 'velmora-demo' });
    expect(api.isMultiPersonaAnswer(answer)).toBe(true);
    expect(logs).toContain('[DesktopMultiPersona] Multi-persona response received, persona count: 1');
  });

  it('a refused sign-in raises the server message as HttpError', async () => {
    const { api } = await modules();
    await expect(api.authApi.login({ email: 'ana@example.com', password: 'nope' })).rejects.toMatchObject({
      name: 'HttpError',
      status: 422,
      message: 'The provided credentials are incorrect.',
    });
  });

  it('selectPersona, me and logout', async () => {
    const { api } = await modules();
    const session = await api.authApi.selectPersona({ pre_auth_token: 'pre-1', user_id: 4 });
    expect(session.data.token).toBe('tok-4');
    expect(JSON.parse(requests[0]?.text() ?? '')).toEqual({ pre_auth_token: 'pre-1', user_id: 4 });
    expect(tagged()).toEqual(['[DesktopMultiPersona] Selecting persona, user_id: 4', '[DesktopMultiPersona] Persona selection successful']);
    await expect(api.authApi.me()).rejects.toMatchObject({ status: 401 });
    await api.authApi.logout();
    expect(requests.map((r) => `${r.method} ${new URL(r.url).pathname}`)).toEqual([
      'POST /api/v1/auth/select-persona',
      'GET /api/v1/auth/me',
      'POST /api/v1/auth/logout',
    ]);
  });
});

describe('the controller over the real store', () => {
  it('a sign-in survives a restart and opens signed in before any request', async () => {
    let m = await modules();
    let c = m.controller.createAuthController({ resetLocalSettings: () => Promise.resolve(), postSignInSync: () => Promise.resolve() });
    await c.start();
    await c.login({ email: 'ana@example.com', password: 'velmora-demo' });
    expect(native.savedValue('tracker-auth.json', 'auth_token')).toBe('tok-ana');
    expect(native.savedValue('tracker-auth.json', 'auth_user')).toEqual(ana);

    await restartUi(native);
    native.httpHandler = () => FakeNative.hang();
    requests.length = 0;
    m = await modules();
    c = m.controller.createAuthController({ resetLocalSettings: () => Promise.resolve() });
    await c.start();
    expect(c.getState()).toMatchObject({ isLoading: false, user: ana });
    c.dispose();
  });

  it('a multi-persona answer leaves nothing in tracker-auth.json; a restart shows sign-in again', async () => {
    let m = await modules();
    let c = m.controller.createAuthController({ resetLocalSettings: () => Promise.resolve(), postSignInSync: () => Promise.resolve() });
    await c.start();
    await c.login({ email: 'morgan@example.com', password: 'velmora-demo' });
    expect(m.controller.authPhase(c.getState())).toBe('awaitingPersona');
    expect(native.savedValue('tracker-auth.json', 'auth_token')).toBeUndefined();
    expect(native.localStorage.getItem('auth_token')).toBeNull();

    await restartUi(native);
    m = await modules();
    c = m.controller.createAuthController({ resetLocalSettings: () => Promise.resolve() });
    await c.start();
    expect(m.controller.authPhase(c.getState())).toBe('signedOut');
  });

  it('sign-out clears tracker-auth.json', async () => {
    const m = await modules();
    const c = m.controller.createAuthController({ resetLocalSettings: () => Promise.resolve(), postSignInSync: () => Promise.resolve() });
    await c.start();
    await c.login({ email: 'ana@example.com', password: 'velmora-demo' });
    await c.logout();
    expect(native.disk.get('tracker-auth.json')).toBe('{}');
    expect(requests.some((r) => r.url.endsWith('/auth/logout') && r.header('Authorization') === 'Bearer tok-ana')).toBe(true);
  });
});

import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '../foundation/testing/fakeNative';
import { createNodeHttpTransport, startDevBackend, type DevBackend } from '../foundation/testing/nodeHttpTransport';
import { restartUi } from '../foundation/testing/restart';
import type * as ApiModule from './timeEntriesApi';
import type * as Failures from './timeEntryFailures';
import type * as Stale from './staleTimer';
import type * as HttpModule from '../foundation/http';

// Real HTTP against the local reference backend; the store side stays in memory.
const ANA = 1;
const NORTHWIND = 2;
const DRIVER_APP = 3;
const DEVICE = 'device-int-1';

let backend: DevBackend;
let api: ApiModule.TimeEntriesApi;
let failures: typeof Failures;
let stale: typeof Stale;
let http: typeof HttpModule;

interface RecordedRequest {
  method: string;
  path: string;
  body: Record<string, unknown> | null;
}

beforeAll(async () => {
  backend = await startDevBackend();
}, 120_000);

afterAll(async () => {
  await backend?.stop();
});

beforeEach(async () => {
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  await backend.control('POST', '/reset', { seed: true });
  const native = new FakeNative();
  await restartUi(native);
  const { setBridgeTransport } = await import('../foundation/bridge');
  createNodeHttpTransport(native.transport).install(setBridgeTransport);
  native.localStorage.setItem('api_base_url', backend.apiBaseUrl);
  native.localStorage.setItem('device_id', DEVICE);
  http = await import('../foundation/http');
  const login = await http.http.post<{ data: { token: string } }>('/auth/login', {
    email: 'ana@example.com',
    password: 'velmora-demo',
  });
  const { authStore } = await import('../foundation/authStore');
  await authStore.setToken(login.data.token);
  http.setActiveOrganizationId(NORTHWIND);
  api = (await import('./timeEntriesApi')).timeEntriesApi;
  failures = await import('./timeEntryFailures');
  stale = await import('./staleTimer');
  await backend.control('DELETE', '/requests');
});

async function lastRequest(pathGlob: string): Promise<RecordedRequest> {
  const list = await backend.control<RecordedRequest[]>('GET', `/requests?path=${encodeURIComponent(pathGlob)}`);
  const last = list.at(-1);
  if (!last) throw new Error(`no request to ${pathGlob}`);
  return last;
}

async function caught(promise: Promise<unknown>): Promise<HttpModule.HttpError> {
  try {
    await promise;
  } catch (error) {
    return error as HttpModule.HttpError;
  }
  throw new Error('expected a failure');
}

describe('time-entry API against the reference backend', () => {
  it('start without task and notes sends neither, but started_at and the device id; a second start is a 409', async () => {
    const entry = await api.start({ project_id: DRIVER_APP, task_id: null, notes: '' });
    expect(entry).toMatchObject({ project_id: DRIVER_APP, is_running: true, task_id: null, notes: null, device_id: DEVICE });
    const sent = await lastRequest('/time-entries');
    expect(Object.keys(sent.body ?? {}).sort()).toEqual(['device_id', 'project_id', 'started_at']);

    const second = await caught(api.start({ project_id: DRIVER_APP }));
    expect(second).toMatchObject({ name: 'HttpError', status: 409, isNetworkError: false });
    expect(failures.isTimerRunningElsewhereFailure(second)).toBe(true);
    expect(failures.isNetworkLikeFailure(second)).toBe(false);
  });

  it('getRunning, getById and update read and change the running entry', async () => {
    expect(await api.getRunning()).toBeNull();
    const entry = await api.start({ project_id: DRIVER_APP, notes: 'first' });
    expect(await api.getRunning()).toMatchObject({ id: entry.id, running_on_this_device: true });
    expect(await api.getById(entry.id)).toMatchObject({ id: entry.id, project_id: DRIVER_APP });
    expect((await api.update(entry.id, { notes: 'changed' })).notes).toBe('changed');
    expect(await api.getById(999999)).toBeNull();
  });

  it('stop ends the entry; a second stop reads as already stopped; a stop without ended_at is accepted', async () => {
    const entry = await api.start({ project_id: DRIVER_APP, started_at: new Date(Date.now() - 60_000).toISOString() });
    const endedAt = new Date(Date.now() - 1000).toISOString();
    const stopped = await api.stop(entry.id, { ended_at: endedAt, reason: 'manual_stop', mouse_count: 3, keyboard_count: 4 });
    expect(stopped).toMatchObject({ id: entry.id, is_running: false, ended_at: endedAt });
    const again = await caught(api.stop(entry.id, { reason: 'manual_stop' }));
    expect(again.status).toBe(422);
    expect(again.message).toContain('not running');
    expect(failures.isAlreadyStoppedFailure(again)).toBe(true);
    expect(failures.isPendingStopSettledFailure(again)).toBe(true);

    const other = await api.start({ project_id: DRIVER_APP });
    expect((await api.stop(other.id)).is_running).toBe(false);
    expect((await lastRequest('/time-entries/*/stop')).body).toEqual({});
  });

  it('a stop of an entry the server no longer has matches the stale-entry check', async () => {
    const entry = await api.start({ project_id: DRIVER_APP });
    await backend.control('DELETE', `/time-entries/${entry.id}`);
    const gone = await caught(api.stop(entry.id, {}));
    expect(gone.status).toBe(404);
    expect(stale.isStaleTimeEntryError(gone.message, gone.status)).toBe(true);
    expect(await api.getById(entry.id)).toBeNull();
  });

  it('forceStop ends a timer started on another device', async () => {
    await backend.control('POST', '/time-entries', { user_id: ANA, project_id: DRIVER_APP });
    expect(await api.getRunning()).toMatchObject({ running_on_this_device: false });
    const stopped = await api.forceStop();
    expect(stopped).toMatchObject({ is_running: false });
    expect(await api.getRunning()).toBeNull();
  });

  it('reconcileOffline creates the entry once per client_uid; an overlap is a timer conflict that can be resolved', async () => {
    const start = new Date(Date.now() - 3 * 3600_000).toISOString();
    const request = { project_id: DRIVER_APP, started_at: start, client_uid: 'offline-int-1', is_billable: false, device_id: DEVICE };
    const created = await api.reconcileOffline(request);
    expect(created).toMatchObject({ client_uid: 'offline-int-1', started_at: start, ended_at: null });
    expect((await api.reconcileOffline(request)).id).toBe(created.id);

    const overlapping = await caught(
      api.reconcileOffline({ ...request, client_uid: 'offline-int-2', started_at: new Date(Date.now() - 3600_000).toISOString() }),
    );
    expect(overlapping.status).toBe(409);
    expect(failures.isOfflineConflictFailure(overlapping)).toBe(true);
    const conflicts = await api.listTimerConflicts();
    expect(conflicts).toEqual([expect.objectContaining({ id: overlapping.conflict_id, client_uid: 'offline-int-2' })]);
    await api.resolveTimerConflict(overlapping.conflict_id!, 'discard');
    expect(await api.listTimerConflicts()).toEqual([]);
  });

  it('getTodaySummary gives the summary of the day', async () => {
    // Seconds, not minutes: an entry begun minutes ago belongs to yesterday just after midnight.
    const entry = await api.start({ project_id: DRIVER_APP, started_at: new Date(Date.now() - 4_000).toISOString() });
    await api.stop(entry.id, { ended_at: new Date(Date.now() - 1_000).toISOString() });
    const summary = await api.getTodaySummary();
    expect(summary).toMatchObject({ entries_count: 1, is_currently_running: false, date: expect.stringMatching(/^\d{4}-\d{2}-\d{2}$/) as unknown });
    expect(summary.total_seconds).toBeGreaterThanOrEqual(2);
  });

  it('a backend that is down gives a network-like failure', async () => {
    await backend.control('POST', '/api/down');
    try {
      const down = await caught(api.start({ project_id: DRIVER_APP }));
      expect(down).toMatchObject({ status: 0, isNetworkError: true });
      expect(failures.isNetworkLikeFailure(down)).toBe(true);
    } finally {
      await backend.control('POST', '/api/up');
    }
  });
});

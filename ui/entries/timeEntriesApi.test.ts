import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative, type FakeHttpReply } from '../foundation/testing/fakeNative';
import { restartUi } from '../foundation/testing/restart';
import type * as Api from './timeEntriesApi';
import type * as HttpModule from '../foundation/http';

const BASE = 'https://api.test/api/v1';
const NOW = Date.parse('2025-03-04T10:00:00.000Z');

let native: FakeNative;
let api: Api.TimeEntriesApi;
let httpModule: typeof HttpModule;

const entry = (fields: Record<string, unknown> = {}) => ({ id: 11, project_id: 3, started_at: '2025-03-04T09:00:00.000Z', ...fields });

beforeEach(async () => {
  native = new FakeNative();
  await restartUi(native);
  native.localStorage.setItem('api_base_url', BASE);
  native.localStorage.setItem('device_id', 'device-1');
  httpModule = await import('../foundation/http');
  const { createTimeEntriesApi } = await import('./timeEntriesApi');
  api = createTimeEntriesApi({ scheduler: { ...(await import('../foundation/timers')).systemScheduler, now: () => NOW } });
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.restoreAllMocks();
});

function reply(r: FakeHttpReply | ((path: string, method: string) => FakeHttpReply)) {
  native.httpHandler = (request) =>
    typeof r === 'function' ? r(new URL(request.url).pathname.replace('/api/v1', ''), request.method) : r;
}

function lastRequest() {
  const request = native.httpRequests.at(-1);
  if (!request) throw new Error('no request');
  return { method: request.method, path: request.url.slice(BASE.length), body: request.text() ? (JSON.parse(request.text()) as unknown) : null };
}

describe('start', () => {
  it('sends neither task_id nor notes when there are none, but always started_at and the device id', async () => {
    reply({ status: 201, json: { data: entry() } });
    httpModule.setActiveOrganizationId(2);
    await api.start({ project_id: 3, task_id: null, notes: '' });
    expect(lastRequest()).toEqual({
      method: 'POST',
      path: '/time-entries',
      body: { project_id: 3, started_at: '2025-03-04T10:00:00.000Z', device_id: 'device-1' },
    });
    expect(console.info).toHaveBeenCalledWith('[TimeEntryStart] API call: orgId=2 projectId=3 taskId=null deviceId=device-1');
    expect(console.info).toHaveBeenCalledWith('[TimeEntryStart] API response: id=11 status=201');
  });

  it('sends the task, notes, zone and the caller\'s start when given', async () => {
    reply({ status: 201, json: { data: entry() } });
    await api.start({ project_id: 3, task_id: 5, notes: 'n', source_timezone: 'Europe/Lisbon', started_at: '2025-03-04T08:00:00.000Z' });
    expect(lastRequest().body).toEqual({
      project_id: 3,
      task_id: 5,
      notes: 'n',
      source_timezone: 'Europe/Lisbon',
      started_at: '2025-03-04T08:00:00.000Z',
      device_id: 'device-1',
    });
  });

  it('leaves device_id out and only warns when the device id cannot be had', async () => {
    reply({ status: 201, json: { data: entry() } });
    const { createTimeEntriesApi } = await import('./timeEntriesApi');
    const noDevice = createTimeEntriesApi({ getDeviceId: () => Promise.reject(new Error('gone')) });
    await noDevice.start({ project_id: 3 });
    expect(lastRequest().body).not.toHaveProperty('device_id');
    expect(console.warn).toHaveBeenCalledWith('[TimeEntryStart] Failed to get Device ID:', expect.any(Error));
  });

  it('logs the error line and raises the HttpError', async () => {
    reply({ status: 409, json: { message: 'A timer is already running.' } });
    httpModule.setActiveOrganizationId(2);
    await expect(api.start({ project_id: 3 })).rejects.toMatchObject({ name: 'HttpError', status: 409 });
    expect(console.error).toHaveBeenCalledWith(
      '[TimeEntryStart] API error: orgId=2 status=409 msg="A timer is already running."',
    );
  });
});

describe('stop, forceStop and update', () => {
  it('stop sends only the fields given', async () => {
    reply({ status: 200, json: { data: entry({ ended_at: 'x' }) } });
    await api.stop(11, { reason: 'manual_stop', notes: null, mouse_count: 4 });
    expect(lastRequest()).toEqual({ method: 'POST', path: '/time-entries/11/stop', body: { reason: 'manual_stop', mouse_count: 4 } });
    await api.stop(11);
    expect(lastRequest().body).toEqual({});
  });

  it.each([
    ['stop', () => api.stop(11, {}), '[TimeEntryStop] API error: entryId=11 orgId=null status=422 msg="Time entry is not running (already stopped)."'],
    ['update', () => api.update(11, { notes: 'x' }), '[TimeEntryUpdate] API error: entryId=11 orgId=null status=422 msg="Time entry is not running (already stopped)."'],
    ['forceStop', () => api.forceStop(), '[TimeEntryForceStop] API error: status=422 msg="Time entry is not running (already stopped)."'],
  ])('%s logs its error line and raises', async (_name, call, line) => {
    reply({ status: 422, json: { message: 'Time entry is not running (already stopped).' } });
    await expect(call()).rejects.toMatchObject({ status: 422 });
    expect(console.error).toHaveBeenCalledWith(line);
  });

  it('update patches the notes', async () => {
    reply({ status: 200, json: { data: entry({ notes: 'x' }) } });
    const updated = await api.update(11, { notes: 'x' });
    expect(updated.notes).toBe('x');
    expect(lastRequest()).toEqual({ method: 'PATCH', path: '/time-entries/11', body: { notes: 'x' } });
  });
});

describe('reads', () => {
  it.each([
    ['data null', { data: null }, null],
    ['an empty object', { data: {} }, null],
    ['an object without id', { data: { project_id: 3 } }, null],
    ['an array', { data: [entry()] }, null],
    ['no envelope', {}, null],
    ['an entry', { data: entry() }, entry()],
  ])('getRunning with %s', async (_name, json, expected) => {
    reply({ status: 200, json });
    expect(await api.getRunning()).toEqual(expected);
  });

  it('getById gives nothing for a deleted entry and raises other failures', async () => {
    reply({ status: 404, json: { message: 'Time entry not found.' } });
    expect(await api.getById(11)).toBeNull();
    expect(console.error).toHaveBeenCalledWith('[TimeEntryApi] getById error: status=404 msg="Time entry not found."');
    reply({ status: 500, body: '<html>' });
    await expect(api.getById(11)).rejects.toMatchObject({ status: 500 });
    reply({ status: 200, json: { data: entry() } });
    expect(await api.getById(11)).toEqual(entry());
    expect(console.info).toHaveBeenCalledWith('[TimeEntryApi] getById response: found, project_id=3');
  });

  it.each([
    ['with the data envelope', { data: { date: '2025-03-04', total_seconds: 60 } }],
    ['without the data envelope', { date: '2025-03-04', total_seconds: 60 }],
  ])('getTodaySummary %s yields the summary', async (_name, json) => {
    reply({ status: 200, json });
    expect(await api.getTodaySummary()).toEqual({ date: '2025-03-04', total_seconds: 60 });
  });

  it('listTimerConflicts gives an empty list for anything but an array', async () => {
    reply({ status: 200, json: { data: { id: 1 } } });
    expect(await api.listTimerConflicts()).toEqual([]);
    reply({ status: 200, json: { data: [{ id: 1, client_uid: 'u', conflict_type: 'overlap' }] } });
    expect(await api.listTimerConflicts()).toHaveLength(1);
  });
});

describe('offline promotion and conflicts', () => {
  it('reconcileOffline omits what is missing and falls back to the clock for the start', async () => {
    reply({ status: 201, json: { data: entry({ client_uid: 'u1' }) } });
    await api.reconcileOffline({ project_id: 3, task_id: null, client_uid: 'u1', notes: null, device_id: null });
    expect(lastRequest()).toEqual({
      method: 'POST',
      path: '/time-entries/reconcile-offline',
      body: { project_id: 3, started_at: '2025-03-04T10:00:00.000Z', is_billable: false, client_uid: 'u1' },
    });
  });

  it('resolveTimerConflict posts the resolution and gives nothing', async () => {
    reply({ status: 200, json: { data: {} } });
    expect(await api.resolveTimerConflict(7, 'discard')).toBeUndefined();
    expect(lastRequest()).toEqual({ method: 'POST', path: '/time-entries/sync-conflicts/7/resolve', body: { resolution: 'discard' } });
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '../foundation/testing/fakeNative';
import { restartUi } from '../foundation/testing/restart';
import type { Scheduler } from '../foundation/timers';
import type * as StoreModule from './pendingStopStore';
import type * as ServiceModule from './pendingStopService';

const FILE = 'tracker-pending-stops.json';
const T0 = Date.parse('2025-03-04T10:00:00.000Z');
const iso = (ms: number) => new Date(ms).toISOString();
let native: FakeNative;
let now: number;
let store: StoreModule.PendingStopStore;
let service: ServiceModule.PendingStopService;
let serviceModule: typeof ServiceModule;

beforeEach(async () => {
  native = new FakeNative();
  await restartUi(native);
  now = T0;
  const { systemScheduler } = await import('../foundation/timers');
  const clock: Scheduler = { ...systemScheduler, now: () => now };
  store = (await import('./pendingStopStore')).createPendingStopStore(clock);
  serviceModule = await import('./pendingStopService');
  service = serviceModule.createPendingStopService(store, clock);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.restoreAllMocks();
});

const request = (fields: Partial<ServiceModule.EnqueueStopRequest> = {}): ServiceModule.EnqueueStopRequest => ({
  server_time_entry_id: 42,
  intended_ended_at: iso(T0),
  reason: 'manual_stop',
  organization_id: 2,
  ...fields,
});

describe('enqueueStop', () => {
  it('two calls for one entry leave one stop with the earlier end and the later reason', async () => {
    await service.enqueueStop(request({ intended_ended_at: iso(T0 - 60_000), reason: 'auto_lock', notes: 'first', mouse_count: 3 }));
    now += 1000;
    const merged = await service.enqueueStop(request({ intended_ended_at: iso(T0), reason: 'shutdown', organization_id: 5, keyboard_count: 8 }));
    expect(await store.getAll()).toEqual([merged]);
    expect(merged).toMatchObject({
      intended_ended_at: iso(T0 - 60_000),
      reason: 'shutdown',
      organization_id: 5,
      notes: 'first',
      mouse_count: 3,
      keyboard_count: 8,
      status: 'queued',
      updated_at: iso(T0 + 1000),
    });
    const later = await service.enqueueStop(request({ intended_ended_at: iso(T0 - 120_000) }));
    expect(later.intended_ended_at).toBe(iso(T0 - 120_000));
  });

  it('puts a failed stop back to queued without resetting retry_count; a syncing one stays syncing', async () => {
    await service.enqueueStop(request());
    await store.markAsFailed(42, 'timeout');
    await store.markAsFailed(42, 'timeout');
    const requeued = await service.enqueueStop(request({ reason: 'recovery' }));
    expect(requeued).toMatchObject({ status: 'queued', retry_count: 2, last_error: null, reason: 'recovery' });
    await store.markAsSyncing(42);
    expect((await service.enqueueStop(request())).status).toBe('syncing');
  });

  it('a new stop over a synced one starts afresh and logs the merge', async () => {
    await service.enqueueStop(request({ notes: 'old' }));
    await store.markAsFailed(42, 'x');
    await store.markAsSynced(42);
    now += 1000;
    const fresh = await service.enqueueStop(request({ intended_ended_at: iso(T0 + 500) }));
    expect(fresh).toMatchObject({ status: 'queued', retry_count: 0, notes: null, intended_ended_at: iso(T0 + 500) });
    expect(console.info).toHaveBeenCalledWith('[PendingStopStore] Stop for entry 42 already in queue, updating');
    expect(await service.getPendingCount()).toBe(1);
  });

  it('fails, without overwriting the file, when the file cannot be read', async () => {
    await service.enqueueStop(request({ server_time_entry_id: 1 }));
    native.storeFailure = (call) => (call.name === 'store:get' ? 'unreadable' : null);
    await expect(service.enqueueStop(request({ server_time_entry_id: 2 }))).rejects.toThrow('unreadable');
    expect(console.error).toHaveBeenCalledWith('[PendingStopStore] Failed to add entry:', expect.any(Error));
    expect(await store.getAll()).toEqual([]);
    expect(console.error).toHaveBeenCalledWith('[PendingStopStore] Failed to get entries:', expect.any(Error));
    native.storeFailure = null;
    expect((await store.getAll()).map((s) => s.server_time_entry_id)).toEqual([1]);
  });
});

describe('pending-stop store', () => {
  it.each([
    [119_000, 'syncing'],
    [120_000, 'queued'],
  ])('recoverSyncing: a stop left syncing %i ms ago ends up %s', async (age, expected) => {
    await service.enqueueStop(request());
    now -= age;
    await store.markAsSyncing(42);
    now += age;
    await store.recoverSyncing();
    expect((await store.getByServerId(42))?.status).toBe(expected);
  });

  it('update of an unknown id only warns; stats, pending and removal follow the statuses', async () => {
    expect(await store.update(7, { reason: 'x' })).toBeNull();
    expect(console.warn).toHaveBeenCalledWith('[PendingStopStore] Entry not found: 7');
    for (const id of [1, 2, 3, 4]) await service.enqueueStop(request({ server_time_entry_id: id }));
    await store.markAsSyncing(2);
    await store.markAsFailed(3, 'e');
    await store.markAsSynced(4);
    expect(await store.getStats()).toEqual({ total: 4, queued: 1, syncing: 1, failed: 1, failedRepeatedly: 0 });
    await store.markAsFailed(3, 'e');
    await store.markAsFailed(3, 'e');
    expect(await store.getStats()).toMatchObject({ failed: 1, failedRepeatedly: 1 });
    expect((await service.getPending()).map((s) => s.server_time_entry_id)).toEqual([1, 3]);
    expect(await store.removeSynced()).toBe(1);
    const { PENDING_STOP_OWNER_ID } = await import('./pendingStopStore');
    expect((await store.getByServerId(2))?.sync_owner_id).toBe(PENDING_STOP_OWNER_ID);
    await service.clear();
    expect(native.savedValue(FILE, 'pending_stops')).toEqual([]);
  });

  it('syncAll hands over to the installed runner and says so when there is none', async () => {
    expect(await service.syncAll()).toMatchObject({ success: false, errors: ['Pending-stop sync is not available'] });
    const result = { success: true, synced: 1, failed: 0, discarded: 0, errors: [] };
    serviceModule.setPendingStopSyncRunner(() => Promise.resolve(result));
    expect(await service.syncAll()).toBe(result);
    serviceModule.setPendingStopSyncRunner(null);
  });
});

describe('post-sign-in count', () => {
  it('counts queued pending stops and stopped offline entries, not running ones', async () => {
    const { pendingStopService } = await import('./pendingStopService');
    const { queueService } = await import('./queueService');
    const { countPendingWork } = await import('../foundation/postSignInSync');
    expect(await countPendingWork()).toBe(0);
    await pendingStopService.enqueueStop(request());
    const running = await queueService.enqueueStart({ project_id: 3 });
    expect(await countPendingWork()).toBe(1);
    now += 60_000;
    await queueService.stopEntry(running.client_uid, null, null, iso(Date.parse(running.started_at) + 60_000));
    expect(await countPendingWork()).toBe(2);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '../foundation/testing/fakeNative';
import { restartUi } from '../foundation/testing/restart';
import type { Scheduler } from '../foundation/timers';
import type * as QueueStoreModule from './queueStore';
import type * as QueueServiceModule from './queueService';

const FILE = 'tracker-offline-queue.json';
const T0 = Date.parse('2025-03-04T10:00:00.000Z');
let native: FakeNative;
let now: number;
let clock: Scheduler;
let store: QueueStoreModule.QueueStore;
let service: QueueServiceModule.QueueService;
let createQueueService: typeof QueueServiceModule.createQueueService;
let uidCounter: number;

const iso = (ms: number) => new Date(ms).toISOString();

function entry(uid: string, fields: Partial<QueueStoreModule.QueuedTimeEntry> = {}): QueueStoreModule.QueuedTimeEntry {
  return {
    client_uid: uid,
    project_id: 3,
    task_id: null,
    started_at: iso(T0 - 3600_000),
    source_timezone: null,
    stopped_at: null,
    notes: null,
    is_billable: false,
    source: 'desktop',
    device_id: 'device-1',
    status: 'queued',
    last_error: null,
    retry_count: 0,
    created_at: iso(T0 - 3600_000),
    updated_at: iso(T0 - 3600_000),
    ...fields,
  };
}

beforeEach(async () => {
  native = new FakeNative();
  await restartUi(native);
  native.localStorage.setItem('device_id', 'device-1');
  now = T0;
  uidCounter = 0;
  const { systemScheduler } = await import('../foundation/timers');
  clock = { ...systemScheduler, now: () => now };
  store = (await import('./queueStore')).createQueueStore(clock);
  ({ createQueueService } = await import('./queueService'));
  service = createQueueService({ store, scheduler: clock, newClientUid: () => `uid-${++uidCounter}`, isOnline: () => false });
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.restoreAllMocks();
});

const saved = () => native.savedValue(FILE, 'time_entries_queue') as QueueStoreModule.QueuedTimeEntry[] | undefined;

describe('queue store reads and writes', () => {
  it('writes the whole list to the mirror and the store, and survives a restart', async () => {
    await store.add(entry('a'));
    expect(saved()).toEqual([entry('a')]);
    expect(JSON.parse(native.localStorage.getItem('time_entries_queue') ?? '[]')).toEqual([entry('a')]);
    await restartUi(native);
    const again = (await import('./queueStore')).createQueueStore(clock);
    expect(await again.getAll()).toEqual([entry('a')]);
  });

  it('falls back to the mirror when the store cannot be read, and to an empty list without either', async () => {
    await store.add(entry('a'));
    native.storeFailure = (call) => (call.name === 'store:get' ? 'unreadable' : null);
    expect(await store.getAll()).toEqual([entry('a')]);
    expect(console.error).toHaveBeenCalledWith('Failed to get queue entries:', expect.any(Error));
    native.localStorage.clear();
    expect(await store.getAll()).toEqual([]);
  });

  it('raises write failures after logging them', async () => {
    native.storeFailure = (call) => (call.name === 'store:set' ? 'disk full' : null);
    await expect(store.add(entry('a'))).rejects.toThrow('disk full');
    expect(console.error).toHaveBeenCalledWith('Failed to add queue entry:', expect.any(Error));
    native.storeFailure = null;
    await expect(store.update('missing', { notes: 'x' })).rejects.toThrow('Entry not found: missing');
    expect(console.error).toHaveBeenCalledWith('Failed to update queue entry:', expect.any(Error));
  });

  it('add of an existing client_uid changes the entry in place; the queue does not grow', async () => {
    await store.add(entry('a'));
    await store.add(entry('b'));
    now += 1000;
    await store.add(entry('a', { notes: 'again' }));
    const list = await store.getAll();
    expect(list.map((e) => e.client_uid)).toEqual(['a', 'b']);
    expect(list[0]).toMatchObject({ notes: 'again', updated_at: iso(T0 + 1000) });
    expect(console.info).toHaveBeenCalledWith('[QueueStore] Entry a already in queue, updating instead of duplicate add');
  });

  it('updateMany merges the known entries with one time, skips unknown ones, in one write', async () => {
    await store.add(entry('a'));
    await store.add(entry('b'));
    const setsBefore = native.storeCallNames(FILE).filter((n) => n === 'store:set_and_save').length;
    now += 5;
    expect(await store.updateMany([
      { client_uid: 'a', updates: { notes: '1' } },
      { client_uid: 'zz', updates: { notes: '2' } },
      { client_uid: 'b', updates: { notes: '3' } },
    ])).toBe(2);
    expect(native.storeCallNames(FILE).filter((n) => n === 'store:set_and_save').length).toBe(setsBefore + 1);
    expect((await store.getAll()).map((e) => [e.notes, e.updated_at])).toEqual([['1', iso(T0 + 5)], ['3', iso(T0 + 5)]]);
  });

  it.each([
    ['started 119 s ago', { sync_started_at: iso(T0 - 119_000) }, 'syncing'],
    ['started 120 s ago', { sync_started_at: iso(T0 - 120_000) }, 'queued'],
    ['no start, updated 119 s ago', { sync_started_at: null, updated_at: iso(T0 - 119_000) }, 'syncing'],
    ['no start, updated 120 s ago', { sync_started_at: null, updated_at: iso(T0 - 120_000) }, 'queued'],
    ['an unreadable start', { sync_started_at: 'garbage' }, 'queued'],
  ])('recoverSyncing: an entry %s ends up %s', async (_name, fields, expected) => {
    native.seedStore(FILE, { time_entries_queue: [entry('a', { status: 'syncing', sync_owner_id: 'time-entry-x', ...fields })] });
    const recovered = await store.recoverSyncing();
    const after = await store.getByClientUid('a');
    expect(after?.status).toBe(expected);
    expect(recovered).toBe(expected === 'queued' ? 1 : 0);
    if (expected === 'queued') expect(after).toMatchObject({ sync_started_at: null, sync_owner_id: null, updated_at: iso(T0) });
    else expect(native.storeCallNames(FILE).filter((n) => n.startsWith('store:set'))).toEqual([]);
  });

  it.each([
    ['marked by an earlier run of the app, 5 s ago', 'time-entry-x@an-earlier-run', 'queued'],
    ['marked by this run, 5 s ago', 'this-run', 'syncing'],
  ])('recoverSyncing: an entry %s ends up %s', async (_name, owner, expected) => {
    const { syncOwnerId } = await import('./syncRecovery');
    const sync_owner_id = owner === 'this-run' ? syncOwnerId('time-entry-x') : owner;
    native.seedStore(FILE, { time_entries_queue: [entry('a', { status: 'syncing', sync_owner_id, sync_started_at: iso(T0 - 5000) })] });
    await store.recoverSyncing();
    expect((await store.getByClientUid('a'))?.status).toBe(expected);
  });

  it('a second stop of a stopped entry keeps its first end and counts', async () => {
    const running = await service.enqueueStart({ project_id: 3 });
    await service.stopEntry(running.client_uid, 'done', { mouse: 4, keyboard: 9 }, iso(T0 + 60_000), 'manual_stop');
    await service.stopEntry(running.client_uid, 'done', { mouse: 0, keyboard: 0 }, iso(T0 + 90_000), 'manual_stop');
    expect(await store.getByClientUid(running.client_uid)).toMatchObject({ stopped_at: iso(T0 + 60_000), mouse_count: 4, keyboard_count: 9 });
  });

  it('an offline start may carry the time of the click', async () => {
    const entry = await service.enqueueStart({ project_id: 3, started_at: iso(T0 - 10_000), start_unanswered_at: iso(T0 - 10_000) });
    expect(await store.getByClientUid(entry.client_uid)).toMatchObject({ started_at: iso(T0 - 10_000), start_unanswered_at: iso(T0 - 10_000) });
    expect(await service.enqueueStart({ project_id: 3 })).not.toHaveProperty('start_unanswered_at');
  });

  it('getRunningEntry skips a conflict (and a synced entry) even when stopped_at is null', async () => {
    native.seedStore(FILE, {
      time_entries_queue: [
        entry('conflicted', { status: 'conflict' }),
        entry('synced', { status: 'synced' }),
        entry('stopped', { stopped_at: iso(T0) }),
        entry('running', { status: 'failed' }),
      ],
    });
    expect((await store.getRunningEntry())?.client_uid).toBe('running');
    expect(await store.getStats()).toEqual({ total: 4, queued: 1, syncing: 0, failed: 1, conflicts: 1 });
  });

  it('removeSynced and removeByClientUid report what they removed', async () => {
    native.seedStore(FILE, { time_entries_queue: [entry('a', { status: 'synced' }), entry('b'), entry('c', { status: 'synced' })] });
    expect(await store.removeSynced()).toBe(2);
    expect(await store.removeByClientUid('b')).toBe(true);
    expect(await store.removeByClientUid('b')).toBe(false);
    expect(saved()).toEqual([]);
  });
});

describe('queue service', () => {
  it('enqueueStart builds a running entry with defaults and no device id when none can be had', async () => {
    const noDevice = createQueueService({
      store,
      scheduler: clock,
      newClientUid: () => 'fixed',
      getDeviceId: () => Promise.reject(new Error('no id')),
    });
    const created = await noDevice.enqueueStart({ project_id: 3, project_name: 'Driver App', organization_id: 2, notes: undefined });
    expect(created).toEqual({
      client_uid: 'fixed',
      project_id: 3,
      project_name: 'Driver App',
      organization_id: 2,
      task_id: null,
      started_at: iso(T0),
      source_timezone: null,
      stopped_at: null,
      notes: null,
      is_billable: false,
      source: 'desktop',
      device_id: null,
      status: 'queued',
      last_error: null,
      retry_count: 0,
      created_at: iso(T0),
      updated_at: iso(T0),
    });
    expect(console.error).toHaveBeenCalledWith('[QueueService] Failed to get device ID for offline timer:', expect.any(Error));
    expect(await service.getRunningEntry()).toEqual(created);
  });

  it.each([
    ['an end equal to the start', 0, 1000, true],
    ['an end before the start', -5000, 1000, true],
    ['an end after the start', 60_000, 60_000, false],
  ])('stopEntry with %s', async (_name, offset, storedOffset, clamped) => {
    const running = await service.enqueueStart({ project_id: 3 });
    await service.stopEntry(running.client_uid, 'done', { mouse: 4, keyboard: 9 }, iso(T0 + offset), 'manual_stop');
    const stopped = await store.getByClientUid(running.client_uid);
    expect(stopped).toMatchObject({
      stopped_at: iso(T0 + storedOffset),
      notes: 'done',
      mouse_count: 4,
      keyboard_count: 9,
      stop_reason: 'manual_stop',
    });
    const clampLine = `[ClampEndedAt] ended_at (${iso(T0 + offset)}) <= started_at (${iso(T0)}), clamping to ${iso(T0 + 1000)}`;
    if (clamped) expect(console.warn).toHaveBeenCalledWith(clampLine);
    else expect(console.warn).not.toHaveBeenCalled();
    const trace = vi.mocked(console.info).mock.calls.map((c) => String(c[0])).find((l) => l.startsWith('[EntryTrace][stop_manual]'));
    expect(trace).toContain(`"wasClamped":${clamped}`);
  });

  it('stopEntry of an unknown entry raises; without counts or reason it leaves those fields out', async () => {
    await expect(service.stopEntry('nope')).rejects.toThrow('Entry not found: nope');
    expect(console.error).toHaveBeenCalledWith('[QueueService] stopEntry: entry not found: nope');
    const running = await service.enqueueStart({ project_id: 3, notes: 'kept' });
    now += 60_000;
    await service.stopEntry(running.client_uid);
    const stopped = await store.getByClientUid(running.client_uid);
    expect(stopped).toMatchObject({ stopped_at: iso(T0 + 60_000), notes: 'kept' });
    expect(stopped).not.toHaveProperty('mouse_count');
    expect(stopped).not.toHaveProperty('stop_reason');
  });

  it('heals a stop that did not land (invariant 1)', async () => {
    const running = await service.enqueueStart({ project_id: 3 });
    let dropped = false;
    const lossy: QueueStoreModule.QueueStore = {
      ...store,
      update: (uid, changes) => {
        if (dropped) return store.update(uid, changes);
        dropped = true;
        return store.update(uid, { ...(changes), stopped_at: null });
      },
    };
    const lossyService = createQueueService({ store: lossy, scheduler: clock });
    now += 30_000;
    await lossyService.stopEntry(running.client_uid);
    expect((await store.getByClientUid(running.client_uid))?.stopped_at).toBe(iso(T0 + 30_000));
    expect(console.error).toHaveBeenCalledWith(`[Invariant1:VIOLATION] Entry ${running.client_uid} was stopped but stopped_at is null`);
    expect(console.info).toHaveBeenCalledWith(`[Invariant1:HEALED] Set stopped_at=${iso(T0 + 30_000)} for ${running.client_uid}`);
  });

  it('getPendingEntries never returns a running entry, even one marked failed', async () => {
    native.seedStore(FILE, {
      time_entries_queue: [
        entry('running-failed', { status: 'failed' }),
        entry('running', {}),
        entry('stopped-failed', { status: 'failed', stopped_at: iso(T0) }),
        entry('stopped', { stopped_at: iso(T0) }),
        entry('stopped-syncing', { status: 'syncing', stopped_at: iso(T0) }),
        entry('stopped-conflict', { status: 'conflict', stopped_at: iso(T0) }),
      ],
    });
    expect((await service.getPendingEntries()).map((e) => e.client_uid)).toEqual(['stopped-failed', 'stopped']);
  });

  it('marks entries through their sync states', async () => {
    native.seedStore(FILE, { time_entries_queue: [entry('a', { stopped_at: iso(T0) }), entry('b', { stopped_at: iso(T0) })] });
    await service.markAsSyncing(['a', 'b']);
    expect(await store.getByClientUid('b')).toMatchObject({ status: 'syncing', sync_started_at: iso(T0), sync_owner_id: expect.stringMatching(`^time-entry-${iso(T0)}@`) as unknown });
    await service.markAsFailed('a', 'boom');
    await service.markAsFailed('a', 'boom again');
    expect(await store.getByClientUid('a')).toMatchObject({ status: 'failed', last_error: 'boom again', retry_count: 2, sync_started_at: null, sync_owner_id: null });
    await service.markAsConflict('a', 'overlap');
    expect(await store.getByClientUid('a')).toMatchObject({ status: 'conflict', error_code: 'timer_conflict', conflict_id: null });
    await service.markAsSynced('b');
    expect(await service.cleanupSynced()).toBe(1);
    expect(await service.discardStaleEntry('a', 'gone')).toBe(true);
    expect(console.info).toHaveBeenCalledWith('[Sync] Discarding stale entry a reason=gone');
    expect(await store.getAll()).toEqual([]);
  });
});

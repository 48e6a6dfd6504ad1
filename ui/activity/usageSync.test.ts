import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '../foundation/testing/fakeNative';
import { restartUi } from '../foundation/testing/restart';
import type { Scheduler } from '../foundation/timers';
import type * as QueueModule from './usageQueueStore';
import type * as SyncModule from './usageSyncService';
import type { UsageItem, UsageQueueItem } from './usageQueueStore';

const T0 = Date.parse('2025-03-04T10:00:00.000Z');
const FILE = 'tracker-usage-queue.json';
let native: FakeNative;
let now: number;
let queue: QueueModule.UsageQueueStore;
let syncModule: typeof SyncModule;

interface Post {
  path: string;
  body: { usage_data: UsageItem[]; operation_id: string; payload_hash: string };
  org: number | null;
}

beforeEach(async () => {
  native = new FakeNative();
  await restartUi(native);
  now = T0;
  const { systemScheduler } = await import('../foundation/timers');
  const clock: Scheduler = { ...systemScheduler, now: () => now };
  queue = (await import('./usageQueueStore')).createUsageQueueStore(clock);
  syncModule = await import('./usageSyncService');
  for (const level of ['log', 'debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});

afterEach(() => {
  vi.restoreAllMocks();
});

function item(uid: string, fields: Partial<UsageQueueItem>): UsageQueueItem {
  return {
    client_uid: uid,
    time_entry_id: null,
    offline_time_entry_client_uid: null,
    organization_id: 3,
    usage_data: [],
    session_start_time: new Date(T0).toISOString(),
    session_end_time: new Date(T0).toISOString(),
    total_duration: 0,
    status: 'queued',
    last_error: null,
    retry_count: 0,
    ...fields,
  };
}

function service(options: { fail?: (path: string) => string | null; mappings?: Record<string, number>; offline?: Record<string, { server_id?: number | null }>; org?: number | null } = {}) {
  const posts: Post[] = [];
  let active = options.org === undefined ? 1 : options.org;
  const sync = syncModule.createUsageSyncService({
    queue,
    isReachable: () => Promise.resolve(true),
    http: {
      post: <T>(path: string, body?: unknown) => {
        const failure = options.fail?.(path) ?? null;
        if (failure) return Promise.reject(new Error(failure));
        posts.push({ path, body: body as Post['body'], org: active });
        return Promise.resolve({} as T);
      },
    },
    getMappings: () => Promise.resolve(new Map(Object.entries(options.mappings ?? {}))),
    getOfflineEntry: (uid) => Promise.resolve(options.offline?.[uid] ?? null),
    org: { get: () => active, set: (id) => (active = id) },
    browserOnline: () => true,
  });
  return { sync, posts, activeOrg: () => active };
}

describe('usage sync', () => {
  it('merges the pending tallies of one entry into one sorted request and empties the queue', async () => {
    await queue.upsert(item('usage_1', { time_entry_id: 42, usage_data: [{ type: 'app', name: 'Code', time_spent: 30 }] }));
    await queue.upsert(
      item('usage_2', {
        time_entry_id: 42,
        usage_data: [
          { type: 'browser', name: 'docs', time_spent: 5 },
          { type: 'app', name: 'Code', time_spent: 12 },
        ],
      }),
    );
    await queue.upsert(item('usage_3', { time_entry_id: 43, organization_id: 9, usage_data: [{ type: 'app', name: 'Mail', time_spent: 1 }] }));
    await queue.upsert(item('usage_4', { time_entry_id: 42, status: 'checkpoint', usage_data: [{ type: 'app', name: 'Code', time_spent: 99 }] }));
    const { sync, posts, activeOrg } = service();

    expect(await sync.syncPending()).toEqual({ success: true, synced: 3, failed: 0, errors: [] });
    expect(posts.map((p) => [p.path, p.body.usage_data, p.org])).toEqual([
      ['/time-entries/42/usage', [{ type: 'app', name: 'Code', time_spent: 42 }, { type: 'browser', name: 'docs', time_spent: 5 }], 3],
      ['/time-entries/43/usage', [{ type: 'app', name: 'Mail', time_spent: 1 }], 9],
    ]);
    expect(posts[0]!.body.operation_id).toMatch(/^[0-9a-f]{64}$/);
    expect(posts[0]!.body.payload_hash).toMatch(/^[0-9a-f]{64}$/);
    expect(activeOrg()).toBe(1);
    // The running session's checkpoint is never sent.
    expect((await queue.getAll()).map((i) => i.client_uid)).toEqual(['usage_4']);
  });

  it('gives the same operation id and hash whatever order the items were read in', async () => {
    const a = [{ type: 'app' as const, name: 'Code', time_spent: 30 }];
    const b = [{ type: 'browser' as const, name: 'naïve "quoted" café', time_spent: 5 }];
    const first = await syncModule.usageOperation(['usage_b', 'usage_a'], syncModule.mergeUsage([a, b]));
    const second = await syncModule.usageOperation(['usage_a', 'usage_b'], syncModule.mergeUsage([b, a]));
    expect(second).toEqual(first);
    // The key is the sorted uids and the compact JSON of the merged list.
    const key = 'usage_a|usage_b|[{"type":"app","name":"Code","time_spent":30},{"type":"browser","name":"naïve \\"quoted\\" café","time_spent":5}]';
    const { createHash } = await import('node:crypto');
    expect(first.operation_id).toBe(createHash('sha256').update(key, 'utf8').digest('hex'));
    const payload = `{"operationId":"${first.operation_id}","usageData":${key.slice('usage_a|usage_b|'.length)}}`;
    expect(first.payload_hash).toBe(createHash('sha256').update(payload, 'utf8').digest('hex'));
    // Without a digest facility: the key's safe characters, at most 100.
    const plain = await syncModule.usageOperation(['usage_a'], syncModule.mergeUsage([a]), null);
    expect(plain.operation_id).toBe('usage_a|typeappnameCodetime_spent30');
    expect(plain.payload_hash).toHaveLength(64);
  });

  it('resolves offline entries through the mapping or the offline queue, drops orphans and waits for the rest', async () => {
    const tally = [{ type: 'app' as const, name: 'Code', time_spent: 4 }];
    await queue.upsert(item('usage_mapped', { offline_time_entry_client_uid: 'off-1', usage_data: tally }));
    await queue.upsert(item('usage_promoted', { offline_time_entry_client_uid: 'off-2', usage_data: tally }));
    await queue.upsert(item('usage_orphan', { offline_time_entry_client_uid: 'off-gone', usage_data: tally }));
    await queue.upsert(item('usage_waiting', { offline_time_entry_client_uid: 'off-3', usage_data: tally }));
    const { sync, posts } = service({ mappings: { 'off-1': 501 }, offline: { 'off-2': { server_id: 502 }, 'off-3': { server_id: null } } });

    expect(await sync.syncPending()).toMatchObject({ success: true, synced: 2, failed: 0 });
    expect(posts.map((p) => p.path).sort()).toEqual(['/time-entries/501/usage', '/time-entries/502/usage']);
    const left = await queue.getAll();
    expect(left.map((i) => [i.client_uid, i.time_entry_id, i.offline_time_entry_client_uid])).toEqual([['usage_waiting', null, 'off-3']]);
  });

  it('marks a failed group with a growing delay, sends the other groups, and retries only when due', async () => {
    const tally = [{ type: 'app' as const, name: 'Code', time_spent: 4 }];
    await queue.upsert(item('usage_bad', { time_entry_id: 7, usage_data: tally }));
    await queue.upsert(item('usage_good', { time_entry_id: 8, usage_data: tally }));
    const failing = service({ fail: (path) => (path.includes('/7/') ? 'Server error' : null) });

    expect(await failing.sync.syncPending()).toEqual({ success: false, synced: 1, failed: 1, errors: ['Time entry 7: Server error'] });
    const [bad] = await queue.getAll();
    expect(bad).toMatchObject({ client_uid: 'usage_bad', status: 'failed', last_error: 'Server error', retry_count: 1 });
    expect(Date.parse(bad!.next_retry_at!)).toBe(T0 + 30000);
    expect(await queue.getPending()).toEqual([]);

    now = T0 + 30000;
    expect((await failing.sync.syncPending()).failed).toBe(1);
    expect(Date.parse((await queue.getAll())[0]!.next_retry_at!)).toBe(T0 + 30000 + 60000);

    now = T0 + 30000 + 60000;
    const healthy = service();
    expect(await healthy.sync.syncPending()).toMatchObject({ success: true, synced: 1 });
    expect(await queue.getAll()).toEqual([]);
  });

  it('without any organisation the items fail and wait for one', async () => {
    await queue.upsert(item('usage_1', { time_entry_id: 42, organization_id: null, usage_data: [{ type: 'app', name: 'X', time_spent: 1 }] }));
    const { sync, posts } = service({ org: null });
    const result = await sync.syncPending();
    expect(result.errors).toEqual(['Time entry 42: Organization context not available - will retry later']);
    expect(posts).toEqual([]);
    expect((await queue.getAll())[0]).toMatchObject({ status: 'failed', last_error: 'Organization context not available - will retry later' });
  });

  it('offline: nothing is sent', async () => {
    const sync = syncModule.createUsageSyncService({ queue, isReachable: () => Promise.resolve(false), browserOnline: () => false });
    expect(await sync.syncPending()).toEqual({ success: false, synced: 0, failed: 0, errors: ['Offline - cannot sync'] });
  });
});

describe('usage queue store', () => {
  it('keeps created_at across upserts, refuses empty tallies and purges items that cannot be sent', async () => {
    await queue.upsert(item('usage_1', { time_entry_id: 1, status: 'checkpoint', usage_data: [{ type: 'app', name: 'A', time_spent: 5 }] }));
    now += 5000;
    await queue.upsert(item('usage_1', { time_entry_id: 1, status: 'checkpoint', usage_data: [{ type: 'app', name: 'A', time_spent: 10 }] }));
    await queue.upsert(item('usage_empty', { time_entry_id: 1 }));
    const [one] = await queue.getAll();
    expect(one).toMatchObject({ created_at: new Date(T0).toISOString(), updated_at: new Date(T0 + 5000).toISOString() });
    expect(one!.usage_data[0]!.time_spent).toBe(10);
    expect((await queue.getAll()).length).toBe(1);

    native.seedStore(FILE, {
      usage_queue: [
        item('usage_ok', { time_entry_id: 1, usage_data: [{ type: 'app', name: 'A', time_spent: 1 }] }),
        item('usage_no_entry', { usage_data: [{ type: 'app', name: 'A', time_spent: 1 }] }),
        item('usage_blank', { time_entry_id: 1, usage_data: [] }),
      ],
    });
    await restartUi(native);
    const fresh = (await import('./usageQueueStore')).createUsageQueueStore({ ...(await import('../foundation/timers')).systemScheduler, now: () => now });
    expect((await fresh.getPending()).map((i) => i.client_uid)).toEqual(['usage_ok']);
    expect((native.savedValue(FILE, 'usage_queue') as UsageQueueItem[]).map((i) => i.client_uid)).toEqual(['usage_ok']);
  });

  it('at start-up returns checkpoints and stale sends to "queued"', async () => {
    const tally = [{ type: 'app' as const, name: 'A', time_spent: 1 }];
    await queue.upsert(item('usage_cp', { time_entry_id: 1, status: 'checkpoint', usage_data: tally }));
    await queue.upsert(item('usage_old', { time_entry_id: 1, status: 'syncing', sync_started_at: new Date(T0 - 120000).toISOString(), usage_data: tally }));
    await queue.upsert(item('usage_new', { time_entry_id: 1, status: 'syncing', sync_started_at: new Date(T0 - 1000).toISOString(), usage_data: tally }));
    expect(await queue.recoverCheckpoints()).toBe(1);
    expect(await queue.recoverSyncing()).toBe(2);
    expect((await queue.getAll()).map((i) => [i.client_uid, i.status])).toEqual([
      ['usage_cp', 'queued'],
      ['usage_old', 'queued'],
      ['usage_new', 'syncing'],
    ]);
  });

  it('applies a time entry mapping to items without a server id only', async () => {
    const tally = [{ type: 'app' as const, name: 'A', time_spent: 1 }];
    await queue.upsert(item('usage_a', { offline_time_entry_client_uid: 'off-1', usage_data: tally }));
    await queue.upsert(item('usage_b', { time_entry_id: 5, offline_time_entry_client_uid: 'off-1', usage_data: tally }));
    expect(await queue.applyTimeEntryMapping(new Map())).toBe(0);
    expect(await queue.applyTimeEntryMapping(new Map([['off-1', 77]]))).toBe(1);
    expect((await queue.getAll()).map((i) => [i.time_entry_id, i.offline_time_entry_client_uid, i.status])).toEqual([
      [77, 'off-1', 'queued'],
      [5, 'off-1', 'queued'],
    ]);
  });
});

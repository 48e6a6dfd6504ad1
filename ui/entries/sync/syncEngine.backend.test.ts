import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { startDevBackend, type DevBackend } from '../../foundation/testing/nodeHttpTransport';
import type { MediaQueueStats, ScreenshotSyncQueue } from './mediaQueues';
import {
  createSyncHarness,
  ORG_GLOBEX,
  ORG_NORTHWIND,
  ORG_OWN,
  PROJECT_OF,
  quietConsole,
  requests,
  serverEntries,
  USER_ID,
  type SyncHarness,
} from './testing/syncHarness';

// Real HTTP against the local reference backend; times lie in the past so the server
// never clamps them.
const DAY = 86_400_000;
const T0 = Math.floor((Date.now() - 3 * DAY) / 60_000) * 60_000;
const iso = (ms: number) => new Date(ms).toISOString();
const min = (n: number) => T0 + n * 60_000;

let backend: DevBackend;
let h: SyncHarness;

beforeAll(async () => {
  backend = await startDevBackend();
}, 90_000);

afterAll(async () => {
  await backend?.stop();
});

beforeEach(async () => {
  await backend.control('POST', '/reset', { seed: true });
  // The seeded history would overlap the offline timelines of these tests.
  for (const row of await backend.control<{ id: number }[]>('GET', `/tables/time_entries?user_id=${USER_ID}`)) {
    await backend.control('DELETE', `/time-entries/${row.id}`);
  }
  quietConsole();
  h = await createSyncHarness(backend, T0);
  h.http.setActiveOrganizationId(ORG_OWN);
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('time-entry batches', () => {
  it('sends entries of two organisations in one batch each, under that organisation, and restores the header', async () => {
    const a = await h.offlineEntry(ORG_NORTHWIND, min(0), min(10));
    const b = await h.offlineEntry(ORG_GLOBEX, min(20), min(30));
    const c = await h.offlineEntry(ORG_NORTHWIND, min(40), min(50));

    const result = await h.syncService.syncAll();

    expect(result).toMatchObject({ success: true, synced: 3, failed: 0, discarded: 0 });
    const batches = await requests(backend, '/sync/time-entries/batch');
    expect(batches.map((r) => [r.headers['x-organization-id'], (r.body as { entries: { client_uid: string }[] }).entries.map((e) => e.client_uid)])).toEqual([
      [String(ORG_NORTHWIND), [a.client_uid, c.client_uid]],
      [String(ORG_GLOBEX), [b.client_uid]],
    ]);
    expect(h.http.getActiveOrganizationId()).toBe(ORG_OWN);
    expect(await h.queueStore.getAll()).toEqual([]);
    const server = await serverEntries(backend);
    expect(server.map((e) => [e.client_uid, e.started_at, e.ended_at, e.organization_id])).toEqual([
      [a.client_uid, a.started_at, a.stopped_at, ORG_NORTHWIND],
      [c.client_uid, c.started_at, c.stopped_at, ORG_NORTHWIND],
      [b.client_uid, b.started_at, b.stopped_at, ORG_GLOBEX],
    ]);
    const byUid = new Map(server.map((e) => [e.client_uid, e.id]));
    expect(await h.mappings.toIdMap()).toEqual(byUid);
  });

  it('splits more than 50 entries into batches of 50', async () => {
    for (let i = 0; i < 51; i += 1) await h.offlineEntry(ORG_NORTHWIND, min(i * 2), min(i * 2 + 1));
    const result = await h.syncService.syncAll();
    expect(result).toMatchObject({ success: true, synced: 51 });
    const sizes = (await requests(backend, '/sync/time-entries/batch')).map((r) => (r.body as { entries: unknown[] }).entries.length);
    expect(sizes).toEqual([50, 1]);
  });

  it('reconciles, in one request, the one entry a batch answer leaves out', async () => {
    const entries = [
      await h.offlineEntry(ORG_NORTHWIND, min(0), min(5)),
      await h.offlineEntry(ORG_NORTHWIND, min(10), min(15)),
      await h.offlineEntry(ORG_NORTHWIND, min(20), min(25)),
    ];
    const dropped = entries[1]!.client_uid;
    h.setAnswerHook((request, answer) => {
      if (request.path !== '/sync/time-entries/batch') return undefined;
      const data = (answer.json as { data: { created: { client_uid: string }[] } }).data;
      return { status: 200, json: { data: { ...data, created: data.created.filter((c) => c.client_uid !== dropped) } } };
    });

    const result = await h.syncService.syncAll();

    expect(result).toMatchObject({ success: true, synced: 3, failed: 0 });
    const reconciles = await requests(backend, '/sync/time-entries/reconcile');
    expect(reconciles.map((r) => r.body)).toEqual([{ client_uids: [dropped] }]);
    const server = await serverEntries(backend);
    expect(result.idMap.get(dropped)).toBe(server.find((e) => e.client_uid === dropped)!.id);
    expect((await h.mappings.toIdMap()).get(dropped)).toBe(result.idMap.get(dropped));
  });

  // Only the backend's own error (JSON with `message`) says the entries are gone; the same
  // status from a proxy or a wrong base path is retried like a 5xx, never discarded.
  const PROXY_PAGE = '<html><body><h1>404 Not Found</h1><hr>nginx</body></html>';
  it.each([
    { status: 404, body: { message: 'Injected' }, error: 'Injected', outcome: 'discarded' },
    { status: 410, body: { message: 'Injected' }, error: 'Injected', outcome: 'discarded' },
    { status: 500, body: { message: 'Injected' }, error: 'Injected', outcome: 'failed' },
    { status: 404, body: PROXY_PAGE, error: 'HTTP error 404', outcome: 'failed' },
    { status: 410, body: { error: 'Gone' }, error: 'HTTP error 410', outcome: 'failed' },
  ])('a batch answered $status with $body: $outcome', async ({ status, body, error, outcome }) => {
    const entries = [await h.offlineEntry(ORG_NORTHWIND, min(0), min(5)), await h.offlineEntry(ORG_NORTHWIND, min(10), min(15))];
    await backend.control('POST', '/faults', { path: '/sync/time-entries/batch', status, body, times: 1 });

    const result = await h.syncService.syncAll();

    const left = await h.queueStore.getAll();
    if (outcome === 'discarded') {
      expect(result).toMatchObject({ success: true, discarded: 2, errors: ['2 entries discarded (stale data)'] });
      expect(left).toEqual([]);
      expect(await requests(backend, '/sync/time-entries/reconcile')).toEqual([]);
    } else {
      expect(result).toMatchObject({ success: false, failed: 2, discarded: 0, errors: [error] });
      expect(left.map((e) => [e.client_uid, e.status, e.last_error, e.retry_count])).toEqual(
        entries.map((e) => [e.client_uid, 'failed', error, 1]),
      );
      expect(await requests(backend, '/sync/time-entries/reconcile')).toHaveLength(1);
      // The next run, past the fault, stores both.
      const again = await h.syncService.syncAll();
      expect(again).toMatchObject({ success: true, synced: 2 });
      expect((await serverEntries(backend)).map((e) => e.client_uid).sort()).toEqual(entries.map((e) => e.client_uid).sort());
    }
  });

  it('a 500 answer to a batch the server did store: reconcile finds the entries and they are synced', async () => {
    const entry = await h.offlineEntry(ORG_NORTHWIND, min(0), min(5));
    h.setAnswerHook((request) =>
      request.path === '/sync/time-entries/batch' ? { status: 500, json: { message: 'Gateway hiccup' } } : undefined,
    );
    const result = await h.syncService.syncAll();
    expect(result).toMatchObject({ success: true, synced: 1, failed: 0, errors: ['Gateway hiccup'] });
    expect(await h.queueStore.getAll()).toEqual([]);
    expect(result.idMap.get(entry.client_uid)).toBe((await serverEntries(backend))[0]!.id);
  });

  // A per-entry code this client does not know will not change by asking again: the entry is
  // kept, shown among the failed items and sent again only by "Retry failed".
  it('an entry refused with an unknown code is kept as failed, shown, and not sent again by the next syncs', async () => {
    const refused = await h.offlineEntry(ORG_NORTHWIND, min(0), min(5));
    const fine = await h.offlineEntry(ORG_NORTHWIND, min(10), min(15));
    h.setAnswerHook((request, answer) => {
      if (request.path !== '/sync/time-entries/batch') return undefined;
      const data = (answer.json as { data: { created: { client_uid: string }[] } }).data;
      return {
        status: 200,
        json: {
          data: {
            ...data,
            created: data.created.filter((c) => c.client_uid !== refused.client_uid),
            errors: [{ client_uid: refused.client_uid, index: 0, error: 'Entry frozen for review.', code: 'entry_frozen' }],
          },
        },
      };
    });

    expect(await h.syncService.syncAll()).toMatchObject({ success: false, synced: 1, failed: 1, errors: [`Entry ${refused.client_uid}: Entry frozen for review.`] });
    h.setAnswerHook(null);
    for (let i = 0; i < 4; i += 1) await h.syncService.syncAll();

    const sentWith = (await requests(backend, '/sync/time-entries/batch')).filter((r) =>
      (r.body as { entries: { client_uid: string }[] }).entries.some((e) => e.client_uid === refused.client_uid),
    );
    expect(sentWith).toHaveLength(1);
    expect(await h.queueStore.getAll()).toMatchObject([{ client_uid: refused.client_uid, status: 'failed', error_code: 'entry_frozen', last_error: 'Entry frozen for review.' }]);
    const state = await h.manager.refreshState();
    expect(state.status).toBe('error');
    expect(state.pendingCounts).toMatchObject({ timeEntries: 1, failedEntries: 1 });

    expect(await h.manager.retryRecoverableFailures()).toBe(1);
    await h.syncService.syncAll();
    expect((await serverEntries(backend)).map((e) => e.client_uid).sort()).toEqual([refused.client_uid, fine.client_uid].sort());
    expect(await h.queueStore.getAll()).toEqual([]);
  });

  it('an entry failed three times: retried afresh unless its last error is stale', async () => {
    const transient = await h.offlineEntry(ORG_NORTHWIND, min(0), min(5));
    const stale = await h.offlineEntry(ORG_NORTHWIND, min(10), min(15));
    for (let i = 0; i < 3; i += 1) {
      await h.queue.markAsFailed(transient.client_uid, 'Request timeout');
      await h.queue.markAsFailed(stale.client_uid, 'The selected project does not exist.');
    }
    const result = await h.syncService.syncAll();
    expect(result).toMatchObject({ success: true, synced: 1, discarded: 1 });
    expect((await serverEntries(backend)).map((e) => e.client_uid)).toEqual([transient.client_uid]);
  });
});

describe('promotion of the running offline entry', () => {
  // While a timer runs the tracking context keeps its organisation active.
  beforeEach(() => {
    h.http.setActiveOrganizationId(ORG_NORTHWIND);
  });

  it('keeps it running locally with its server id; once stopped it becomes a "promoted_offline_stop"', async () => {
    h.clock.now = min(0);
    const running = await h.offlineEntry(ORG_NORTHWIND, min(0), null);

    const first = await h.manager.forceSync();

    const server = await serverEntries(backend);
    expect(server).toHaveLength(1);
    expect(server[0]).toMatchObject({ client_uid: running.client_uid, started_at: running.started_at, ended_at: null });
    expect(first).toMatchObject({
      success: true,
      runningEntriesPromoted: 1,
      promotedEntry: { serverId: server[0]!.id, clientUid: running.client_uid, isRunning: true },
    });
    expect(await h.queueStore.getByClientUid(running.client_uid)).toMatchObject({
      status: 'queued',
      stopped_at: null,
      server_id: server[0]!.id,
    });
    expect((await h.mappings.toIdMap()).get(running.client_uid)).toBe(server[0]!.id);

    await h.queue.stopEntry(running.client_uid, 'done', { mouse: 4, keyboard: 5 }, iso(min(30)));
    const second = await h.manager.forceSync();

    expect(second).toMatchObject({ success: true, pendingStopsSynced: 1 });
    const stops = await requests(backend, `/time-entries/${server[0]!.id}/stop`);
    expect(stops.map((r) => r.body)).toEqual([
      { ended_at: iso(min(30)), reason: 'promoted_offline_stop', notes: 'done', mouse_count: 4, keyboard_count: 5 },
    ]);
    expect((await serverEntries(backend))[0]).toMatchObject({ ended_at: iso(min(30)) });
    expect(await h.queueStore.getAll()).toEqual([]);
    expect(await h.stopStore.getAll()).toEqual([]);
  });

  it('a promotion answered 409 with a conflict id puts the entry into "conflict" and names it', async () => {
    const elsewhere = await backend.control<{ id: number }>('POST', '/time-entries', {
      user_id: USER_ID,
      project_id: PROJECT_OF[ORG_NORTHWIND],
      started_at: iso(min(-60)),
    });
    const running = await h.offlineEntry(ORG_NORTHWIND, min(0), null);
    // Keeps the server's automatic resolution out of this run.
    h.setAnswerHook((request) =>
      request.path === '/time-entries/sync-conflicts' ? { status: 500, json: { message: 'Unavailable' } } : undefined,
    );

    const result = await h.manager.forceSync();

    const conflicts = await backend.control<{ id: number; client_uid: string }[]>('GET', '/tables/timer_conflicts');
    expect(conflicts.map((c) => c.client_uid)).toEqual([running.client_uid]);
    expect(result).toMatchObject({ success: false, runningEntriesFailed: 1, timerConflictClientUid: running.client_uid });
    expect(await h.queueStore.getByClientUid(running.client_uid)).toMatchObject({
      status: 'conflict',
      error_code: 'timer_conflict',
      conflict_id: conflicts[0]!.id,
    });
    expect(h.manager.getState().pendingCounts).toMatchObject({ timerConflicts: 1, total: 1 });

    // Once the other timer has ended, the next run resolves the conflict on the server
    // as "accept_trimmed" (the part after the other timer) and maps the entry.
    await backend.control('POST', `/time-entries/${elsewhere.id}/stop`, { ended_at: iso(min(10)) });
    h.setAnswerHook(null);
    const next = await h.manager.forceSync();
    expect(next.success).toBe(true);
    const [trimmed] = await serverEntries(backend);
    expect(trimmed).toMatchObject({ client_uid: running.client_uid, started_at: iso(min(10)) });
    expect((await h.mappings.toIdMap()).get(running.client_uid)).toBe(trimmed!.id);
  });

  it('entries whose server start went unanswered wait for that start to be settled, whoever runs the sync', async () => {
    // The lost start's own server entry, begun at the click and running on.
    const lostStart = await backend.control<{ id: number }>('POST', '/time-entries', {
      user_id: USER_ID,
      project_id: PROJECT_OF[ORG_NORTHWIND],
      started_at: iso(min(0)),
    });
    h.clock.now = min(-30);
    const earlier = await h.queue.enqueueStart({
      project_id: PROJECT_OF[ORG_NORTHWIND]!,
      organization_id: ORG_NORTHWIND,
      start_unanswered_at: iso(min(-30)),
    });
    await h.queue.stopEntry(earlier.client_uid, null, null, iso(min(-20)));
    h.clock.now = min(0);
    const running = await h.queue.enqueueStart({
      project_id: PROJECT_OF[ORG_NORTHWIND]!,
      organization_id: ORG_NORTHWIND,
      start_unanswered_at: iso(min(0)),
    });
    h.clock.now = min(1);

    // A run of the engine's own (after an unlock, a sign-in, "Sync Now") sends neither.
    const held = await h.manager.forceSync();

    expect(held.promotedEntry).toBeNull();
    expect(held.timerConflictClientUid).toBeNull();
    expect(await requests(backend, '/time-entries/reconcile-offline')).toEqual([]);
    expect(await requests(backend, '/sync/time-entries/batch')).toEqual([]);
    for (const uid of [running.client_uid, earlier.client_uid]) {
      const kept = await h.queueStore.getByClientUid(uid);
      expect([kept?.status, kept?.server_id ?? null]).toEqual(['queued', null]);
    }

    // Settled (the running one adopted the lost start's entry), both go out with the next run.
    await h.queueStore.update(running.client_uid, { server_id: lostStart.id, start_unanswered_at: null });
    await h.queueStore.update(earlier.client_uid, { start_unanswered_at: null });
    const next = await h.manager.forceSync();

    expect(next).toMatchObject({ success: true, timerConflictClientUid: null, promotedEntry: { serverId: lostStart.id, isRunning: true } });
    const server = await serverEntries(backend, { all: true });
    expect(server.map((e) => [e.started_at, e.ended_at]).sort()).toEqual([
      [iso(min(-30)), iso(min(-20))],
      [iso(min(0)), null],
    ]);
  });

  it.each([
    { lost: ['/time-entries/reconcile-offline'], promotedAtOnce: true },
    { lost: ['/time-entries/reconcile-offline', '/sync/time-entries/reconcile'], promotedAtOnce: false },
  ])('answers of $lost lost, then an offline stop: the server entry ends at the local end', async ({ lost, promotedAtOnce }) => {
    const running = await h.offlineEntry(ORG_NORTHWIND, min(0), null);
    h.setAnswerHook((request) => (lost.includes(request.path) ? 'lose' : undefined));
    const first = await h.manager.forceSync();
    h.setAnswerHook(null);
    expect(first.promotedEntry?.clientUid ?? null).toBe(promotedAtOnce ? running.client_uid : null);
    expect((await serverEntries(backend))[0]).toMatchObject({ client_uid: running.client_uid, ended_at: null });

    await h.queue.stopEntry(running.client_uid, null, null, iso(min(20)));
    const result = await h.manager.forceSync();

    expect(result.success).toBe(true);
    const server = await serverEntries(backend);
    expect(server.map((e) => [e.client_uid, e.started_at, e.ended_at])).toEqual([[running.client_uid, running.started_at, iso(min(20))]]);
    expect(await h.queueStore.getAll()).toEqual([]);
    expect(await h.stopStore.getAll()).toEqual([]);
  });
});

describe('pending stops', () => {
  async function serverEntry(startMin: number): Promise<number> {
    const entry = await backend.control<{ id: number }>('POST', '/time-entries', {
      user_id: USER_ID,
      project_id: PROJECT_OF[ORG_NORTHWIND],
      started_at: iso(min(startMin)),
      device_id: 'this-device',
    });
    return entry.id;
  }

  const stopOf = (id: number, end: number) => ({
    server_time_entry_id: id,
    intended_ended_at: iso(end),
    reason: 'manual_stop',
    organization_id: ORG_NORTHWIND,
  });

  it('sends each stop under its organisation and restores the previous one', async () => {
    const id = await serverEntry(0);
    await h.pendingStops.enqueueStop(stopOf(id, min(10)));
    const result = await h.pendingStops.syncAll();
    expect(result).toEqual({ success: true, synced: 1, failed: 0, discarded: 0, errors: [] });
    const [sent] = await requests(backend, `/time-entries/${id}/stop`);
    expect(sent!.headers['x-organization-id']).toBe(String(ORG_NORTHWIND));
    expect(h.http.getActiveOrganizationId()).toBe(ORG_OWN);
    expect(await h.stopStore.getAll()).toEqual([]);
  });

  it('a stop answered "not running" counts as synced', async () => {
    const id = await serverEntry(0);
    await backend.control('POST', `/time-entries/${id}/stop`, { ended_at: iso(min(5)) });
    await h.pendingStops.enqueueStop(stopOf(id, min(10)));
    const result = await h.pendingStops.syncAll();
    expect(result).toMatchObject({ success: true, synced: 1, failed: 0 });
    expect(await h.stopStore.getAll()).toEqual([]);
  });

  it('a stop that keeps failing is kept, retried after a growing delay, shown as failed, and sent at once by "Retry failed"', async () => {
    const id = await serverEntry(0);
    await h.pendingStops.enqueueStop(stopOf(id, min(10)));
    await backend.control('POST', '/faults', { path: `/time-entries/${id}/stop`, status: 503, body: { message: 'Busy' }, times: 4 });
    const sent = async () => (await requests(backend, `/time-entries/${id}/stop`)).length;

    // Attempts 1 to 4, each once its delay has run out: 30 s, 1 min, 2 min, 4 min.
    const delays = [30_000, 60_000, 120_000, 240_000];
    for (const [i, delay] of delays.entries()) {
      const result = await h.pendingStops.syncAll();
      expect(result).toEqual({ success: false, synced: 0, failed: 1, discarded: 0, errors: [`Stop ${id}: Busy`] });
      const [stop] = await h.stopStore.getAll();
      expect(stop).toMatchObject({ status: 'failed', retry_count: i + 1, next_retry_at: iso(h.clock.now + delay) });
      // Within the delay nothing is sent.
      h.clock.now += delay - 1000;
      expect(await h.pendingStops.syncAll()).toEqual({ success: true, synced: 0, failed: 0, discarded: 0, errors: [] });
      expect(await sent()).toBe(i + 1);
      h.clock.now += 1000;
    }
    expect((await serverEntries(backend, { all: true })).find((e) => e.id === id)).toMatchObject({ ended_at: null });

    const state = await h.manager.refreshState();
    expect(state.status).toBe('error');
    expect(state.pendingCounts).toMatchObject({ pendingStops: 1, failedStops: 1, total: 1 });

    // The delay (8 min now) is not waited for: "Retry failed" sends the stop at once.
    await backend.control('DELETE', '/faults');
    expect(await h.manager.retryRecoverableFailures()).toBe(1);
    expect(await sent()).toBe(5);
    expect((await serverEntries(backend, { all: true })).find((e) => e.id === id)).toMatchObject({ ended_at: iso(min(10)) });
    expect(await h.stopStore.getAll()).toEqual([]);
    expect(h.manager.getState().pendingCounts).toMatchObject({ pendingStops: 0, failedStops: 0, total: 0 });
  });

  it.each([
    { what: 'a proxy page', status: 404, body: '<html><body>404 Not Found</body></html>', kept: true },
    { what: 'a JSON answer without message', status: 422, body: { errors: ['nope'] }, kept: true },
    { what: 'the backend\'s own 404', status: 404, body: { message: 'Time entry not found.' }, kept: false },
  ])('a stop answered $status by $what: kept $kept', async ({ status, body, kept }) => {
    const id = await serverEntry(0);
    await h.pendingStops.enqueueStop(stopOf(id, min(10)));
    await backend.control('POST', '/faults', { path: `/time-entries/${id}/stop`, status, body, times: 1 });

    const result = await h.pendingStops.syncAll();

    expect(result.success).toBe(!kept);
    expect((await h.stopStore.getAll()).map((s) => s.status)).toEqual(kept ? ['failed'] : []);
  });
});

describe('the sync state follows the local queues', () => {
  it('counts a stop queued offline and an offline entry stopped as soon as they are written', async () => {
    const online = h.manager;
    await online.refreshState();
    expect(online.getState()).toMatchObject({ status: 'synced', pendingCounts: { total: 0 } });

    // No refresh in between: the writes alone move the counts.
    await h.pendingStops.enqueueStop({ server_time_entry_id: 4242, intended_ended_at: iso(min(5)), reason: 'manual_stop', organization_id: null });
    expect(online.getState()).toMatchObject({ status: 'pending', pendingCounts: { pendingStops: 1, total: 1 } });

    const running = await h.queue.enqueueStart({ project_id: PROJECT_OF[ORG_NORTHWIND]!, organization_id: ORG_NORTHWIND });
    expect(online.getState().pendingCounts).toMatchObject({ timeEntries: 0, total: 1 });
    await h.queue.stopEntry(running.client_uid, null, null, iso(min(30)));
    expect(online.getState()).toMatchObject({ status: 'pending', pendingCounts: { timeEntries: 1, pendingStops: 1, total: 2 } });

    const offline = await createSyncHarness(backend, T0, { isBackendReachable: () => Promise.resolve(false) });
    await offline.manager.refreshState();
    expect(offline.manager.getState()).toMatchObject({ status: 'offline', pendingCounts: { total: 0 } });
    await offline.pendingStops.enqueueStop({ server_time_entry_id: 7, intended_ended_at: iso(min(5)), reason: 'manual_stop', organization_id: null });
    expect(offline.manager.getState()).toMatchObject({ status: 'offline', pendingCounts: { pendingStops: 1, total: 1 } });
  });
});

describe('full sync', () => {
  it('a second forceSync while one runs returns at once with success and zero counts', async () => {
    await h.offlineEntry(ORG_NORTHWIND, min(0), min(5));
    const first = h.manager.forceSync();
    const second = await h.manager.forceSync();
    expect(second).toEqual((await import('./syncManager')).emptyFullSyncResult());
    expect(await first).toMatchObject({ success: true, timeEntriesSynced: 1 });
  });

  it('offline: returns "Offline - cannot sync" and marks nothing', async () => {
    const offline = await createSyncHarness(backend, T0, { isBackendReachable: () => Promise.resolve(false) });
    const entry = await offline.offlineEntry(ORG_NORTHWIND, min(0), min(5));
    const result = await offline.manager.forceSync();
    expect(result).toMatchObject({ success: false, error: 'Offline - cannot sync' });
    expect(offline.manager.getState()).toMatchObject({ status: 'offline', isOnline: false, isSyncing: false });
    expect(await offline.queueStore.getByClientUid(entry.client_uid)).toMatchObject({ status: 'queued', retry_count: 0 });
  });

  const stats = (over: Partial<MediaQueueStats>): MediaQueueStats => ({
    queued: 0,
    syncing: 0,
    failed: 0,
    authenticationBlocked: 0,
    dependencyBlocked: 0,
    permanent: 0,
    ...over,
  });

  function screenshotQueue(left: Partial<MediaQueueStats>, drained: { synced: number; failed: number }): ScreenshotSyncQueue {
    return {
      getStats: () => Promise.resolve(stats(left)),
      getAll: () => Promise.resolve([]),
      applyTimeEntryMapping: () => Promise.resolve(0),
      resetRetry: () => Promise.resolve(),
      removeByClientUid: () => Promise.resolve(),
      syncQueuedScreenshots: () => Promise.resolve(drained),
    };
  }

  it.each([
    { left: { queued: 1 }, drained: { synced: 2, failed: 0 }, error: '1 item remain pending after sync' },
    { left: { queued: 2 }, drained: { synced: 0, failed: 0 }, error: '2 items remain pending after sync' },
    { left: { failed: 1 }, drained: { synced: 0, failed: 1 }, error: 'Media upload failed; will retry.' },
  ])('screenshots left $left after a drain of $drained: "$error"', async ({ left, drained, error }) => {
    const withMedia = await createSyncHarness(backend, T0, { media: () => ({ screenshots: screenshotQueue(left, drained) }) });
    await withMedia.offlineEntry(ORG_NORTHWIND, min(0), min(5));
    const result = await withMedia.manager.forceSync();
    expect(result).toMatchObject({ success: false, error, timeEntriesSynced: 1, screenshotsSynced: drained.synced });
    expect(withMedia.manager.getState().status).toBe('pending');
  });
});

describe('a pending-stop sync started during a full sync', () => {
  it('waits for the full sync: every request carries its own organisation and the previous one is restored', async () => {
    await h.offlineEntry(ORG_NORTHWIND, min(0), min(5));
    await h.offlineEntry(ORG_GLOBEX, min(10), min(15));
    const id = (await backend.control<{ id: number }>('POST', '/time-entries', {
      user_id: USER_ID,
      project_id: PROJECT_OF[ORG_GLOBEX],
      started_at: iso(min(20)),
    })).id;
    await h.pendingStops.enqueueStop({
      server_time_entry_id: id,
      intended_ended_at: iso(min(25)),
      reason: 'manual_stop',
      organization_id: ORG_GLOBEX,
    });

    const full = h.manager.forceSync();
    const alone = h.pendingStops.syncAll();
    const [fullResult, aloneResult] = await Promise.all([full, alone]);

    expect(fullResult).toMatchObject({ success: true, timeEntriesSynced: 2, pendingStopsSynced: 1 });
    expect(aloneResult).toEqual({ success: true, synced: 0, failed: 0, discarded: 0, errors: [] });
    const batches = await requests(backend, '/sync/time-entries/batch');
    expect(batches.map((r) => r.headers['x-organization-id'])).toEqual([String(ORG_NORTHWIND), String(ORG_GLOBEX)]);
    const stops = await requests(backend, `/time-entries/${id}/stop`);
    expect(stops.map((r) => r.headers['x-organization-id'])).toEqual([String(ORG_GLOBEX)]);
    expect(h.http.getActiveOrganizationId()).toBe(ORG_OWN);
  });
});

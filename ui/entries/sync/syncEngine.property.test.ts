// Random sequences of offline starts and stops, syncs (with promotion of the running
// entry), lost answers and retries, against the local reference backend. Whatever
// happens on the way, once the network is sound again the server holds every offline
// entry exactly once with the start and end it had locally.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { startDevBackend, type DevBackend } from '../../foundation/testing/nodeHttpTransport';
import type { QueuedTimeEntry } from '../queueStore';
import { createSyncHarness, ORG_GLOBEX, ORG_NORTHWIND, quietConsole, serverEntries, USER_ID } from './testing/syncHarness';

const SEEDS = process.env.SYNC_SEEDS ? process.env.SYNC_SEEDS.split(',').map(Number) : [1, 2, 3, 4, 5];
const STEPS = 20;
const LOSS_RATE = 0.3;
const SETTLE_ROUNDS = 8;
const DAY = 86_400_000;

// Small, fast, deterministic generator (mulberry32).
function random(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

let backend: DevBackend;

beforeAll(async () => {
  backend = await startDevBackend();
}, 90_000);

afterAll(async () => {
  await backend?.stop();
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('offline entries reach the server exactly once with their own start and end', () => {
  it.each(SEEDS)('seed %i', { timeout: 60_000 }, async (seed) => {
    const rnd = random(seed);
    await backend.control('POST', '/reset', { seed: true });
    for (const row of await backend.control<{ id: number }[]>('GET', `/tables/time_entries?user_id=${USER_ID}`)) {
      await backend.control('DELETE', `/time-entries/${row.id}`);
    }
    quietConsole();
    const start = Math.floor((Date.now() - 5 * DAY) / 1000) * 1000;
    const h = await createSyncHarness(backend, start);
    const made = new Map<string, QueuedTimeEntry>();
    const trail: string[] = [];
    let running: string | null = null;
    let lossOn = false;
    // Isolated losses: the answer after a lost one arrives. Back-to-back losses of a
    // promotion and of its repair are a known gap (see the sync service).
    let lastLost = false;
    h.setAnswerHook(() => {
      lastLost = lossOn && !lastLost && rnd() < LOSS_RATE;
      return lastLost ? 'lose' : undefined;
    });

    for (let step = 0; step < STEPS; step += 1) {
      h.clock.now += Math.floor(rnd() * 20 * 60_000) + 1000;
      const roll = rnd();
      if (running === null && roll < 0.4) {
        const org = rnd() < 0.5 ? ORG_NORTHWIND : ORG_GLOBEX;
        // The tracking context makes the running entry's organisation the active one.
        h.http.setActiveOrganizationId(org);
        const entry = await h.queue.enqueueStart({ project_id: org === ORG_NORTHWIND ? 1 : 4, organization_id: org });
        running = entry.client_uid;
        trail.push(`start ${org}`);
      } else if (running !== null && roll < 0.6) {
        const stopped = await h.queue.stopEntry(running, null, null, new Date(h.clock.now).toISOString());
        made.set(running, stopped);
        running = null;
        trail.push('stop');
      } else {
        lossOn = true;
        const result = await h.manager.forceSync();
        lossOn = false;
        trail.push(`sync ${result.success ? 'ok' : 'failed'}`);
      }
    }
    if (running !== null) {
      h.clock.now += 60_000;
      made.set(running, await h.queue.stopEntry(running, null, null, new Date(h.clock.now).toISOString()));
      trail.push('stop');
    }

    // The network is sound again; at most a few runs drain everything.
    for (let round = 0; round < SETTLE_ROUNDS; round += 1) {
      h.clock.now += 60_000;
      await h.manager.forceSync();
      const left = (await h.queueStore.getAll()).length + (await h.stopStore.getAll()).length;
      if (left === 0) break;
    }

    const context = `seed ${seed}: ${trail.join(', ')}`;
    expect(await h.queueStore.getAll(), context).toEqual([]);
    expect(await h.stopStore.getAll(), context).toEqual([]);
    const server = await serverEntries(backend);
    const expected = [...made.values()].map((e) => [e.client_uid, e.started_at, e.stopped_at]).sort();
    const actual = server.map((e) => [e.client_uid, e.started_at, e.ended_at]).sort();
    expect(actual, context).toEqual(expected);
    expect(await backend.control<unknown[]>('GET', '/tables/timer_conflicts'), context).toEqual([]);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '../foundation/testing/fakeNative';
import { restartUi } from '../foundation/testing/restart';

// Overlapping writers on one file: notes autosave, stops and a sync run all rewrite
// whole arrays. Every change must be present at the end.
let native: FakeNative;

beforeEach(async () => {
  native = new FakeNative();
  await restartUi(native);
  native.localStorage.setItem('device_id', 'device-1');
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('overlapping read-modify-write cycles', () => {
  it('on the time-entry queue keep every add, notes update, stop and failure count', async () => {
    const { queueStore } = await import('./queueStore');
    const { queueService } = await import('./queueService');
    const base = { project_id: 3 };
    const starts = await Promise.all(Array.from({ length: 10 }, () => queueService.enqueueStart(base)));
    const uids = starts.map((e) => e.client_uid);
    await Promise.all([
      ...uids.map((uid, i) => queueService.updateNotes(uid, `note ${i}`)),
      ...uids.map((uid) => queueStore.update(uid, { task_id: 5 })),
      ...uids.slice(0, 5).map((uid) => queueService.stopEntry(uid, undefined, { mouse: 1, keyboard: 2 })),
      ...uids.slice(5).flatMap((uid) => [queueService.markAsFailed(uid, 'x'), queueService.markAsFailed(uid, 'y')]),
      ...Array.from({ length: 5 }, (_, i) => queueStore.add({ ...starts[0]!, client_uid: `extra-${i}` })),
    ]);
    const saved = native.savedValue('tracker-offline-queue.json', 'time_entries_queue') as Record<string, unknown>[];
    expect(saved).toHaveLength(15);
    uids.forEach((uid, i) => {
      const e = saved.find((x) => x.client_uid === uid)!;
      expect(e).toMatchObject({ notes: `note ${i}`, task_id: 5 });
      if (i < 5) expect(e).toMatchObject({ mouse_count: 1, keyboard_count: 2, stopped_at: expect.any(String) as unknown });
      else expect(e).toMatchObject({ status: 'failed', retry_count: 2 });
    });
  });

  it('on the pending stops and the mappings keep every stop and every pair', async () => {
    const { pendingStopService } = await import('./pendingStopService');
    const { pendingStopStore } = await import('./pendingStopStore');
    const { timeEntryMappingStore } = await import('./timeEntryMappingStore');
    const ids = Array.from({ length: 12 }, (_, i) => i + 1);
    await Promise.all([
      ...ids.map((id) =>
        pendingStopService.enqueueStop({ server_time_entry_id: id, intended_ended_at: '2025-03-04T10:00:00.000Z', reason: 'manual_stop', organization_id: 2 }),
      ),
      ...ids.map((id) =>
        pendingStopService.enqueueStop({ server_time_entry_id: id, intended_ended_at: '2025-03-04T09:00:00.000Z', reason: 'shutdown', organization_id: 2, notes: `n${id}` }),
      ),
      ...ids.map((id) => timeEntryMappingStore.setMapping(`uid-${id}`, id)),
      timeEntryMappingStore.bulkUpsert(new Map(ids.map((id) => [`bulk-${id}`, 100 + id]))),
    ]);
    await Promise.all(ids.map((id) => pendingStopStore.markAsFailed(id, 'e')));
    const stops = native.savedValue('tracker-pending-stops.json', 'pending_stops') as Record<string, unknown>[];
    expect(stops).toHaveLength(12);
    for (const stop of stops) {
      expect(stop).toMatchObject({
        intended_ended_at: '2025-03-04T09:00:00.000Z',
        reason: 'shutdown',
        notes: `n${String(stop.server_time_entry_id)}`,
        retry_count: 1,
      });
    }
    expect((await timeEntryMappingStore.toIdMap()).size).toBe(24);
  });
});

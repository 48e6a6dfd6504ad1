import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '../../foundation/testing/fakeNative';
import { restartUi } from '../../foundation/testing/restart';
import type { Scheduler } from '../../foundation/timers';
import type { CamCaptureQueueItem } from './camCaptureQueueStore';

let native: FakeNative;
let nowMs = Date.parse('2026-03-01T10:00:00.000Z');
const clock = { now: () => nowMs } as unknown as Scheduler;

async function freshStore() {
  const { createCamCaptureQueueStore } = await import('./camCaptureQueueStore');
  return createCamCaptureQueueStore(clock);
}

function item(uid: string, fields: Partial<CamCaptureQueueItem> = {}): CamCaptureQueueItem {
  return {
    client_uid: uid,
    image_data: 'AAAA',
    width: 640,
    height: 480,
    mime_type: 'image/webp',
    captured_at: '2026-03-01T09:59:00.000Z',
    time_entry_id: 7,
    status: 'queued',
    retry_count: 0,
    created_at: '2026-03-01T09:59:00.000Z',
    updated_at: '2026-03-01T09:59:00.000Z',
    ...fields,
  };
}

beforeEach(async () => {
  nowMs = Date.parse('2026-03-01T10:00:00.000Z');
  native = new FakeNative();
  await restartUi(native);
  for (const level of ['log', 'info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('webcam queue failure rules', () => {
  it.each([
    // [start retry_count, counts, code, status, retry_count, next retry in ms or null]
    [0, true, undefined, 'failed', 1, 30_000],
    [1, true, 'server_unavailable', 'failed', 2, 60_000],
    [3, true, 'upload_failed', 'failed', 4, 240_000],
    [4, true, 'upload_failed', 'permanently_failed', 5, 480_000],
    [0, false, 'offline', 'failed', 0, 30_000],
    [0, false, 'validation_failed', 'permanently_failed', 0, 30_000],
    [2, true, 'authentication_blocked', 'failed', 2, null],
    [2, true, 'dependency_blocked', 'dependency_blocked', 2, null],
    [9, true, 'upload_failed', 'permanently_failed', 10, 600_000],
  ] as const)('from %i attempts, counted %s, code %s → %s', async (start, counts, code, status, retries, delay) => {
    const store = await freshStore();
    await store.add(item('u', { retry_count: start, status: 'syncing', sync_owner_id: 'x', sync_started_at: 'y' }));
    await store.markAsFailed('u', 'went wrong', counts, code);
    const [stored] = await store.getAll();
    expect(stored).toMatchObject({
      status,
      retry_count: retries,
      error: 'went wrong',
      last_error: 'went wrong',
      error_code: code ?? null,
      sync_owner_id: null,
      sync_started_at: null,
    });
    expect(stored?.next_retry_at).toBe(delay === null ? null : new Date(nowMs + delay).toISOString());
  });

  it('hands out only due, unblocked photos with attempts left; reset makes a blocked one pending again', async () => {
    const store = await freshStore();
    const soon = new Date(nowMs + 1000).toISOString();
    const past = new Date(nowMs - 1000).toISOString();
    await store.add(item('fresh'));
    await store.add(item('due', { status: 'failed', retry_count: 1, next_retry_at: past }));
    await store.add(item('unreadable', { status: 'failed', retry_count: 1, next_retry_at: 'not a time' }));
    await store.add(item('later', { status: 'failed', retry_count: 1, next_retry_at: soon }));
    await store.add(item('spent', { status: 'failed', retry_count: 5 }));
    await store.add(item('auth', { status: 'failed', error_code: 'authentication_blocked' }));
    await store.add(item('invalid', { status: 'failed', error_code: 'validation_failed' }));
    await store.add(item('busy', { status: 'syncing' }));
    expect((await store.getPending()).map((i) => i.client_uid)).toEqual(['fresh', 'due', 'unreadable']);
    nowMs += 2000;
    expect((await store.getPending()).map((i) => i.client_uid)).toContain('later');
    await store.resetRetry('auth');
    expect((await store.getPending()).map((i) => i.client_uid)).toContain('auth');
  });

  it('keeps one entry per uid, maps offline entries and unblocks them, recovers stale syncs', async () => {
    const store = await freshStore();
    expect(await store.add(item('a', { time_entry_id: undefined, offline_time_entry_client_uid: 'off-1' }))).toBe(true);
    expect(await store.add(item('a'))).toBe(false);
    await store.markAsDependencyBlocked('a');
    expect((await store.getAll())[0]).toMatchObject({ status: 'dependency_blocked', error: 'Waiting for its time entry to sync' });
    expect(await store.applyTimeEntryMapping(new Map([['off-1', 42]]))).toBe(1);
    expect((await store.getAll())[0]).toMatchObject({ status: 'queued', time_entry_id: 42, error_code: null });

    await store.add(item('b'));
    await store.markAsSyncing(['a', 'b']);
    nowMs += 119_000;
    expect(await store.recoverSyncing()).toBe(0);
    nowMs += 1_000;
    expect(await store.recoverSyncing()).toBe(2);
    expect((await store.getAll()).map((i) => i.status)).toEqual(['queued', 'queued']);
  });

  it('counts and clears by the sync view rules', async () => {
    const store = await freshStore();
    await store.add(item('q'));
    await store.add(item('f', { status: 'failed', retry_count: 2 }));
    await store.add(item('spent', { status: 'failed', retry_count: 5 }));
    await store.add(item('perm', { status: 'permanently_failed', retry_count: 5 }));
    await store.add(item('invalid', { status: 'failed', error_code: 'validation_failed' }));
    await store.add(item('auth', { status: 'failed', error_code: 'authentication_blocked' }));
    await store.add(item('dep', { status: 'dependency_blocked', error_code: 'dependency_blocked' }));
    expect(await store.getStats()).toEqual({
      total: 7,
      queued: 1,
      syncing: 0,
      failed: 2,
      permanent: 3,
      authenticationBlocked: 1,
      dependencyBlocked: 1,
    });
    expect(await store.retryRecoverable()).toBe(2);
    expect(await store.deleteTerminal()).toBe(2);
    expect((await store.getAll()).map((i) => i.client_uid)).toEqual(['q', 'f', 'perm', 'auth', 'dep']);
    expect(await store.clearPending()).toBe(5);
  });

  it('keeps every photo when additions race', async () => {
    const store = await freshStore();
    await Promise.all(Array.from({ length: 8 }, (_, n) => store.add(item(`p${n}`))));
    expect(await store.getAll()).toHaveLength(8);
  });
});

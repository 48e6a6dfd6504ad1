/* eslint-disable @typescript-eslint/require-await -- stand-ins for async modules */
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { QueuedTimeEntry } from '../../entries/queueStore';
import type { TimeEntry } from '../../entries/timeEntriesApi';
import type { LastStopInfo, TimerState } from '../../entries/timerStateStore';
import { createHarness, networkDown, serverEntry, settle, T0 } from '../testing/harness';
import { decideReconcile } from './resumeReconcile';
import { planShutdown } from './timerRestore';

const iso = (ms: number) => new Date(ms).toISOString();
const STARTED = iso(T0 - 3_600_000);
const SHUTDOWN_AT = iso(T0 - 1_800_000);

function persisted(fields: Partial<TimerState> = {}): TimerState {
  return {
    serverId: 41,
    clientUid: null,
    source: 'server',
    projectId: 11,
    projectName: 'Website',
    clientId: 3,
    clientName: 'Acme',
    taskId: null,
    taskName: null,
    notes: 'left notes',
    startedAt: STARTED,
    savedAt: iso(T0 - 40_000),
    wasLoggedOut: false,
    lastActivityAt: iso(T0 - 30_000),
    mouse_count: 12,
    keyboard_count: 34,
    ...fields,
  };
}

function offlineEntry(fields: Partial<QueuedTimeEntry> = {}): QueuedTimeEntry {
  return {
    client_uid: 'uid-q',
    project_id: 21,
    project_name: 'Mobile',
    task_id: null,
    client_id: 4,
    client_name: 'Globex',
    started_at: STARTED,
    source_timezone: 'UTC',
    stopped_at: null,
    notes: 'queued notes',
    is_billable: false,
    source: 'desktop',
    device_id: 'device-A',
    status: 'queued',
    last_error: null,
    retry_count: 0,
    created_at: STARTED,
    updated_at: STARTED,
    ...fields,
  };
}

interface Setup {
  online?: boolean;
  lastStop?: LastStopInfo | null;
  stored?: TimerState | null;
  queued?: QueuedTimeEntry | null;
  server?: TimeEntry | null;
  byId?: 'found' | 'missing' | 'failed';
}

async function startWith(setup: Setup) {
  const h = createHarness({ online: setup.online ?? true });
  let lastStop = setup.lastStop ?? null;
  const clearLastStop = vi.fn(async () => {
    lastStop = null;
  });
  h.deps.timerStateStore.getLastStopInfo = vi.fn(async () => lastStop);
  h.deps.timerStateStore.clearLastStopReason = clearLastStop;
  const getById = vi.fn(async (id: number): Promise<TimeEntry | null> => {
    if (setup.byId === 'missing') return null;
    if (setup.byId === 'failed') throw networkDown();
    return serverEntry(id, { started_at: STARTED });
  });
  h.deps.timeEntriesApi.getById = getById;
  if (setup.stored) h.timerState = setup.stored;
  if (setup.queued) h.queue.set(setup.queued.client_uid, setup.queued);
  h.serverRunning = setup.server ?? null;
  await h.controller.start();
  await settle();
  return { h, clearLastStop, getById };
}

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  for (const level of ['log', 'debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const shutdown: LastStopInfo = { reason: 'shutdown', timestamp: SHUTDOWN_AT };
const own = (id: number, fields: Partial<TimeEntry> = {}) => serverEntry(id, { started_at: STARTED, project_id: 11, running_on_this_device: true, ...fields });

describe('which timer runs after a restart', () => {
  it.each([
    {
      name: 'shutdown beats a persisted timer, an offline entry and the server',
      setup: { lastStop: shutdown, stored: persisted(), queued: offlineEntry(), server: own(41) },
      shows: 'nothing',
    },
    { name: 'shutdown beats them while offline too', setup: { online: false, lastStop: shutdown, stored: persisted(), queued: offlineEntry() }, shows: 'nothing' },
    {
      name: 'an offline entry beats the persisted state and the server',
      setup: { stored: persisted(), queued: offlineEntry(), server: own(41) },
      shows: 'offline uid-q',
    },
    { name: 'an offline entry beats the persisted state offline', setup: { online: false, stored: persisted(), queued: offlineEntry() }, shows: 'offline uid-q' },
    { name: 'the server beats the persisted state when reachable', setup: { stored: persisted(), server: own(77) }, shows: 'server 77' },
    { name: 'the server saying nothing runs beats the persisted state', setup: { stored: persisted(), server: null }, shows: 'nothing' },
    { name: 'the persisted state is used only offline', setup: { online: false, stored: persisted() }, shows: 'unconfirmed 41' },
    { name: 'an other-source marker changes nothing', setup: { lastStop: { reason: 'auto_lock', timestamp: SHUTDOWN_AT }, stored: persisted(), server: own(41) }, shows: 'server 41' },
    {
      name: 'a shutdown marker older than the running timer (a cancelled shutdown) changes nothing',
      setup: { lastStop: { reason: 'shutdown', timestamp: iso(T0 - 7_200_000) }, stored: persisted(), server: own(41) },
      shows: 'server 41',
    },
    {
      name: 'nor for an offline entry',
      setup: { online: false, lastStop: { reason: 'shutdown', timestamp: iso(T0 - 7_200_000) }, queued: offlineEntry() },
      shows: 'offline uid-q',
    },
  ])('$name → $shows', async ({ setup, shows }) => {
    const { h } = await startWith(setup);
    const s = h.controller.getState();
    const seen = s.offlineEntry
      ? `offline ${s.offlineEntry.client_uid}`
      : s.runningEntry
        ? `${s.isServerTimerPending ? 'unconfirmed' : 'server'} ${s.runningEntry.id}`
        : 'nothing';
    expect(seen).toBe(shows);
    h.controller.dispose();
  });

  it('a shutdown marker older than the running timer is cleared, not used', async () => {
    const { h, clearLastStop } = await startWith({ lastStop: { reason: 'shutdown', timestamp: iso(T0 - 7_200_000) }, stored: persisted(), server: own(41) });
    expect(clearLastStop).toHaveBeenCalled();
    expect(h.toasts).not.toContainEqual(expect.objectContaining({ text: 'Timer stopped due to system shutdown. Manual start required.' }));
    h.controller.dispose();
  });

  it('after a shutdown: the server entry gets a pending "shutdown" stop at the marker time, the offline entry ends there, and the toast says why', async () => {
    const { h, clearLastStop } = await startWith({ online: false, lastStop: shutdown, stored: persisted(), queued: offlineEntry() });
    expect(h.pendingStops).toEqual([
      {
        server_time_entry_id: 41,
        intended_ended_at: SHUTDOWN_AT,
        reason: 'shutdown',
        organization_id: 7,
        notes: 'left notes',
        mouse_count: 12,
        keyboard_count: 34,
      },
    ]);
    expect(h.queue.get('uid-q')).toMatchObject({ stopped_at: SHUTDOWN_AT, mouse_count: 12, keyboard_count: 34, notes: 'queued notes' });
    expect(h.toasts).toContainEqual({ type: 'warning', text: 'Timer stopped due to system shutdown. Manual start required.', durationMs: 8000 });
    expect(h.timerState).toBeNull();
    expect(h.contextClears).toContain('stopped');
    expect(clearLastStop).toHaveBeenCalled();
    h.controller.dispose();
  });

  it('after a shutdown while online the stop goes out in the drain, before the running entry is read', async () => {
    const { h } = await startWith({ lastStop: shutdown, stored: persisted(), server: own(41) });
    expect(h.sync.forceSync).toHaveBeenCalled();
    expect(h.sync.forceSync.mock.invocationCallOrder[0]).toBeLessThan(h.api.getRunning.mock.invocationCallOrder[0]!);
    // The fake engine leaves the stop queued: the ghost guard keeps the entry from coming back.
    expect(h.controller.getState().runningEntry).toBeNull();
    h.controller.dispose();
  });

  it('the end of a shutdown stop falls back to the closing time, then the last save', () => {
    const closing = iso(T0 - 100_000);
    const at = (info: LastStopInfo, state: TimerState | null) => planShutdown(info, state, null, iso(T0), 7)?.endedAt;
    expect(at(shutdown, persisted())).toBe(SHUTDOWN_AT);
    expect(at({ reason: 'shutdown', timestamp: '' }, persisted({ closedAt: closing }))).toBe(closing);
    expect(at({ reason: 'shutdown', timestamp: '' }, persisted())).toBe(iso(T0 - 40_000));
    expect(at({ reason: 'shutdown', timestamp: '' }, null)).toBe(iso(T0));
    expect(planShutdown(shutdown, null, null, iso(T0), 7)?.toast).toBeNull();
  });

  it.each([
    { byId: 'found' as const, toast: 'Recovering timer from previous session...', runs: true },
    { byId: 'missing' as const, toast: 'Previous timer no longer exists. State cleared.', runs: false },
    { byId: 'failed' as const, toast: 'Recovering timer (offline)...', runs: true },
  ])('ghost check of the persisted entry: $byId', async ({ byId, toast, runs }) => {
    const { h, getById } = await startWith({ stored: persisted(), server: byId === 'missing' ? null : own(41), byId });
    expect(getById).toHaveBeenCalledWith(41);
    expect(h.toasts.map((t) => t.text)).toContain(toast);
    expect(h.controller.getState().runningEntry !== null).toBe(runs);
    if (!runs) expect(h.timerState).toBeNull();
    h.controller.dispose();
  });
});

describe('resume reconciliation', () => {
  it.each([
    { name: 'fresh save without activity', state: { savedAt: iso(T0 - 10_000), lastActivityAt: undefined }, fresh: true, stop: false, shot: false },
    { name: 'active half a minute ago', state: { lastActivityAt: iso(T0 - 30_000) }, fresh: false, stop: false, shot: false },
    { name: 'idle past the timeout', state: { lastActivityAt: iso(T0 - 6 * 60_000) }, fresh: false, stop: true, shot: false },
    { name: 'no activity field: the closing time counts', state: { lastActivityAt: undefined, closedAt: iso(T0 - 20 * 60_000) }, fresh: false, stop: true, shot: true },
    { name: 'screenshot overdue', state: { lastScreenshotAt: iso(T0 - 11 * 60_000) }, fresh: false, stop: false, shot: true },
    { name: 'screenshot recent', state: { lastScreenshotAt: iso(T0 - 60_000) }, fresh: false, stop: false, shot: false },
  ])('$name', ({ state, fresh, stop, shot }) => {
    const d = decideReconcile(persisted(state), T0, 5, 10);
    expect({ fresh: d.fresh, stop: d.autoStop, shot: d.screenshot }).toEqual({ fresh, stop, shot });
  });

  it('a restored timer idle longer than the timeout is stopped at its last activity with "recovery"', async () => {
    const last = iso(T0 - 45 * 60_000);
    const { h } = await startWith({ stored: persisted({ lastActivityAt: last }), server: own(41) });
    await settle(100);
    expect(h.api.stop).toHaveBeenCalledWith(41, expect.objectContaining({ ended_at: last, reason: 'recovery' }));
    expect(h.toasts).toContainEqual({ type: 'warning', text: 'Timer stopped: idle for 45+ minutes', durationMs: 5000 });
    expect(h.controller.getState().runningEntry).toBeNull();
    h.controller.dispose();
  });

  it('offline, the idle stop of a restored server timer becomes a pending stop at the last activity', async () => {
    const last = iso(T0 - 45 * 60_000);
    const { h } = await startWith({ online: false, stored: persisted({ lastActivityAt: last }) });
    await settle(100);
    expect(h.pendingStops).toEqual([expect.objectContaining({ server_time_entry_id: 41, intended_ended_at: last, reason: 'recovery' })]);
    h.controller.dispose();
  });

  it('runs once per screen: a timer started later is left alone', async () => {
    const { h } = await startWith({ stored: persisted(), server: own(41) });
    await settle(100);
    expect(h.controller.getState().runningEntry?.id).toBe(41);
    await h.controller.handleStop();
    h.timerState = persisted({ serverId: 99, lastActivityAt: iso(T0 - 60 * 60_000) });
    h.select(11);
    await h.controller.handleStart();
    await settle(5_000);
    expect(h.api.stop).toHaveBeenCalledTimes(1);
    h.controller.dispose();
  });
});

describe('state consistency of a shown offline entry', () => {
  it.each([
    { name: 'promoted by a sync: becomes the server entry', record: { server_id: 88 }, server: 88, shows: 'server 88' },
    { name: 'record vanished, persisted server id runs: becomes the server entry', record: null, stored: 88, server: 88, shows: 'server 88' },
    { name: 'record vanished, server runs another entry: cleared', record: null, stored: 88, server: 99, shows: 'nothing' },
    { name: 'record vanished without a server id: cleared', record: null, stored: null, server: null, shows: 'nothing' },
  ])('$name', async ({ record, stored, server, shows }) => {
    const { h } = await startWith({ online: false, queued: offlineEntry() });
    expect(h.controller.getState().offlineEntry?.client_uid).toBe('uid-q');
    if (record === null) h.queue.delete('uid-q');
    else h.queue.set('uid-q', { ...h.queue.get('uid-q')!, ...record });
    h.timerState = stored ? persisted({ serverId: stored, source: 'offline', clientUid: 'uid-q' }) : null;
    h.serverRunning = server ? own(server) : null;
    h.setOnline(true);
    await settle(100);
    const s = h.controller.getState();
    expect(s.offlineEntry ? 'offline' : s.runningEntry ? `server ${s.runningEntry.id}` : 'nothing').toBe(shows);
    h.controller.dispose();
  });
});

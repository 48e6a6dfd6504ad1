import { isoNow, systemScheduler, type Scheduler } from '../foundation/timers';
import { queueStore as defaultQueueStore, type QueueStore } from './queueStore';
import { log } from '../foundation/logger';

export const CLAMP_MS = 1000;

export interface EntryTraceRecord {
  phase: string;
  client_uid?: string | null;
  server_id?: number | null;
  source?: string | null;
  started_at?: string | null;
  stopped_at?: string | null;
  intended_ended_at?: string | null;
  isOnline?: boolean | null;
  actuallyOnline?: boolean | null;
  queueStoreStatus?: string | null;
  error?: string | null;
  [extra: string]: unknown;
}

// Fields a trace never prints, whatever a caller passes as extras.
const PRIVATE_FIELDS = new Set(['notes', 'email', 'token', 'password']);

export function entryTrace(record: EntryTraceRecord, scheduler: Scheduler = systemScheduler): void {
  const printable = Object.fromEntries(Object.entries(record).filter(([key]) => !PRIVATE_FIELDS.has(key)));
  log.info(`[EntryTrace][${record.phase}] ${isoNow(scheduler)} ${JSON.stringify(printable)}`);
}

// An end at or before the start becomes one second after the start.
export function safeEndedAt(startedAt: string, endedAt: string): string {
  const start = Date.parse(startedAt);
  const end = Date.parse(endedAt);
  if (Number.isNaN(start) || Number.isNaN(end) || end > start) return endedAt;
  const clamped = new Date(start + CLAMP_MS).toISOString();
  log.warn(`[ClampEndedAt] ended_at (${endedAt}) <= started_at (${startedAt}), clamping to ${clamped}`);
  return clamped;
}

export interface InvariantResult {
  valid: boolean;
  healed: boolean;
}

// Invariant 1: an offline entry that was stopped has its end stored.
export function createInvariantCheck(store: QueueStore = defaultQueueStore, scheduler: Scheduler = systemScheduler) {
  return async function checkInvariant_StoppedEntryHasStoppedAt(
    clientUid: string,
    requestedEnd: string,
    isOnline: boolean,
  ): Promise<InvariantResult> {
    const entry = await store.getByClientUid(clientUid);
    if (!entry) {
      log.error(`[Invariant1:VIOLATION] Queue entry missing after stop: ${clientUid}`);
      entryTrace(
        { phase: 'invariant_violation', client_uid: clientUid, isOnline, intended_ended_at: requestedEnd, error: 'Queue entry missing after stop' },
        scheduler,
      );
      return { valid: false, healed: false };
    }
    if (entry.stopped_at !== null) return { valid: true, healed: false };
    log.error(`[Invariant1:VIOLATION] Entry ${clientUid} was stopped but stopped_at is null`);
    entryTrace(
      {
        phase: 'invariant_violation',
        client_uid: clientUid,
        server_id: entry.server_id ?? null,
        source: 'offline',
        started_at: entry.started_at,
        stopped_at: null,
        intended_ended_at: requestedEnd,
        isOnline,
        queueStoreStatus: entry.status,
        error: 'stopped_at is null after stop',
      },
      scheduler,
    );
    const end = safeEndedAt(entry.started_at, requestedEnd);
    try {
      await store.update(clientUid, { stopped_at: end });
      log.info(`[Invariant1:HEALED] Set stopped_at=${end} for ${clientUid}`);
      return { valid: false, healed: true };
    } catch (error) {
      log.error(`[Invariant1:HEAL_FAILED] Could not set stopped_at for ${clientUid}:`, error);
      return { valid: false, healed: false };
    }
  };
}

export const checkInvariant_StoppedEntryHasStoppedAt = createInvariantCheck();

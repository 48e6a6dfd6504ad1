// Records left "syncing" by a run that never finished go back to "queued" once the
// attempt is this old.
export const STUCK_SYNC_MS = 120000;

export interface SyncTracked {
  status: string;
  sync_started_at?: string | null;
  updated_at?: string | null;
  sync_owner_id?: string | null;
}

// An unreadable time counts as the epoch, so such a record is always recovered.
export function isStuckSyncing(record: SyncTracked, nowMs: number): boolean {
  if (record.status !== 'syncing') return false;
  const since = Date.parse(record.sync_started_at ?? record.updated_at ?? '');
  return nowMs - (Number.isNaN(since) ? 0 : since) >= STUCK_SYNC_MS;
}

// Wait before the next attempt of an item that failed `attempts` times:
// 30 s, 1 min, 2 min, … never more than 10 minutes.
export const RETRY_BASE_MS = 30000;
export const RETRY_MAX_MS = 600000;

export function retryDelayMs(attempts: number): number {
  const n = Math.max(1, Math.floor(attempts));
  return Math.min(RETRY_BASE_MS * 2 ** Math.min(n - 1, 20), RETRY_MAX_MS);
}

import { openStore } from '../../foundation/storeHandle';
import { StoreFiles } from '../../foundation/storeCatalog';
import { withStoreFileLock } from '../../foundation/storeLock';
import { log } from '../../foundation/logger';
import { systemScheduler, type Scheduler } from '../../foundation/timers';
import type { CamCaptureSyncQueue, TimeEntryIdMap } from '../../entries/sync/mediaQueues';

export interface CamPhoto {
  client_uid: string;
  image_data: string;
  width: number;
  height: number;
  mime_type: string;
  captured_at: string;
}

export type CamCaptureQueueStatus = 'queued' | 'syncing' | 'failed' | 'permanently_failed' | 'dependency_blocked';

export interface CamCaptureQueueItem extends CamPhoto {
  time_entry_id?: number;
  offline_time_entry_client_uid?: string;
  project_id?: number;
  organization_id?: number;
  status: CamCaptureQueueStatus;
  retry_count: number;
  error?: string;
  last_error?: string;
  error_code?: string | null;
  next_retry_at?: string | null;
  sync_started_at?: string | null;
  sync_owner_id?: string | null;
  last_attempt_at?: string | null;
  created_at: string;
  updated_at: string;
}

export interface CamCaptureQueueStats {
  total: number;
  queued: number;
  syncing: number;
  failed: number;
  permanent: number;
  authenticationBlocked: number;
  dependencyBlocked: number;
}

const KEY = 'cam_captures_queue';
export const MAX_CAM_ATTEMPTS = 5;
export const CAM_TERMINAL_CODES = ['authentication_blocked', 'dependency_blocked', 'validation_failed'];
const RETRY_BASE_MS = 30_000;
const RETRY_CAP_MS = 600_000;
const STALE_SYNC_MS = 120_000;

function isBlocked(item: CamCaptureQueueItem): boolean {
  return item.error_code === 'authentication_blocked' || item.error_code === 'dependency_blocked';
}

function isPermanent(item: CamCaptureQueueItem): boolean {
  return (
    item.status === 'permanently_failed' ||
    (item.status === 'failed' && item.retry_count >= MAX_CAM_ATTEMPTS) ||
    item.error_code === 'validation_failed'
  );
}

// Delay before the next attempt after n counted failures (an uncounted one waits as for n = 1).
export function camRetryDelayMs(retryCount: number): number {
  return Math.min(RETRY_BASE_MS * 2 ** Math.max(0, retryCount - 1), RETRY_CAP_MS);
}

function runId(scheduler: Scheduler): string {
  const uuid = globalThis.crypto?.randomUUID?.();
  return uuid ?? `cam-${scheduler.now()}-${Math.random()}`;
}

function clearedSync(): Partial<CamCaptureQueueItem> {
  return { sync_started_at: null, sync_owner_id: null };
}

// The webcam photos waiting for the server, kept inside one store file.
export function createCamCaptureQueueStore(scheduler: Scheduler = systemScheduler) {
  const now = () => new Date(scheduler.now()).toISOString();

  async function read(): Promise<CamCaptureQueueItem[]> {
    const handle = await openStore(StoreFiles.camCaptureQueue);
    const items = await handle.get<unknown>(KEY);
    return Array.isArray(items) ? (items as CamCaptureQueueItem[]) : [];
  }

  async function write(items: CamCaptureQueueItem[]): Promise<void> {
    const handle = await openStore(StoreFiles.camCaptureQueue);
    await handle.setAndSave(KEY, items);
  }

  function locked<T>(change: (items: CamCaptureQueueItem[]) => { items?: CamCaptureQueueItem[]; result: T }): Promise<T> {
    return withStoreFileLock(StoreFiles.camCaptureQueue, async () => {
      const { items, result } = change(await read());
      if (items) await write(items);
      return result;
    });
  }

  function patch(uids: readonly string[], fields: (item: CamCaptureQueueItem) => Partial<CamCaptureQueueItem>): Promise<number> {
    const wanted = new Set(uids);
    return locked((items) => {
      let changed = 0;
      const next = items.map((item) => {
        if (!wanted.has(item.client_uid)) return item;
        changed += 1;
        return { ...item, ...fields(item), updated_at: now() };
      });
      return changed ? { items: next, result: changed } : { result: 0 };
    });
  }

  const store = {
    getAll: read,

    async getPending(): Promise<CamCaptureQueueItem[]> {
      const at = scheduler.now();
      return (await read()).filter((item) => {
        if (item.status !== 'queued' && item.status !== 'failed') return false;
        if (item.retry_count >= MAX_CAM_ATTEMPTS) return false;
        if (item.error_code && CAM_TERMINAL_CODES.includes(item.error_code)) return false;
        if (!item.next_retry_at) return true;
        const due = Date.parse(item.next_retry_at);
        return Number.isNaN(due) || due <= at;
      });
    },

    add(item: CamCaptureQueueItem): Promise<boolean> {
      return locked((items) => {
        if (items.some((existing) => existing.client_uid === item.client_uid)) {
          log.warn(`[CamCaptureQueue] Capture ${item.client_uid} already queued`);
          return { result: false };
        }
        return { items: [...items, item], result: true };
      });
    },

    async update(clientUid: string, fields: Partial<CamCaptureQueueItem>): Promise<boolean> {
      return (await patch([clientUid], () => fields)) > 0;
    },

    remove(clientUid: string): Promise<boolean> {
      return locked((items) => {
        const next = items.filter((item) => item.client_uid !== clientUid);
        return next.length === items.length ? { result: false } : { items: next, result: true };
      });
    },

    clear(): Promise<void> {
      return locked(() => ({ items: [], result: undefined }));
    },

    clearPending(): Promise<number> {
      return locked((items) => {
        // Webcam photos are never reviewed or kept after syncing, so nothing survives this.
        const kept = items.filter((item) => (item.status as string) === 'pending_review' || (item.status as string) === 'synced');
        return { items: kept, result: items.length - kept.length };
      });
    },

    markAsSyncing(clientUids: string[]): Promise<number> {
      const owner = runId(scheduler);
      return patch(clientUids, () => ({
        status: 'syncing',
        sync_started_at: now(),
        last_attempt_at: now(),
        sync_owner_id: owner,
      }));
    },

    async markAsFailed(clientUid: string, message: string, counts = true, code?: string): Promise<boolean> {
      const changed = await patch([clientUid], (item) => {
        if (code === 'authentication_blocked' || code === 'dependency_blocked') {
          return {
            status: code === 'dependency_blocked' ? 'dependency_blocked' : 'failed',
            error: message,
            last_error: message,
            error_code: code,
            next_retry_at: null,
            ...clearedSync(),
          };
        }
        const attempts = counts ? item.retry_count + 1 : item.retry_count;
        return {
          status: attempts >= MAX_CAM_ATTEMPTS || code === 'validation_failed' ? 'permanently_failed' : 'failed',
          retry_count: attempts,
          error: message,
          last_error: message,
          error_code: code ?? null,
          next_retry_at: new Date(scheduler.now() + camRetryDelayMs(attempts)).toISOString(),
          ...clearedSync(),
        };
      });
      return changed > 0;
    },

    markAsDependencyBlocked(clientUid: string, message = 'Waiting for its time entry to sync'): Promise<boolean> {
      return store.markAsFailed(clientUid, message, false, 'dependency_blocked');
    },

    async resetRetry(clientUid: string): Promise<boolean> {
      const changed = await patch([clientUid], () => ({
        status: 'queued',
        retry_count: 0,
        error: undefined,
        last_error: undefined,
        error_code: null,
        next_retry_at: null,
        last_attempt_at: null,
        ...clearedSync(),
      }));
      return changed > 0;
    },

    applyTimeEntryMapping(map: TimeEntryIdMap): Promise<number> {
      return locked((items) => {
        let changed = 0;
        const next = items.map((item) => {
          const offline = item.offline_time_entry_client_uid;
          if (item.time_entry_id != null || !offline || !map.has(offline)) return item;
          changed += 1;
          const mapped: CamCaptureQueueItem = { ...item, time_entry_id: map.get(offline), updated_at: now() };
          if (item.status === 'dependency_blocked') {
            mapped.status = 'queued';
            mapped.error_code = null;
          }
          return mapped;
        });
        return changed ? { items: next, result: changed } : { result: 0 };
      });
    },

    recoverSyncing(): Promise<number> {
      const at = scheduler.now();
      return locked((items) => {
        let changed = 0;
        const next = items.map((item) => {
          if (item.status !== 'syncing') return item;
          const started = item.sync_started_at ? Date.parse(item.sync_started_at) : Number.NaN;
          if (!Number.isNaN(started) && at - started < STALE_SYNC_MS) return item;
          changed += 1;
          const recovered: CamCaptureQueueItem = { ...item, status: 'queued', ...clearedSync(), updated_at: now() };
          return recovered;
        });
        return changed ? { items: next, result: changed } : { result: 0 };
      });
    },

    async getStats(): Promise<CamCaptureQueueStats> {
      const items = await read();
      const count = (test: (item: CamCaptureQueueItem) => boolean) => items.filter(test).length;
      return {
        total: items.length,
        queued: count((i) => i.status === 'queued'),
        syncing: count((i) => i.status === 'syncing'),
        failed: count((i) => i.status === 'failed' && i.retry_count < MAX_CAM_ATTEMPTS && !isBlocked(i)),
        permanent: count((i) => !isBlocked(i) && isPermanent(i)),
        authenticationBlocked: count((i) => i.error_code === 'authentication_blocked'),
        dependencyBlocked: count((i) => i.error_code === 'dependency_blocked'),
      };
    },

    // The sync view's "retry recoverable failures".
    async retryRecoverable(): Promise<number> {
      const uids = (await read())
        .filter((i) => i.status === 'permanently_failed' || i.error_code === 'authentication_blocked')
        .map((i) => i.client_uid);
      for (const uid of uids) await store.resetRetry(uid);
      return uids.length;
    },

    // The sync view's "delete terminal failures".
    deleteTerminal(): Promise<number> {
      return locked((items) => {
        const kept = items.filter((i) => isBlocked(i) || !isPermanent(i));
        return { items: kept, result: items.length - kept.length };
      });
    },
  };
  return store satisfies CamCaptureSyncQueue;
}

export type CamCaptureQueueStore = ReturnType<typeof createCamCaptureQueueStore>;

export const camCaptureQueueStore = createCamCaptureQueueStore();

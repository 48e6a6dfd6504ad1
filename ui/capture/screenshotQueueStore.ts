import { createUuidV4 } from '../foundation/deviceIdentity';
import { createLogger } from '../foundation/logger';
import { openStore } from '../foundation/storeHandle';
import { StoreFiles } from '../foundation/storeCatalog';
import { withStoreFileLock } from '../foundation/storeLock';
import { isoNow, systemScheduler, type Scheduler } from '../foundation/timers';
import { bridgeScreenshotNative, type ScreenshotNative } from './screenshotNative';
import { TERMINAL_CODES, type ScreenshotQueueItem, type ScreenshotQueueStatus } from './types';

const log = createLogger('ScreenshotQueue');
const KEY = 'screenshots_queue';
export const MAX_RETRIES = 3;
export const STUCK_SYNCING_MS = 120000;

export interface ScreenshotQueueStats {
  total: number;
  queued: number;
  syncing: number;
  failed: number;
  permanent: number;
  authenticationBlocked: number;
  dependencyBlocked: number;
}

export interface QueueStoreDeps {
  scheduler?: Scheduler;
  native?: Pick<ScreenshotNative, 'remove'>;
  file?: string;
  legacyFile?: string;
  runId?: string;
}

function makeRunId(scheduler: Scheduler): string {
  try {
    return createUuidV4();
  } catch {
    return `screenshot-${scheduler.now()}-${Math.random()}`;
  }
}

const isBlocked = (code: string | null) => code === 'authentication_blocked' || code === 'dependency_blocked';

// Delay before the next counted attempt: 30 s, 60 s, ... at most 10 minutes.
export function retryDelayMs(retryCount: number): number {
  return Math.min(30000 * 2 ** Math.max(0, retryCount - 1), 600000);
}

// Captures waiting for upload, in "tracker-screenshot-queue.json". The images are
// files of the native layer; the list keeps their names.
export function createScreenshotQueueStore(deps: QueueStoreDeps = {}) {
  const scheduler = deps.scheduler ?? systemScheduler;
  const native = deps.native ?? bridgeScreenshotNative;
  const file = deps.file ?? StoreFiles.screenshotQueue;
  const legacyFile = deps.legacyFile ?? StoreFiles.legacyScreenshotQueue;
  const runId = deps.runId ?? makeRunId(scheduler);
  const now = () => isoNow(scheduler);

  async function migrateLegacy(): Promise<void> {
    try {
      const store = await openStore(file);
      const current = await store.get<ScreenshotQueueItem[]>(KEY);
      if (Array.isArray(current) && current.length > 0) return;
      const legacy = await openStore(legacyFile);
      const old = await legacy.get<ScreenshotQueueItem[]>(KEY);
      if (!Array.isArray(old) || old.length === 0) return;
      await store.setAndSave(KEY, old);
      await legacy.setAndSave(KEY, []);
      log.info(`Migrated ${old.length} entries from legacy store`);
    } catch (error) {
      log.warn('Legacy migration skipped:', error);
    }
  }

  async function read(): Promise<ScreenshotQueueItem[]> {
    await migrateLegacy();
    const list = await (await openStore(file)).get<ScreenshotQueueItem[]>(KEY);
    return Array.isArray(list) ? list : [];
  }

  async function write(list: ScreenshotQueueItem[]): Promise<void> {
    await (await openStore(file)).setAndSave(KEY, list);
  }

  async function getAll(): Promise<ScreenshotQueueItem[]> {
    try {
      return await read();
    } catch (error) {
      log.error('Failed to get entries:', error);
      return [];
    }
  }

  async function getByStatus(status: ScreenshotQueueStatus): Promise<ScreenshotQueueItem[]> {
    return (await getAll()).filter((i) => i.status === status);
  }

  async function getByClientUid(uid: string): Promise<ScreenshotQueueItem | null> {
    return (await getAll()).find((i) => i.client_uid === uid) ?? null;
  }

  const getPendingReview = () => getByStatus('pending_review');

  function isPending(item: ScreenshotQueueItem, nowMs: number): boolean {
    if (item.status !== 'queued' && item.status !== 'failed') return false;
    if ((item.retry_count ?? 0) >= MAX_RETRIES) return false;
    if (item.error_code && TERMINAL_CODES.has(item.error_code)) return false;
    if (item.next_retry_at) {
      const at = Date.parse(item.next_retry_at);
      if (Number.isFinite(at) && at > nowMs) return false;
    }
    return true;
  }

  async function getPending(): Promise<ScreenshotQueueItem[]> {
    const nowMs = scheduler.now();
    return (await getAll()).filter((i) => isPending(i, nowMs));
  }

  function isPermanent(i: ScreenshotQueueItem): boolean {
    if (isBlocked(i.error_code)) return false;
    return (
      i.status === 'permanently_failed' ||
      (i.status === 'failed' && i.retry_count >= MAX_RETRIES) ||
      (i.error_code !== null && TERMINAL_CODES.has(i.error_code))
    );
  }

  async function getStats(): Promise<ScreenshotQueueStats> {
    const all = await getAll();
    return {
      total: all.length,
      queued: all.filter((i) => i.status === 'queued').length,
      syncing: all.filter((i) => i.status === 'syncing').length,
      failed: all.filter((i) => i.status === 'failed' && i.retry_count < MAX_RETRIES && !isBlocked(i.error_code)).length,
      permanent: all.filter(isPermanent).length,
      authenticationBlocked: all.filter((i) => i.error_code === 'authentication_blocked').length,
      dependencyBlocked: all.filter((i) => i.error_code === 'dependency_blocked').length,
    };
  }

  function add(item: ScreenshotQueueItem): Promise<void> {
    return withStoreFileLock(file, async () => {
      try {
        const list = await read();
        if (list.some((i) => i.client_uid === item.client_uid)) {
          log.info(`Screenshot ${item.client_uid} already queued, skipping`);
          return;
        }
        list.push(item);
        await write(list);
      } catch (error) {
        log.error('Failed to add entry:', error);
        throw error;
      }
    });
  }

  type Changes = Partial<ScreenshotQueueItem> | ((item: ScreenshotQueueItem) => Partial<ScreenshotQueueItem>);

  function update(uid: string, changes: Changes): Promise<boolean> {
    return withStoreFileLock(file, async () => {
      try {
        const list = await read();
        const index = list.findIndex((i) => i.client_uid === uid);
        if (index < 0) {
          log.warn(`Entry not found: ${uid}`);
          return false;
        }
        const current = list[index]!;
        const fields = typeof changes === 'function' ? changes(current) : changes;
        list[index] = { ...current, ...fields, updated_at: now() };
        await write(list);
        return true;
      } catch (error) {
        log.error('Failed to update entry:', error);
        throw error;
      }
    });
  }

  const clearedSync = { sync_started_at: null, sync_owner_id: null } as const;

  const markAsSyncing = (uid: string) =>
    update(uid, { status: 'syncing', sync_started_at: now(), last_attempt_at: now(), sync_owner_id: runId });
  const markAsSynced = (uid: string) => update(uid, { status: 'synced', ...clearedSync, error_code: null, next_retry_at: null });
  const markAsQueued = (uid: string) => update(uid, { status: 'queued', ...clearedSync, error_code: null, next_retry_at: null });

  function markAsFailed(uid: string, error: string, counts = true, code: string | null = null): Promise<boolean> {
    return update(uid, (item) => {
      const retryCount = counts ? (item.retry_count ?? 0) + 1 : (item.retry_count ?? 0);
      const terminal = code !== null && TERMINAL_CODES.has(code);
      return {
        status: retryCount >= MAX_RETRIES || terminal ? 'permanently_failed' : 'failed',
        last_error: error,
        retry_count: retryCount,
        error_code: code,
        ...clearedSync,
        next_retry_at: counts ? new Date(scheduler.now() + retryDelayMs(retryCount)).toISOString() : null,
      };
    });
  }

  const markAsDependencyBlocked = (uid: string, text = 'Waiting for its time entry to sync') =>
    update(uid, { status: 'dependency_blocked', error_code: 'dependency_blocked', last_error: text, ...clearedSync, next_retry_at: null });

  const markAsPermanentlyFailed = (uid: string, error: string, code: string) =>
    update(uid, { status: 'permanently_failed', last_error: error, error_code: code, ...clearedSync, next_retry_at: null });

  const resetRetry = (uid: string) =>
    update(uid, { status: 'queued', retry_count: 0, last_error: null, error_code: null, next_retry_at: null, ...clearedSync });

  async function deleteFile(item: ScreenshotQueueItem): Promise<void> {
    if (!item.image_data_path) return;
    try {
      await native.remove(item.image_data_path);
    } catch (error) {
      log.warn(`Could not delete file ${item.image_data_path}:`, error);
    }
  }

  // Unlocked: callers hold the file's lock across the file deletes and the rewrite, so an
  // add landing meanwhile is neither dropped from the list nor left as an orphaned file.
  async function removeWhere(match: (item: ScreenshotQueueItem) => boolean): Promise<number> {
    const list = await read();
    const gone = list.filter(match);
    if (gone.length === 0) return 0;
    for (const item of gone) await deleteFile(item);
    await write(list.filter((i) => !match(i)));
    return gone.length;
  }

  function removeByClientUid(uid: string): Promise<boolean> {
    return withStoreFileLock(file, async () => {
      try {
        return (await removeWhere((i) => i.client_uid === uid)) > 0;
      } catch (error) {
        log.error('Failed to remove entry:', error);
        throw error;
      }
    });
  }

  const removeSynced = () => withStoreFileLock(file, () => removeWhere((i) => i.status === 'synced'));
  const clear = () =>
    withStoreFileLock(file, async () => {
      await removeWhere(() => true);
    });
  const clearPending = () =>
    withStoreFileLock(file, () => removeWhere((i) => i.status !== 'synced' && i.status !== 'pending_review'));

  async function applyTimeEntryMapping(map: ReadonlyMap<string, number>): Promise<number> {
    if (map.size === 0) return 0;
    return withStoreFileLock(file, () => applyMappingUnlocked(map));
  }

  async function applyMappingUnlocked(map: ReadonlyMap<string, number>): Promise<number> {
    const list = await read();
    let changed = 0;
    const next = list.map((item) => {
      if (item.time_entry_id || !item.offline_time_entry_client_uid) return item;
      const serverId = map.get(item.offline_time_entry_client_uid);
      if (serverId === undefined) return item;
      changed += 1;
      const mapped: ScreenshotQueueItem = { ...item, time_entry_id: serverId, updated_at: now() };
      if (item.status === 'dependency_blocked') {
        mapped.status = 'queued';
        mapped.error_code = null;
      }
      return mapped;
    });
    if (changed > 0) await write(next);
    return changed;
  }

  const recoverSyncing = () => withStoreFileLock(file, recoverSyncingUnlocked);

  async function recoverSyncingUnlocked(): Promise<number> {
    const list = await read();
    const syncing = list.filter((i) => i.status === 'syncing');
    if (syncing.length === 0) return 0;
    const nowMs = scheduler.now();
    let recovered = false;
    const next = list.map((item) => {
      if (item.status !== 'syncing') return item;
      const started = Date.parse(item.sync_started_at ?? item.updated_at ?? '');
      const age = nowMs - (Number.isFinite(started) ? started : 0);
      if (age < STUCK_SYNCING_MS) return item;
      recovered = true;
      return { ...item, status: 'queued' as const, ...clearedSync, updated_at: now() };
    });
    if (recovered) await write(next);
    return syncing.length;
  }

  return {
    runId,
    getAll,
    getByStatus,
    getByClientUid,
    getPendingReview,
    getPending,
    getStats,
    add,
    update,
    markAsSyncing,
    markAsSynced,
    markAsQueued,
    markAsFailed,
    markAsDependencyBlocked,
    markAsPermanentlyFailed,
    resetRetry,
    removeByClientUid,
    removeSynced,
    clear,
    clearPending,
    applyTimeEntryMapping,
    recoverSyncing,
  };
}

export type ScreenshotQueueStore = ReturnType<typeof createScreenshotQueueStore>;

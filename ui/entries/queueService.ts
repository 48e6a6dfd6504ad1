import { registerPendingCounter } from '../foundation/postSignInSync';
import { deviceIdentity } from '../foundation/deviceIdentity';
import { isoNow, systemScheduler, type Scheduler } from '../foundation/timers';
import { newClientUid } from './clientUid';
import { createInvariantCheck, entryTrace, safeEndedAt } from './entryTrace';
import { syncOwnerId } from './syncRecovery';
import { queueStore as defaultQueueStore, type QueueStats, type QueueStore, type QueuedTimeEntry } from './queueStore';
import { log } from '../foundation/logger';

// A stopped entry waiting to be sent (a running one never is, even when marked failed).
export function isPendingQueueEntry(e: QueuedTimeEntry): boolean {
  return (e.status === 'queued' || e.status === 'failed') && typeof e.stopped_at === 'string' && e.stopped_at !== '';
}

// Refused by the backend with a per-entry code this client does not know: asking again gives
// the same answer, so the entry waits, shown as failed, until the user retries it.
export function isHeldQueueEntry(e: QueuedTimeEntry): boolean {
  return e.status === 'failed' && typeof e.error_code === 'string' && e.error_code !== '' && e.error_code !== 'timer_conflict';
}

export interface EnqueueStartRequest {
  project_id: number;
  project_name?: string;
  task_id?: number | null;
  task_name?: string;
  client_id?: number;
  client_name?: string;
  notes?: string | null;
  is_billable?: boolean;
  organization_id?: number;
  source_timezone?: string | null;
  // When the user asked for the timer; now when absent.
  started_at?: string;
  // Set when a server start of this click went unanswered.
  start_unanswered_at?: string;
}

export interface StopCounts {
  mouse?: number;
  keyboard?: number;
}

export interface QueueServiceDeps {
  store?: QueueStore;
  scheduler?: Scheduler;
  getDeviceId?: () => Promise<string>;
  newClientUid?: () => string;
  // The web view's own online flag, only traced: the stop path never asks the network.
  isOnline?: () => boolean;
}

function navigatorOnline(): boolean {
  return typeof navigator !== 'undefined' && typeof navigator.onLine === 'boolean' ? navigator.onLine : true;
}

function defined<T extends object>(record: T): T {
  return Object.fromEntries(Object.entries(record).filter(([, v]) => v !== undefined)) as T;
}

export function createQueueService(deps: QueueServiceDeps = {}) {
  const store = deps.store ?? defaultQueueStore;
  const scheduler = deps.scheduler ?? systemScheduler;
  const getDeviceId = deps.getDeviceId ?? (() => deviceIdentity.getDeviceId());
  const makeUid = deps.newClientUid ?? newClientUid;
  const isOnline = deps.isOnline ?? navigatorOnline;
  const checkInvariant = createInvariantCheck(store, scheduler);
  const clearSync = { sync_started_at: null, sync_owner_id: null } as const;

  return {
    async enqueueStart(request: EnqueueStartRequest): Promise<QueuedTimeEntry> {
      const now = isoNow(scheduler);
      let deviceId: string | null = null;
      try {
        deviceId = await getDeviceId();
      } catch (error) {
        log.error('[QueueService] Failed to get device ID for offline timer:', error);
      }
      const entry: QueuedTimeEntry = defined({
        client_uid: makeUid(),
        project_id: request.project_id,
        project_name: request.project_name,
        task_id: request.task_id ?? null,
        task_name: request.task_name,
        client_id: request.client_id,
        client_name: request.client_name,
        organization_id: request.organization_id,
        started_at: request.started_at ?? now,
        source_timezone: request.source_timezone ?? null,
        stopped_at: null,
        notes: typeof request.notes === 'string' ? request.notes : null,
        is_billable: request.is_billable ?? false,
        source: 'desktop',
        device_id: deviceId,
        status: 'queued',
        last_error: null,
        retry_count: 0,
        created_at: now,
        updated_at: now,
        start_unanswered_at: request.start_unanswered_at,
      });
      return store.add(entry);
    },

    async stopEntry(
      clientUid: string,
      notes?: string | null,
      counts?: StopCounts | null,
      stoppedAt?: string | null,
      reason?: string | null,
    ): Promise<QueuedTimeEntry> {
      const entry = await store.getByClientUid(clientUid);
      if (!entry) {
        log.error(`[QueueService] stopEntry: entry not found: ${clientUid}`);
        throw new Error(`Entry not found: ${clientUid}`);
      }
      // A stopped entry keeps its first end and counts; a late second stop must not stretch it.
      if (entry.stopped_at) {
        console.warn(`[QueueService] stopEntry: ${clientUid} is already stopped, keeping its end time`);
        return entry;
      }
      const requested = stoppedAt || isoNow(scheduler);
      const stored = safeEndedAt(entry.started_at, requested);
      const online = isOnline();
      entryTrace(
        {
          phase: 'stop_manual',
          client_uid: clientUid,
          server_id: entry.server_id ?? null,
          source: 'offline',
          started_at: entry.started_at,
          stopped_at: stored,
          isOnline: online,
          queueStoreStatus: entry.status,
          originalStoppedAt: requested,
          wasClamped: stored !== requested,
        },
        scheduler,
      );
      const changes: Partial<QueuedTimeEntry> = { stopped_at: stored };
      if (typeof notes === 'string') changes.notes = notes;
      if (typeof counts?.mouse === 'number') changes.mouse_count = counts.mouse;
      if (typeof counts?.keyboard === 'number') changes.keyboard_count = counts.keyboard;
      if (reason) changes.stop_reason = reason;
      const updated = await store.update(clientUid, changes);
      await checkInvariant(clientUid, stored, online);
      return updated;
    },

    getRunningEntry: () => store.getRunningEntry(),

    async getPendingEntries(): Promise<QueuedTimeEntry[]> {
      return (await store.getAll()).filter(isPendingQueueEntry);
    },

    getStats: (): Promise<QueueStats> => store.getStats(),

    async markAsSyncing(clientUids: string[]): Promise<void> {
      const now = isoNow(scheduler);
      await store.updateMany(
        clientUids.map((client_uid) => ({
          client_uid,
          updates: { status: 'syncing', sync_started_at: now, sync_owner_id: syncOwnerId(`time-entry-${now}`) },
        })),
      );
    },

    async markAsSynced(clientUid: string): Promise<void> {
      await store.update(clientUid, { status: 'synced', ...clearSync });
    },

    async markAsFailed(clientUid: string, error: string): Promise<void> {
      await store.update(clientUid, (entry) => ({
        status: 'failed',
        last_error: error,
        retry_count: (entry.retry_count ?? 0) + 1,
        ...clearSync,
      }));
    },

    async markAsHeld(clientUid: string, error: string, code: string): Promise<void> {
      await store.update(clientUid, (entry) => ({
        status: 'failed',
        last_error: error,
        error_code: code,
        retry_count: (entry.retry_count ?? 0) + 1,
        ...clearSync,
      }));
    },

    // "Retry failed": held entries go out again with the next sync.
    async releaseHeld(): Promise<number> {
      const held = (await store.getAll()).filter(isHeldQueueEntry);
      if (held.length === 0) return 0;
      await store.updateMany(
        held.map((e) => ({ client_uid: e.client_uid, updates: { status: 'queued', retry_count: 0, error_code: undefined } })),
      );
      return held.length;
    },

    async markAsConflict(clientUid: string, error: string, conflictId?: number | null): Promise<void> {
      await store.update(clientUid, {
        status: 'conflict',
        last_error: error,
        error_code: 'timer_conflict',
        conflict_id: conflictId ?? null,
        ...clearSync,
      });
    },

    cleanupSynced: (): Promise<number> => store.removeSynced(),

    async updateNotes(clientUid: string, notes: string | null | undefined): Promise<void> {
      if (typeof notes !== 'string') return;
      await store.update(clientUid, { notes });
    },

    async discardStaleEntry(clientUid: string, reason: string): Promise<boolean> {
      log.info(`[Sync] Discarding stale entry ${clientUid} reason=${reason}`);
      return store.removeByClientUid(clientUid);
    },
  };
}

export type QueueService = ReturnType<typeof createQueueService>;

export const queueService: QueueService = createQueueService();

export async function countPendingTimeEntries(): Promise<number> {
  return (await queueService.getPendingEntries()).length;
}

// Counted by the post-sign-in sync check.
registerPendingCounter('timeEntries', countPendingTimeEntries);

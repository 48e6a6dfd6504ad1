import { registerPendingCounter } from '../foundation/postSignInSync';
import { isoNow, systemScheduler, type Scheduler } from '../foundation/timers';
import {
  pendingStopStore as defaultPendingStopStore,
  type PendingStop,
  type PendingStopStore,
} from './pendingStopStore';
import { log } from '../foundation/logger';

export interface EnqueueStopRequest {
  server_time_entry_id: number;
  intended_ended_at: string;
  reason: string;
  organization_id: number | null;
  notes?: string | null;
  mouse_count?: number | null;
  keyboard_count?: number | null;
}

export interface PendingStopSyncResult {
  success: boolean;
  synced: number;
  failed: number;
  discarded: number;
  errors: string[];
}

// The sync engine supplies the run that sends the pending stops.
export type PendingStopSyncRunner = () => Promise<PendingStopSyncResult>;

let syncRunner: PendingStopSyncRunner | null = null;

export function setPendingStopSyncRunner(runner: PendingStopSyncRunner | null): void {
  syncRunner = runner;
}

function earlier(a: string, b: string): string {
  const ta = Date.parse(a);
  const tb = Date.parse(b);
  if (Number.isNaN(ta)) return b;
  if (Number.isNaN(tb)) return a;
  return tb < ta ? b : a;
}

const given = <T>(value: T | null | undefined): value is T => value !== undefined && value !== null;

export function createPendingStopService(store: PendingStopStore = defaultPendingStopStore, scheduler: Scheduler = systemScheduler) {
  return {
    // One pending stop per server entry; lookup and write happen in one locked cycle so
    // two stops of one entry (a manual stop racing a shutdown stop) always merge.
    enqueueStop(request: EnqueueStopRequest): Promise<PendingStop> {
      return store.transact('[PendingStopStore] Failed to add entry:', (list) => {
        const now = isoNow(scheduler);
        const index = list.findIndex((s) => s.server_time_entry_id === request.server_time_entry_id);
        const existing = index === -1 ? undefined : list[index]!;
        if (existing && existing.status !== 'synced') {
          const merged: PendingStop = {
            ...existing,
            intended_ended_at: earlier(existing.intended_ended_at, request.intended_ended_at),
            reason: request.reason,
            organization_id: request.organization_id,
            notes: given(request.notes) ? request.notes : existing.notes,
            mouse_count: given(request.mouse_count) ? request.mouse_count : existing.mouse_count,
            keyboard_count: given(request.keyboard_count) ? request.keyboard_count : existing.keyboard_count,
            status: existing.status === 'failed' ? 'queued' : existing.status,
            last_error: null,
            next_retry_at: null,
            updated_at: now,
          };
          list[index] = merged;
          log.info(
            `[PendingStopService] Merged stop for entry ${merged.server_time_entry_id}: ended_at=${merged.intended_ended_at} reason=${merged.reason}`,
          );
          return merged;
        }
        const created = store.addInto(list, {
          server_time_entry_id: request.server_time_entry_id,
          intended_ended_at: request.intended_ended_at,
          reason: request.reason,
          organization_id: request.organization_id,
          notes: request.notes ?? null,
          mouse_count: request.mouse_count ?? null,
          keyboard_count: request.keyboard_count ?? null,
          status: 'queued',
          retry_count: 0,
          last_error: null,
          created_at: now,
          updated_at: now,
        });
        log.info(
          `[PendingStopService] Queued stop for entry ${created.server_time_entry_id}: ended_at=${created.intended_ended_at} reason=${created.reason}`,
        );
        return created;
      });
    },

    async getPendingCount(): Promise<number> {
      return (await store.getPending()).length;
    },

    getPending: (): Promise<PendingStop[]> => store.getPending(),

    // Every stop the server has not yet confirmed, also one a sync is sending right now (or
    // was sending when the process died): each names an entry the user already ended.
    getUnsettled: async (): Promise<PendingStop[]> => (await store.getAll()).filter((s) => s.status !== 'synced'),

    // Stops left "syncing" by a run that ended early go back to the queue.
    recoverSyncing: (): Promise<number> => store.recoverSyncing(),

    async syncAll(): Promise<PendingStopSyncResult> {
      if (!syncRunner) {
        log.warn('[PendingStopService] No pending-stop sync is installed; nothing sent');
        return { success: false, synced: 0, failed: 0, discarded: 0, errors: ['Pending-stop sync is not available'] };
      }
      return syncRunner();
    },

    clear: (): Promise<void> => store.clear(),
  };
}

export type PendingStopService = ReturnType<typeof createPendingStopService>;

export const pendingStopService: PendingStopService = createPendingStopService();

export function countPendingStops(): Promise<number> {
  return pendingStopService.getPendingCount();
}

// Counted by the post-sign-in sync check.
registerPendingCounter('pendingStops', countPendingStops);

import { openStore } from '../foundation/storeHandle';
import { StoreFiles } from '../foundation/storeCatalog';
import { log } from '../foundation/logger';

// A start that the permission flow held back until permissions are granted.
export interface PendingTimer {
  projectId: number;
  taskId: number | null;
  notes: string;
  timestamp: number;
}

const KEY = 'pending_timer';

function asPendingTimer(value: unknown): PendingTimer | null {
  if (typeof value !== 'object' || value === null) return null;
  return typeof (value as Partial<PendingTimer>).projectId === 'number' ? (value as PendingTimer) : null;
}

export const pendingTimerStore = {
  async save(pending: PendingTimer): Promise<void> {
    try {
      const handle = await openStore(StoreFiles.pendingTimer);
      await handle.setAndSave(KEY, pending);
      log.info(`[PendingTimerStore] Saved pending timer: project=${pending.projectId} task=${String(pending.taskId)}`);
    } catch (error) {
      log.error('[PendingTimerStore] Failed to save:', error);
    }
  },

  async load(): Promise<PendingTimer | null> {
    try {
      const handle = await openStore(StoreFiles.pendingTimer);
      const pending = asPendingTimer(await handle.get<unknown>(KEY));
      if (pending) log.info(`[PendingTimerStore] Loaded pending timer: project=${pending.projectId} task=${String(pending.taskId)}`);
      return pending;
    } catch (error) {
      log.error('[PendingTimerStore] Failed to load:', error);
      return null;
    }
  },

  async clear(): Promise<void> {
    try {
      const handle = await openStore(StoreFiles.pendingTimer);
      await handle.deleteAndSave(KEY);
      log.info('[PendingTimerStore] Cleared pending timer');
    } catch (error) {
      log.error('[PendingTimerStore] Failed to clear:', error);
    }
  },
};

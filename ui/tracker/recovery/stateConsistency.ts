import { createLogger } from '../../foundation/logger';
import { errorMessage } from '../../foundation/timers';
import type { ControllerCore } from '../core';
import type { EntrySyncPort } from '../entryState';

// Keeps a shown offline timer true to its queue record: a sync that promoted it makes it the
// server's running entry; a record that vanished leaves nothing (or the server entry it became).

const log = createLogger('');

export interface StateConsistencyCheck {
  // State changed: runs when the offline entry, the online state or the sync tick moved.
  evaluate(): void;
}

export function createStateConsistencyCheck(core: ControllerCore, entries: EntrySyncPort): StateConsistencyCheck {
  const { deps } = core;
  let lastKey: string | null = null;
  let running = false;

  async function check(clientUid: string): Promise<void> {
    const stopsBefore = entries.stopsBegun();
    const record = await deps.queueStore.getByClientUid(clientUid);
    if (record && typeof record.server_id === 'number') {
      const serverId = record.server_id;
      log.info(`[StateConsistency] Queue entry promoted (server_id=${serverId}), converting to runningEntry`);
      try {
        const entry = await deps.timeEntriesApi.getRunning();
        if (entry && entry.id === serverId && entries.followPromoted(clientUid, entry, stopsBefore)) {
          log.info('[StateConsistency] ✓ Converted to runningEntry');
        }
      } catch (error) {
        log.warn('[StateConsistency] Failed to fetch server entry:', errorMessage(error));
      }
      return;
    }
    if (record) return;
    log.info(`[StateConsistency] Queue entry missing for offlineEntry ${clientUid}, clearing stale state`);
    const stored = await deps.timerStateStore.load().catch(() => null);
    const serverId = stored?.serverId;
    if (typeof serverId === 'number') {
      try {
        const entry = await deps.timeEntriesApi.getRunning();
        if (entry && entry.id === serverId) {
          log.info(`[StateConsistency] Converting stale offlineEntry → runningEntry (serverId=${serverId})`);
          if (entries.followPromoted(clientUid, entry, stopsBefore)) return;
        }
      } catch (error) {
        log.warn('[StateConsistency] Running entry request failed:', errorMessage(error));
      }
      log.info('[StateConsistency] No matching server entry, clearing orphaned offlineEntry');
    }
    if (entries.stopsBegun() === stopsBefore && !core.getState().stopLock) entries.dropOffline(clientUid);
  }

  return {
    evaluate() {
      const s = core.getState();
      const uid = s.offlineEntry?.client_uid ?? null;
      const key = `${uid ?? ''}|${String(s.isOnline)}|${s.syncTick}`;
      if (key === lastKey) return;
      lastKey = key;
      // A stop in progress answers for the entry itself.
      if (!uid || !s.isOnline || s.stopLock || running) return;
      running = true;
      void check(uid)
        .catch((error: unknown) => log.warn('[StateConsistency] Check failed:', errorMessage(error)))
        .finally(() => {
          running = false;
        });
    },
  };
}

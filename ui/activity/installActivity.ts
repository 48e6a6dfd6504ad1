import { registerPendingCounter } from '../foundation/postSignInSync';
import { createLogger } from '../foundation/logger';
import { errorMessage } from '../foundation/timers';
import { registerSyncMedia } from '../entries/sync/mediaQueues';
import { registerTrackerSeams, trackerSeams } from '../tracker/seams';
import { createUsageService, type UsageIdleSource, type UsageService } from './usageService';
import { usageQueueStore } from './usageQueueStore';
import { createUsageSyncService, type UsageSyncService } from './usageSyncService';

// Plugs usage tracking into the tracking controller and the usage queue into the sync
// engine and the post-sign-in check.

const log = createLogger('Usage');

// The idle detection, once it has joined the controller, answers with these three.
function idleSource(): UsageIdleSource | null {
  const idle = trackerSeams().services.idle as Partial<UsageIdleSource> | undefined;
  if (!idle || typeof idle.isUserIdle !== 'function' || typeof idle.getIdleDurationMs !== 'function') return null;
  return {
    isUserIdle: () => idle.isUserIdle!(),
    getIdleDurationMs: () => idle.getIdleDurationMs!(),
    getCurrentOsIdleMs: () => (typeof idle.getCurrentOsIdleMs === 'function' ? idle.getCurrentOsIdleMs() : 0),
  };
}

export const usageService: UsageService = createUsageService({ idle: idleSource });
export const usageSyncService: UsageSyncService = createUsageSyncService();

let installed: (() => void) | null = null;

export function installActivity(options: { recover?: boolean } = {}): () => void {
  if (installed) return installed;
  registerTrackerSeams({
    services: {
      usage: {
        start: (entryId) => void usageService.start(entryId),
        startOffline: (clientUid) => void usageService.startOffline(clientUid),
        stop: () => void usageService.stop(),
        isTrackingWith: (entryId, clientUid) => usageService.isTrackingWith(entryId, clientUid),
      },
      usageSync: {
        syncPending: () => usageSyncService.syncPending(),
        getQueueStats: () => usageSyncService.getQueueStats(),
        countQueued: async () => (await usageQueueStore.getByStatus('queued')).length,
      },
    },
  });
  registerSyncMedia({
    usage: {
      applyTimeEntryMapping: (map) => usageQueueStore.applyTimeEntryMapping(map),
      syncPending: () => usageSyncService.syncPending(),
      getQueueStats: () => usageSyncService.getQueueStats(),
    },
    usageTracker: {
      isTrackingWith: (serverId) => usageService.isTrackingWith(serverId, null),
      stop: () => usageService.stop(),
    },
  });
  const removeCounter = registerPendingCounter('usage', () => usageSyncService.getQueuedCount());
  // Sessions of an earlier run: checkpoints whose session never ended and sends that never
  // finished go back to "queued". Only the main window does this, never while it tracks.
  if (options.recover) {
    void usageQueueStore.recoverSyncing().catch((error: unknown) => {
      log.error('Failed to recover stuck syncing entries:', errorMessage(error));
    });
    void usageQueueStore.recoverCheckpoints().catch((error: unknown) => {
      log.error('Failed to recover orphaned checkpoint entries:', errorMessage(error));
    });
  }
  installed = () => {
    removeCounter();
    installed = null;
  };
  return installed;
}

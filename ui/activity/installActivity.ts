import { registerPendingCounter } from '../foundation/postSignInSync';
import { createLogger } from '../foundation/logger';
import { errorMessage } from '../foundation/timers';
import { registerSyncMedia } from '../entries/sync/mediaQueues';
import type { UsageServicePort, UsageSyncPort } from '../tracker/types';
import type { IdleService } from './idleService';
import { createUsageService, type UsageService } from './usageService';
import { usageQueueStore } from './usageQueueStore';
import { createUsageSyncService, type UsageSyncService } from './usageSyncService';

// Usage tracking and its queue, built once by the composition root: the services the tracking
// controller follows, and the queue joined to the sync engine and the post-sign-in check.

const log = createLogger('Usage');

export interface Activity {
  usageService: UsageService;
  usageSyncService: UsageSyncService;
  // As the tracking controller sees them.
  usage: UsageServicePort;
  usageSync: UsageSyncPort;
}

export function createActivity(deps: { idle: IdleService; recover: boolean }): Activity {
  const idle = deps.idle;
  const usageService = createUsageService({
    idle: () => ({
      isUserIdle: () => idle.isUserIdle(),
      getIdleDurationMs: () => idle.getIdleDurationMs(),
      getCurrentOsIdleMs: () => idle.getCurrentOsIdleMs(),
    }),
  });
  const usageSyncService = createUsageSyncService();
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
  registerPendingCounter('usage', () => usageSyncService.getQueuedCount());
  // Sessions of an earlier run: checkpoints whose session never ended and sends that never
  // finished go back to "queued". Only the main window does this, never while it tracks.
  if (deps.recover) {
    void usageQueueStore.recoverSyncing().catch((error: unknown) => {
      log.error('Failed to recover stuck syncing entries:', errorMessage(error));
    });
    void usageQueueStore.recoverCheckpoints().catch((error: unknown) => {
      log.error('Failed to recover orphaned checkpoint entries:', errorMessage(error));
    });
  }
  return {
    usageService,
    usageSyncService,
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
  };
}

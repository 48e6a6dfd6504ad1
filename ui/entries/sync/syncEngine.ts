// The sync engine as the rest of the app uses it.
//
//   import { syncManager, runFullSync, installSyncEngine } from '../entries/sync/syncEngine';
//
// - installSyncEngine() once at start-up (idempotent): installs the pending-stop sync
//   behind pendingStopService.syncAll and registers the full sync with the post-sign-in
//   sync check (the queues register their own pending counters there).
// - The tracking controller's runSync: `await syncManager.refreshState()`; skip when
//   `pendingCounts.total` is 0; otherwise `const r = await runFullSync()` and act on
//   r.success, r.error, r.promotedEntry and r.timerConflictClientUid. runFullSync is
//   syncManager.forceSync: it never throws and a call while one runs returns at once
//   with success and zero counts.
// - The status bar mounts <SyncIndicator /> from ui/views/sync/SyncIndicator.
// - Evidence queues register with registerSyncMedia (mediaQueues.ts) when they exist.
import { registerForceSync } from '../../foundation/postSignInSync';
import { setPendingStopSyncRunner } from '../pendingStopService';
import { createPendingStopSync } from './pendingStopSync';
import { createSyncLane } from './syncLane';
import { createSyncManager, type FullSyncResult } from './syncManager';
import { createSyncService } from './syncService';

export const syncLane = createSyncLane();
const pendingStopPass = createPendingStopSync();
export const syncService = createSyncService({ flushPendingStops: pendingStopPass });
export const syncManager = createSyncManager({ syncService, syncPendingStops: pendingStopPass, lane: syncLane });

// A pending-stop sync started on its own waits for a full sync (or another
// pending-stop sync) to finish, then makes its own pass.
export const syncPendingStopsOnItsOwn = () => syncLane.run(pendingStopPass);

export function runFullSync(): Promise<FullSyncResult> {
  return syncManager.forceSync();
}

let uninstall: (() => void) | null = null;

export function installSyncEngine(): () => void {
  if (uninstall) return uninstall;
  setPendingStopSyncRunner(syncPendingStopsOnItsOwn);
  const undo = [
    registerForceSync(async () => {
      const result = await syncManager.forceSync();
      return { success: result.success, errors: result.error ? [result.error] : [] };
    }),
  ];
  uninstall = () => {
    setPendingStopSyncRunner(null);
    for (const u of undo) u();
    uninstall = null;
  };
  return uninstall;
}

installSyncEngine();

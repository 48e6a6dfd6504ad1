import { errorMessage } from './timers';
import { log } from './logger';

// What the post-sign-in sync check counts and starts. The queues of later
// Parts register here when they land, so the check counts what exists when it runs:
//   registerPendingCounter('timeEntries', () => offlineQueue.pendingCount())
//   registerPendingCounter('pendingStops', ...), ('screenshots', ...), ('usage', ...)
//   registerForceSync(() => syncManager.forceSync())

export type PendingCounter = () => number | Promise<number>;

// The sync engine's answer as far as this check reads it.
export interface ForceSyncOutcome {
  success?: boolean;
  errors?: readonly string[];
}
export type ForceSync = () => Promise<ForceSyncOutcome | void>;

const counters = new Map<string, PendingCounter>();
let forceSync: ForceSync | null = null;

// A registration under an existing name replaces it; the returned function removes it.
export function registerPendingCounter(name: string, counter: PendingCounter): () => void {
  counters.set(name, counter);
  return () => {
    if (counters.get(name) === counter) counters.delete(name);
  };
}

export function registerForceSync(sync: ForceSync): () => void {
  forceSync = sync;
  return () => {
    if (forceSync === sync) forceSync = null;
  };
}

// A counter that fails counts 0 and is logged: the others still count.
export async function countPendingWork(): Promise<number> {
  let total = 0;
  for (const [name, counter] of [...counters]) {
    try {
      const n = await counter();
      if (Number.isFinite(n) && n > 0) total += n;
    } catch (error) {
      log.error(`[Auth] Failed to count pending ${name}:`, error);
    }
  }
  return total;
}

export function getForceSync(): ForceSync | null {
  return forceSync;
}

// Runs every reset; raises the first failure after trying them all.
export async function resetLocalSettings(resets: readonly (() => unknown)[]): Promise<void> {
  let first: unknown = null;
  for (const reset of resets) {
    try {
      await reset();
    } catch (error) {
      first ??= error;
    }
  }
  if (first !== null) throw first instanceof Error ? first : new Error(errorMessage(first));
}

export interface PostSignInSyncDeps {
  isBackendReachable: () => Promise<boolean>;
  countPending?: () => Promise<number>;
  getForceSync?: () => ForceSync | null;
}

// Resolves when the check has decided; the sync itself runs on without being awaited.
export async function runPostSignInSyncCheck(deps: PostSignInSyncDeps): Promise<void> {
  log.info('[Auth] Checking for pending offline data to sync after login...');
  if (!(await deps.isBackendReachable())) {
    log.info('[Auth] Offline after login - will sync when connection is available');
    return;
  }
  const count = await (deps.countPending ?? countPendingWork)();
  if (count <= 0) {
    log.info('[Auth] No pending data to sync after login');
    return;
  }
  log.info(`[Auth] Found ${count} pending items - triggering auto-sync`);
  const sync = (deps.getForceSync ?? getForceSync)();
  const run = sync ? Promise.resolve().then(sync) : Promise.reject(new Error('No sync engine is registered'));
  void run.then(
    (outcome) => {
      const errors = outcome && Array.isArray(outcome.errors) ? outcome.errors : [];
      if ((outcome?.success ?? true) && errors.length === 0) {
        log.info('[Auth] ✓ Auto-sync completed successfully after login');
      } else {
        log.warn('[Auth] ⚠ Auto-sync completed with some issues:', errors);
      }
    },
    (error: unknown) => log.error('[Auth] ✗ Auto-sync failed after login:', error),
  );
}

import type { CloseRequestEvent } from '../../foundation/windowShell';
import { onCloseRequested as shellOnCloseRequested } from '../../foundation/windowShell';
import { timerRunningFlag } from '../../entries/timerRunningFlag';
import { timerStateStore } from '../../entries/timerStateStore';
import { log } from '../../foundation/logger';
import { systemScheduler } from '../../foundation/timers';

// Keeps the main window open while a timer runs. One per page.

export interface CloseGuardDeps {
  onCloseRequested: (handler: (event: CloseRequestEvent) => void | Promise<void>) => Promise<() => Promise<void>>;
  isTimerRunning: () => boolean | Promise<boolean>;
  markClosing: () => Promise<void>;
}

export interface CloseGuard {
  install: (onBlocked: () => void) => Promise<void>;
  remove: () => Promise<void>;
  isInstalled: () => boolean;
}

export function createCloseGuard(deps: CloseGuardDeps): CloseGuard {
  let installed = false;
  let onBlocked: (() => void) | null = null;
  // The registration, or the promise of it while it is being made.
  let registration: Promise<(() => Promise<void>) | null> | null = null;

  async function handleCloseRequest(event: CloseRequestEvent): Promise<void> {
    log.info('[CloseGuard] Window close requested, checking timer state...');
    let running: boolean;
    try {
      running = await deps.isTimerRunning();
    } catch (error) {
      // Unknown counts as running: a close can be repeated, a lost timer cannot.
      log.error('[CloseGuard] Failed to read timer state:', error);
      running = true;
    }
    if (running) {
      log.info('[CloseGuard] Timer is running - BLOCKING close');
      event.preventDefault();
      onBlocked?.();
      return;
    }
    log.info('[CloseGuard] No running timer - allowing close');
    // Awaited: the window is destroyed only after closedAt is written.
    await deps.markClosing();
  }

  return {
    async install(callback) {
      if (installed) {
        log.info('[CloseGuard] Already initialized');
        return;
      }
      installed = true;
      onBlocked = callback;
      registration = deps.onCloseRequested(handleCloseRequest).then(
        (unregister) => {
          log.info('[CloseGuard] Initialized successfully');
          return unregister;
        },
        (error: unknown) => {
          log.error('[CloseGuard] Failed to initialize:', error);
          installed = false;
          return null;
        },
      );
      await registration;
    },

    async remove() {
      const pending = registration;
      registration = null;
      installed = false;
      onBlocked = null;
      const unregister = pending ? await pending : null;
      if (unregister) {
        try {
          await unregister();
        } catch (error) {
          log.error('[CloseGuard] Failed to clean up:', error);
        }
      }
      log.info('[CloseGuard] Cleaned up');
    },

    isInstalled: () => installed,
  };
}

export interface RunningForCloseDeps {
  flag: Pick<typeof timerRunningFlag, 'isRunning' | 'restoreSettled' | 'whenRestoreSettled'>;
  loadStored: () => Promise<{ wasLoggedOut: boolean } | null>;
  wait: (ms: number) => Promise<void>;
}

// How long a close asked right after the page loaded waits for the restore to decide.
export const RESTORE_WAIT_MS = 10_000;

// A page reloaded after its web process died gets the held close request before its
// restore has run: a timer stored on disk counts until the restore has had its say.
export async function isRunningForClose(deps: RunningForCloseDeps): Promise<boolean> {
  if (deps.flag.isRunning()) return true;
  if (deps.flag.restoreSettled()) return false;
  const stored = await deps.loadStored();
  if (!stored || stored.wasLoggedOut) return false;
  log.info('[CloseGuard] Stored timer not restored yet - waiting for the restore');
  await Promise.race([deps.flag.whenRestoreSettled(), deps.wait(RESTORE_WAIT_MS)]);
  // Not settled in time (nobody signed in): the window may close; the stored timer stays on
  // disk for the next start.
  return deps.flag.isRunning();
}

// The page's one close guard, reading the running flag and the timer state store.
export const closeGuard: CloseGuard = createCloseGuard({
  onCloseRequested: shellOnCloseRequested,
  isTimerRunning: () =>
    isRunningForClose({
      flag: timerRunningFlag,
      loadStored: () => timerStateStore.load(),
      wait: (ms) => new Promise((resolve) => systemScheduler.setTimeout(resolve, ms)),
    }),
  markClosing: () => timerStateStore.markClosing(),
});

import { systemScheduler, type Scheduler } from '../foundation/timers';
import { timerStateStore as defaultTimerStateStore, type TimerStateStore } from './timerStateStore';
import { log } from '../foundation/logger';

export const STALE_RESET_SUPPRESS_MS = 30000;

// Whether a failure means the server no longer knows the time entry.
export function isStaleTimeEntryError(message: string | null | undefined, status: number | null | undefined): boolean {
  const text = message ?? '';
  log.info(`[StaleTimerCheck] httpStatus=${String(status)} msg="${text}"`);
  const lower = text.toLowerCase();
  if (status === 404 && lower.includes('time entry')) {
    log.info('[StaleTimerCheck] MATCH: status 404 with "time entry" in the message');
    return true;
  }
  for (const phrase of ['time entry was not found', 'time entry not found', 'the requested time entry was not found']) {
    if (lower.includes(phrase)) {
      log.info(`[StaleTimerCheck] MATCH: message contains "${phrase}"`);
      return true;
    }
  }
  log.info('[StaleTimerCheck] NO MATCH: not a stale time entry error');
  return false;
}

export interface StaleTimerResetResult {
  wasStale: boolean;
  wasReset: boolean;
  suppressed: boolean;
  clearedServerId: number | null;
  clearedScreenshots: number;
}

// Removes the pending screenshot-queue items of one server entry and gives their
// client uids. Supplied by the screenshot queue once it exists.
export type StaleScreenshotRemover = (entryId: number) => Promise<string[]>;

export interface StaleTimerResetDeps {
  scheduler?: Scheduler;
  timerState?: TimerStateStore;
  removeScreenshots?: () => StaleScreenshotRemover | null;
}

let screenshotRemover: StaleScreenshotRemover | null = null;

export function setStaleScreenshotRemover(remover: StaleScreenshotRemover | null): void {
  screenshotRemover = remover;
}

export function createStaleTimerReset(deps: StaleTimerResetDeps = {}) {
  const scheduler = deps.scheduler ?? systemScheduler;
  const timerState = deps.timerState ?? defaultTimerStateStore;
  const remover = deps.removeScreenshots ?? (() => screenshotRemover);
  let lastResetAt: number | null = null;

  return async function resetStaleTimer(
    entryId?: number | null,
    source = 'staleTimerHandler',
  ): Promise<StaleTimerResetResult> {
    const result: StaleTimerResetResult = {
      wasStale: false,
      wasReset: false,
      suppressed: false,
      clearedServerId: null,
      clearedScreenshots: 0,
    };
    const now = scheduler.now();
    if (lastResetAt !== null && now - lastResetAt < STALE_RESET_SUPPRESS_MS) {
      log.info(`[StaleTimer] reset SUPPRESSED (recently reset ${now - lastResetAt}ms ago)`);
      result.suppressed = true;
      return result;
    }
    try {
      log.info('[StaleTimer] detected 404 time entry not found -> resetting ALL timer state');
      const state = await timerState.load();
      if (state) {
        result.clearedServerId = state.serverId;
        log.info(
          `[TimerStopTrigger] source=${source} serverId=${String(state.serverId)} clientUid=${String(state.clientUid)} projectId=${state.projectId} message="Stale timer reset for entry ${String(entryId ?? null)}"`,
        );
      }
      await timerState.clear('stopped');
      result.wasStale = true;
      result.wasReset = true;
      lastResetAt = scheduler.now();
      const remove = remover();
      if (entryId !== undefined && entryId !== null && remove) {
        const removed = await remove(entryId);
        for (const uid of removed) {
          log.info(`[StaleTimer] removing queued screenshot uid=${uid} for stale entry ${entryId}`);
        }
        result.clearedScreenshots = removed.length;
      }
      log.info(
        `[StaleTimer] reset COMPLETE: clearedServerId=${String(result.clearedServerId)}, clearedScreenshots=${result.clearedScreenshots}`,
      );
    } catch (error) {
      log.error('[StaleTimer] reset error:', error);
    }
    return result;
  };
}

export const resetStaleTimer = createStaleTimerReset();

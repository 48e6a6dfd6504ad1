import type { ActivityCounts } from '../foundation/bridgeTypes';
import { createLogger } from '../foundation/logger';
import { errorMessage, type TimerHandle } from '../foundation/timers';
import type { ControllerCore } from './core';
import { activeStartedAt, entryKey, hasRunningTimer } from './state';

// The elapsed-time tick and the input counts accumulated for the eventual stop.

export const DISPLAY_TICK_MS = 1000;
export const ACTIVITY_POLL_MS = 10000;

const log = createLogger('');

// `measured` is false when no read of the entry could count input and none was seen: a stop
// then sends no counts rather than zeros that would read as an idle user.
export interface StopCounts extends ActivityCounts {
  measured: boolean;
}

export interface ActivityTracker {
  // The active entry appeared, changed or went away.
  onEntryChanged(running: boolean): void;
  // The counts a stop sends: the accumulator plus a final read, taken after any read in flight.
  takeForStop(): Promise<StopCounts>;
  dispose(): void;
}

export function createActivityTracker(core: ControllerCore): ActivityTracker {
  const { deps, scheduler, services } = core;
  let displayTimer: TimerHandle | null = null;
  let activityTimer: TimerHandle | null = null;
  let idleUnsubscribe: (() => void) | null = null;
  let lastPollAt = 0;
  let polling: Promise<void> | null = null;
  let measured = false;

  // Counts from a desktop that sees all input are a measurement even when zero; elsewhere
  // only counted input is. A native layer that does not say is taken as complete.
  function note(read: ActivityCounts): void {
    if (read.counting === undefined || read.counting === 'available' || read.mouse + read.keyboard > 0) measured = true;
  }

  function tick(): void {
    const state = core.getState();
    const startedAt = activeStartedAt(state);
    const startMs = startedAt ? Date.parse(startedAt) : NaN;
    const elapsed = Number.isNaN(startMs) ? 0 : Math.max(0, Math.floor((scheduler.now() - startMs) / 1000));
    if (elapsed !== state.elapsedSeconds) core.update({ elapsedSeconds: elapsed });
  }

  function stopTick(): void {
    if (displayTimer !== null) scheduler.clearInterval(displayTimer);
    displayTimer = null;
  }

  function lastActivityAt(): string {
    const at = services.idle?.getRealLastActivityTime();
    return new Date(typeof at === 'number' && at > 0 ? at : scheduler.now()).toISOString();
  }

  // The native counters start from zero for the new entry.
  async function prime(): Promise<void> {
    try {
      await services.idle?.fetchCurrentIdleMs();
    } catch {
      // only informative
    }
    try {
      const reset = await deps.getAndResetActivity();
      // Only whether counting works: these counts belong to the time before the entry.
      if (reset.counting === undefined || reset.counting === 'available') measured = true;
    } catch (error) {
      log.warn('[ActivityTrack] Initial reset failed:', errorMessage(error));
    }
    lastPollAt = scheduler.now();
    if (!hasRunningTimer(core.getState())) return;
    deps.timerStateStore
      .updateRuntimeState({ lastActivityAt: lastActivityAt() })
      .catch((error: unknown) => log.warn('[ActivityTrack] Runtime state update failed:', errorMessage(error)));
  }

  async function readPeriodic(): Promise<void> {
    const key = entryKey(core.getState());
    try {
      const fresh = await deps.getAndResetActivity();
      // Counts read for an entry that has gone belong to nobody; the stop took its own final read.
      if (entryKey(core.getState()) !== key) return;
      note(fresh);
      const acc = core.getState().activity;
      const activity = { mouse: acc.mouse + fresh.mouse, keyboard: acc.keyboard + fresh.keyboard };
      core.update({ activity });
      await deps.timerStateStore.updateRuntimeState({
        lastActivityAt: lastActivityAt(),
        mouse_count: activity.mouse,
        keyboard_count: activity.keyboard,
      });
    } catch (error) {
      log.warn('[ActivityTrack] Periodic fetch failed:', errorMessage(error));
    }
  }

  function poll(): void {
    const state = core.getState();
    if (!hasRunningTimer(state) || state.stopLock || polling) return;
    if (scheduler.now() - lastPollAt < ACTIVITY_POLL_MS) return;
    lastPollAt = scheduler.now();
    polling = readPeriodic().finally(() => {
      polling = null;
    });
  }

  // Idle ticks pace the reads when idle detection runs; until it exists a timer of our own does.
  function startPoll(): void {
    if (idleUnsubscribe || activityTimer !== null) return;
    const idle = services.idle;
    if (idle) {
      idleUnsubscribe = idle.subscribe((event) => {
        if (event.type === 'idle_tick') poll();
      });
    } else {
      activityTimer = scheduler.setInterval(poll, ACTIVITY_POLL_MS);
    }
  }

  function stopPoll(): void {
    idleUnsubscribe?.();
    idleUnsubscribe = null;
    if (activityTimer !== null) scheduler.clearInterval(activityTimer);
    activityTimer = null;
  }

  return {
    onEntryChanged(running) {
      stopTick();
      measured = false;
      if (!running) {
        stopPoll();
        const s = core.getState();
        if (s.elapsedSeconds !== 0 || s.activity.mouse !== 0 || s.activity.keyboard !== 0) {
          core.update({ elapsedSeconds: 0, activity: { mouse: 0, keyboard: 0 } });
        }
        return;
      }
      tick();
      // Only the screen reads the elapsed seconds between stops: a hidden page skips the tick.
      displayTimer = scheduler.setInterval(tick, DISPLAY_TICK_MS, { screenOnly: true });
      void prime();
      startPoll();
    },
    async takeForStop() {
      // A periodic read in flight holds counts that belong to this stop.
      if (polling) await polling;
      const acc = core.getState().activity;
      try {
        const fresh = await deps.getAndResetActivity();
        note(fresh);
        core.update({ activity: { mouse: 0, keyboard: 0 } });
        const counts = { mouse: acc.mouse + fresh.mouse, keyboard: acc.keyboard + fresh.keyboard };
        return { ...counts, measured: measured || counts.mouse + counts.keyboard > 0 };
      } catch (error) {
        log.warn('[ActivityTrack] Final activity fetch failed, sending accumulated counts:', errorMessage(error));
        return { mouse: acc.mouse, keyboard: acc.keyboard, measured: measured || acc.mouse + acc.keyboard > 0 };
      }
    },
    dispose() {
      stopTick();
      stopPoll();
    },
  };
}

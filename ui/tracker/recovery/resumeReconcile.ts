import { createLogger } from '../../foundation/logger';
import { errorMessage } from '../../foundation/timers';
import type { TimerState } from '../../entries/timerStateStore';
import type { ControllerCore } from '../core';
import { hasRunningTimer } from '../state';
import type { StopOptions, StopResult } from '../types';

// Catching up after a gap: the timer restored at start-up may have been left alone for
// longer than the idle timeout (it then ends at the last activity), or may be owed a
// screenshot. Runs once per screen, as soon as a timer is active and the preferences known.

const log = createLogger('');

export const FRESH_START_MS = 30000;
export const OVERDUE_CAPTURE_DELAY_MS = 2000;
export const IDLE_STOP_TOAST_MS = 5000;
export const DEFAULT_IDLE_MINUTES = 5;
export const DEFAULT_SCREENSHOT_MINUTES = 10;

export interface ReconcileDecision {
  fresh: boolean;
  inactivityMs: number;
  // The last sign of work, the end of an idle stop.
  lastActivityAt: string;
  downtimeMs: number;
  sinceScreenshotMs: number | null;
  autoStop: boolean;
  screenshot: boolean;
}

const parse = (value: string | undefined | null): number | null => {
  if (typeof value !== 'string' || value === '') return null;
  const ms = Date.parse(value);
  return Number.isNaN(ms) ? null : ms;
};

export function decideReconcile(state: TimerState, nowMs: number, idleMinutes: number, intervalMinutes: number): ReconcileDecision {
  const activity = parse(state.lastActivityAt);
  const closed = parse(state.closedAt);
  const saved = parse(state.savedAt) ?? nowMs;
  const shot = parse(state.lastScreenshotAt);
  const last = activity ?? closed ?? saved;
  const inactivityMs = Math.max(0, nowMs - last);
  const sinceScreenshotMs = shot === null ? null : Math.max(0, nowMs - shot);
  const intervalMs = intervalMinutes * 60000;
  return {
    fresh: nowMs - saved < FRESH_START_MS && activity === null && closed === null,
    inactivityMs,
    lastActivityAt: new Date(last).toISOString(),
    downtimeMs: Math.max(0, nowMs - (closed ?? saved)),
    sinceScreenshotMs,
    autoStop: inactivityMs >= idleMinutes * 60000,
    screenshot: (sinceScreenshotMs === null && inactivityMs >= intervalMs) || (sinceScreenshotMs !== null && sinceScreenshotMs >= intervalMs),
  };
}

export interface ResumeReconciler {
  // A new screen, or a start-up that found a timer to restore: the next active timer is checked.
  reset(recorded: TimerState | null): void;
  // State changed: runs when its time has come.
  evaluate(): void;
}

export function createResumeReconciler(
  core: ControllerCore,
  hooks: { stop(options: StopOptions): Promise<StopResult>; ready(): boolean },
): ResumeReconciler {
  const { deps, services } = core;
  let done = false;
  let recorded: TimerState | null = null;

  function preferences() {
    const port = deps.preferences;
    if (!port) return { known: true, idle: DEFAULT_IDLE_MINUTES, interval: DEFAULT_SCREENSHOT_MINUTES, shots: true, webcam: true };
    const prefs = port.getEffectivePrefs();
    if (!prefs) return null;
    return {
      known: true,
      idle: prefs.idle?.timeoutMinutes ?? DEFAULT_IDLE_MINUTES,
      interval: prefs.screenshot?.intervalMinutes ?? DEFAULT_SCREENSHOT_MINUTES,
      shots: prefs.screenshot?.enabled !== false,
      webcam: prefs.camCapture?.enabled !== false,
    };
  }

  async function run(prefs: NonNullable<ReturnType<typeof preferences>>): Promise<void> {
    log.info('[Resume] Starting reconciliation process...');
    // The record as the start-up found it: the restore and the first activity reading rewrite
    // the stored one, which would hide how long the timer was left alone.
    let state = recorded;
    recorded = null;
    if (!state) {
      try {
        state = await deps.timerStateStore.load();
      } catch (error) {
        log.warn('[Resume] Could not read the persisted state:', errorMessage(error));
        state = null;
      }
    }
    if (!state) {
      log.info('[Resume] No persisted state, skipping reconciliation');
      return;
    }
    log.info('[Resume] Persisted state loaded:', {
      lastActivityAt: state.lastActivityAt ?? null,
      closedAt: state.closedAt ?? null,
      lastScreenshotAt: state.lastScreenshotAt ?? null,
      savedAt: state.savedAt,
    });
    const d = decideReconcile(state, core.scheduler.now(), prefs.idle, prefs.interval);
    if (d.fresh) {
      log.info('[Resume] Fresh start detected (recent save, no activity tracking), skipping reconciliation');
      return;
    }
    const minutes = (ms: number) => Math.round(ms / 60000);
    log.info('[IdleReconcile] ========================================');
    log.info(
      `[IdleReconcile] inactivity=${minutes(d.inactivityMs)} min (since ${d.lastActivityAt}), downtime=${minutes(d.downtimeMs)} min, ` +
        `sinceScreenshot=${d.sinceScreenshotMs === null ? 'none' : `${minutes(d.sinceScreenshotMs)} min`}, idleTimeout=${prefs.idle} min, ` +
        `screenshotInterval=${prefs.interval} min, shouldAutoStop=${String(d.autoStop)}, shouldScreenshot=${String(d.screenshot)}`,
    );
    log.info('[IdleReconcile] ========================================');

    if (d.autoStop) {
      const m = minutes(d.inactivityMs);
      log.info(`[IdleReconcile] INACTIVITY (${m} min) >= threshold (${prefs.idle} min) - AUTO-STOPPING timer`);
      core.toast('warning', `Timer stopped: idle for ${m}+ minutes`, IDLE_STOP_TOAST_MS);
      try {
        services.screenshot?.stop();
        services.camCapture?.stop();
        if (core.getState().runningEntry) log.info('[IdleReconcile] Stopping usage tracking before recovery stop');
        services.usage?.stop();
      } catch (error) {
        log.warn('[IdleReconcile] Capture or usage stop failed:', errorMessage(error));
      }
      try {
        const result = await hooks.stop({ reason: 'recovery', endedAt: d.lastActivityAt });
        if (!result.stopped) log.info(`[IdleReconcile] Nothing stopped (${String(result.reason)})`);
      } catch (error) {
        log.error('[IdleReconcile] Failed to stop timer:', errorMessage(error));
      }
      log.info('[IdleReconcile] Timer stopped - skipping screenshot reconciliation');
      return;
    }
    log.info('[IdleReconcile] Inactivity within threshold - timer continues');
    if (d.screenshot && core.getState().runningEntry && prefs.shots) {
      log.info('[ScreenshotReconcile] Screenshot overdue - triggering immediate capture');
      core.later(() => {
        if (!core.getState().runningEntry) return;
        Promise.resolve(services.screenshot?.captureAndProcess?.()).catch((error: unknown) =>
          log.warn('[ScreenshotReconcile] Capture failed:', errorMessage(error)),
        );
        if (prefs.webcam) Promise.resolve(services.camCapture?.captureAndProcess()).catch(() => undefined);
      }, OVERDUE_CAPTURE_DELAY_MS);
    }
  }

  return {
    reset(record) {
      done = false;
      recorded = record;
    },
    evaluate() {
      if (done || !hooks.ready()) return;
      const s = core.getState();
      if (!hasRunningTimer(s) || s.stopLock) return;
      const prefs = preferences();
      if (!prefs) return;
      // Set before anything is stopped: the stop itself changes the state that calls here.
      done = true;
      void run(prefs).catch((error: unknown) => log.error('[Resume] Reconciliation failed:', errorMessage(error)));
    },
  };
}

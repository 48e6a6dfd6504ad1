import { invoke } from '../foundation/bridge';
import { createLogger } from '../foundation/logger';
import { errorMessage, systemScheduler, type Scheduler, type TimerHandle } from '../foundation/timers';
import type { PreferenceChannel } from '../preferences/serviceTargets';
import type { IdleServiceSettings } from '../preferences/types';
import { IDLE_SETTINGS_DEFAULTS, type IdleSettings } from './idleSettingsStore';

const logger = createLogger('Idle');

export const IDLE_POLL_MS = 5000;
export const RETURN_THRESHOLD_MS = 3000;
export const SLEEP_GAP_MS = 30000;
export const ALLOWED_THRESHOLD_MINUTES: readonly number[] = [1, 3, 5, 10, 15];
const FALLBACK_THRESHOLD_MINUTES = 5;

export type IdleReason = 'idle' | 'lock' | 'suspend';

export type IdleEvent =
  | { type: 'idle_tick'; currentIdleMs: number }
  | { type: 'idle_started'; timestamp: number; reason: IdleReason }
  | { type: 'system_suspend_detected'; gapMs: number; timestamp: number }
  | { type: 'activity_resumed'; idleDurationMs: number }
  | { type: 'idle_ended'; idleDurationMs: number; timestamp: number };

export type IdleListener = (event: IdleEvent) => void;

export interface IdleState {
  isIdle: boolean;
  idleStartTime: number | null;
  idleDurationMs: number;
  lastActivityTime: number;
}

// The native answers the service needs; the defaults go through the bridge.
export interface IdleNative {
  getIdleMs(): Promise<number>;
  isWorkstationLocked(): Promise<boolean>;
  // Both in one answer, where the native side can: each call wakes both processes.
  readIdleState?(): Promise<{ idleMs: number; locked: boolean }>;
}

export const bridgeIdleNative: IdleNative = {
  getIdleMs: () => invoke('get_idle_ms'),
  isWorkstationLocked: () => invoke('is_workstation_locked'),
  readIdleState: () => invoke('activity:idle_state').then((s) => ({ idleMs: s.idle_ms, locked: s.locked })),
};

export interface IdleService {
  subscribe(listener: IdleListener): () => void;
  updateSettings(changes: Partial<IdleSettings>): void;
  getSettings(): IdleSettings;
  getState(): IdleState;
  start(): void;
  stop(): void;
  isActive(): boolean;
  isUserIdle(): boolean;
  getIdleDurationMs(): number;
  getCurrentOsIdleMs(): number;
  getRealLastActivityTime(): number;
  fetchCurrentIdleMs(): Promise<number>;
  // One poll now (the timer calls it every poll period).
  poll(): Promise<void>;
  // The system announced a sleep at `atMs` (logind's PrepareForSleep), and woke from it.
  // Where no such notice comes, the gap between two polls is the only sign of a sleep.
  systemSleeping(atMs: number): void;
  systemResumed(): void;
}

// Any threshold outside the offered choices falls back to 5 minutes.
export function normaliseThresholdMinutes(value: unknown): number {
  const minutes = Number(value);
  if (ALLOWED_THRESHOLD_MINUTES.includes(minutes)) return minutes;
  logger.warn(`Invalid idle threshold ${String(value)}, using ${FALLBACK_THRESHOLD_MINUTES} minutes`);
  return FALLBACK_THRESHOLD_MINUTES;
}

// `preferences` carries the effective idle settings for as long as the page lives.
export function createIdleService(
  preferences: PreferenceChannel<IdleServiceSettings>,
  native: IdleNative = bridgeIdleNative,
  scheduler: Scheduler = systemScheduler,
): IdleService {
  const listeners: IdleListener[] = [];
  let settings: IdleSettings = { ...IDLE_SETTINGS_DEFAULTS };
  let running = false;
  let timer: TimerHandle | null = null;
  let pollCount = 0;
  let previousPollAt: number | null = null;
  let lastOsIdleMs = 0;
  // The moment of a signalled sleep, until its wake (or the gap after it) has been handled.
  let sleptAt: number | null = null;
  let state: IdleState = freshState(scheduler.now());

  function freshState(now: number): IdleState {
    return { isIdle: false, idleStartTime: null, idleDurationMs: 0, lastActivityTime: now };
  }

  function send(event: IdleEvent): void {
    if (event.type === 'idle_tick') logger.debug(`Emitting event: ${event.type}`);
    else logger.info(`Emitting event: ${event.type}`);
    for (const listener of [...listeners]) {
      try {
        listener(event);
      } catch (error) {
        logger.error('Event handler error:', error);
      }
    }
  }

  function becomeIdle(reason: IdleReason): void {
    const now = scheduler.now();
    logger.info(`User became idle (reason: ${reason})`);
    state = { ...state, isIdle: true, idleStartTime: now, idleDurationMs: 0 };
    send({ type: 'idle_started', timestamp: now, reason });
  }

  function back(): void {
    const now = scheduler.now();
    const duration = now - (state.idleStartTime ?? now);
    logger.info(`User returned after ${Math.round(duration / 1000)}s`);
    state = freshState(now);
    send({ type: 'activity_resumed', idleDurationMs: duration });
    send({ type: 'idle_ended', idleDurationMs: duration, timestamp: now });
  }

  // One idle period for one sleep: the caller has checked that the user is not idle yet.
  function suspended(gap: number, now: number): void {
    sleptAt = null;
    logger.info(`System suspend detected - gap of ${Math.round(gap / 1000)}s`);
    send({ type: 'system_suspend_detected', gapMs: gap, timestamp: now });
    becomeIdle('suspend');
    previousPollAt = now;
  }

  // A signalled sleep belongs to this gap when it came after the poll before the gap's start
  // (a poll may still run between the notice and the sleep itself); an older one lost its wake.
  function signalledSleepSince(previous: number): number | null {
    return sleptAt !== null && sleptAt >= previous - IDLE_POLL_MS ? sleptAt : null;
  }

  async function poll(): Promise<void> {
    if (!running) {
      logger.debug('Poll skipped - service not running');
      return;
    }
    pollCount += 1;
    const now = scheduler.now();
    if (previousPollAt !== null && now - previousPollAt > SLEEP_GAP_MS && !state.isIdle) {
      suspended(now - (signalledSleepSince(previousPollAt) ?? previousPollAt), now);
      return;
    }
    previousPollAt = now;
    try {
      const both = native.readIdleState ? await native.readIdleState() : null;
      const locked = both ? both.locked : await native.isWorkstationLocked();
      if (!running) return;
      if (locked && !state.isIdle) {
        logger.info('Workstation locked - triggering immediate idle');
        becomeIdle('lock');
        return;
      }
      const idleMs = both ? both.idleMs : await native.getIdleMs();
      if (!running) return;
      lastOsIdleMs = idleMs;
      const thresholdMs = settings.thresholdMinutes * 60000;
      if (pollCount % 5 === 0 || state.isIdle) {
        logger.debug(`Poll #${pollCount}: osIdle=${idleMs}ms threshold=${thresholdMs}ms idle=${String(state.isIdle)} locked=${String(locked)}`);
      }
      send({ type: 'idle_tick', currentIdleMs: idleMs });
      if (state.isIdle) {
        if (idleMs < RETURN_THRESHOLD_MS && !locked) back();
        else state = { ...state, idleDurationMs: scheduler.now() - (state.idleStartTime ?? scheduler.now()) };
      } else if (idleMs >= thresholdMs) {
        becomeIdle('idle');
      } else {
        state = { ...state, lastActivityTime: scheduler.now() };
      }
    } catch (error) {
      logger.warn('Poll error:', errorMessage(error));
    }
  }

  const service: IdleService = {
    subscribe(listener) {
      listeners.push(listener);
      return () => {
        const at = listeners.indexOf(listener);
        if (at >= 0) listeners.splice(at, 1);
      };
    },
    updateSettings(changes) {
      const before = settings;
      const next: IdleSettings = { ...settings };
      if (changes.enabled !== undefined) next.enabled = Boolean(changes.enabled);
      if (changes.thresholdMinutes !== undefined) next.thresholdMinutes = normaliseThresholdMinutes(changes.thresholdMinutes);
      if (changes.behavior !== undefined) next.behavior = changes.behavior;
      settings = next;
      logger.info(
        `Settings updated: enabled ${String(before.enabled)} → ${String(next.enabled)}, ` +
          `threshold ${before.thresholdMinutes} → ${next.thresholdMinutes} min, behavior ${before.behavior} → ${next.behavior}`,
      );
    },
    getSettings: () => ({ ...settings }),
    getState: () => ({ ...state }),
    start() {
      if (!settings.enabled) {
        logger.info('Detection disabled in settings');
        return;
      }
      if (running) {
        logger.debug('Already running');
        return;
      }
      logger.info(`Starting detection (threshold: ${settings.thresholdMinutes} min)`);
      running = true;
      sleptAt = null;
      state = freshState(scheduler.now());
      pollCount = 0;
      previousPollAt = scheduler.now();
      timer = scheduler.setInterval(poll, IDLE_POLL_MS);
      void poll();
    },
    stop() {
      if (timer !== null) scheduler.clearInterval(timer);
      timer = null;
      if (running) logger.info(`Stopped detection (wasIdle=${String(state.isIdle)}, pollCount=${pollCount})`);
      running = false;
      sleptAt = null;
      state = freshState(scheduler.now());
    },
    isActive: () => running,
    isUserIdle: () => state.isIdle,
    getIdleDurationMs: () => (state.isIdle && state.idleStartTime !== null ? scheduler.now() - state.idleStartTime : 0),
    getCurrentOsIdleMs: () => lastOsIdleMs,
    getRealLastActivityTime: () => scheduler.now() - lastOsIdleMs,
    async fetchCurrentIdleMs() {
      try {
        lastOsIdleMs = await native.getIdleMs();
      } catch (error) {
        logger.warn('Failed to fetch OS idle time:', errorMessage(error));
      }
      return lastOsIdleMs;
    },
    poll,
    systemSleeping(atMs) {
      const now = scheduler.now();
      // A moment from the future would make a negative gap.
      sleptAt = Number.isFinite(atMs) ? Math.min(atMs, now) : now;
      logger.info(`System going to sleep at ${new Date(sleptAt).toISOString()}`);
    },
    systemResumed() {
      const at = sleptAt;
      const now = scheduler.now();
      if (at === null) {
        logger.info('System resumed; no signalled sleep left to handle');
        return;
      }
      if (!running || state.isIdle) {
        // Nothing to pause, or the pause of this period has been sent already.
        logger.info(`System resumed after ${Math.round((now - at) / 1000)}s (running=${String(running)}, idle=${String(state.isIdle)})`);
        sleptAt = null;
        return;
      }
      // A sleep shorter than the poll gap rule is still a sleep; its gap starts at its notice.
      suspended(now - at, now);
    },
  };
  preferences.subscribe((prefs) => service.updateSettings(prefs));
  return service;
}

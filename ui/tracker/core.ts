import { createLogger } from '../foundation/logger';
import { isoNow, systemScheduler, type Scheduler, type TimerHandle } from '../foundation/timers';
import type { EntryTraceRecord } from '../entries/entryTrace';
import type { TrackingControllerDeps } from './controllerTypes';
import { initialTrackingState } from './state';
import type { TrackerServices, TrackerToast, TrackerToastType, TrackerViewPort, TrackingState } from './types';

// What every part of the controller shares: the state with its listeners, the injected
// clock and timers, the view lent by the screen, toasts and the entry trace.

export const DEFAULT_TOAST_MS = 3000;
// Warnings stay long enough to read; errors longer.
export const WARNING_TOAST_MS = 5000;
export const ERROR_TOAST_MS = 6000;

const log = createLogger('');

function defaultToastMs(type: TrackerToastType): number {
  if (type === 'warning') return WARNING_TOAST_MS;
  if (type === 'error') return ERROR_TOAST_MS;
  return DEFAULT_TOAST_MS;
}

function localTimezone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch {
    return 'UTC';
  }
}

export interface ControllerCore {
  deps: TrackingControllerDeps;
  scheduler: Scheduler;
  services: TrackerServices;
  getState(): TrackingState;
  // Sets the fields and tells the listeners; the follow-up hook runs after, never inside another run of itself.
  update(patch: Partial<TrackingState>): void;
  subscribe(listener: () => void): () => void;
  setAfterUpdate(hook: (() => void) | null): void;
  later(callback: () => void, ms: number): TimerHandle;
  cancel(handle: TimerHandle | null): void;
  clearTimeouts(): void;
  toast(type: TrackerToastType, text: string, durationMs?: number): void;
  now(): string;
  timezone(): string;
  view(): TrackerViewPort;
  setView(port: TrackerViewPort): void;
  trace(record: EntryTraceRecord): void;
}

export function createControllerCore(deps: TrackingControllerDeps): ControllerCore {
  const scheduler = deps.scheduler ?? systemScheduler;
  const services: TrackerServices = deps.services ?? {};
  let state = initialTrackingState(deps.network.getState().isOnline);
  const listeners = new Set<() => void>();
  const timeouts = new Set<TimerHandle>();
  let view: TrackerViewPort = {};
  let afterUpdate: (() => void) | null = null;
  let following = false;
  let followAgain = false;

  // An update made by the hook itself is followed once the hook returns.
  function follow(): void {
    if (!afterUpdate) return;
    followAgain = true;
    if (following) return;
    following = true;
    try {
      while (followAgain && afterUpdate) {
        followAgain = false;
        afterUpdate();
      }
    } finally {
      following = false;
    }
  }

  const core: ControllerCore = {
    deps,
    scheduler,
    services,
    getState: () => state,
    update(patch) {
      state = { ...state, ...patch };
      for (const listener of [...listeners]) {
        try {
          listener();
        } catch (error) {
          log.error('[Tracker] listener failed:', error);
        }
      }
      follow();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    setAfterUpdate(hook) {
      afterUpdate = hook;
      if (hook) follow();
    },
    later(callback, ms) {
      const handle = scheduler.setTimeout(() => {
        timeouts.delete(handle);
        callback();
      }, ms);
      timeouts.add(handle);
      return handle;
    },
    cancel(handle) {
      if (handle === null) return;
      scheduler.clearTimeout(handle);
      timeouts.delete(handle);
    },
    clearTimeouts() {
      for (const handle of [...timeouts]) scheduler.clearTimeout(handle);
      timeouts.clear();
    },
    toast(type, text, durationMs = defaultToastMs(type)) {
      const record: TrackerToast = { type, text, durationMs };
      const sink = deps.toasts ?? (view.showToast ? { show: (t: TrackerToast) => view.showToast?.(t) } : null);
      if (!sink) {
        log.info(`[Toast] (${type}) ${text}`);
        return;
      }
      try {
        sink.show(record);
      } catch (error) {
        log.error('[Toast] failed to show:', error);
      }
    },
    now: () => isoNow(scheduler),
    timezone: () => view.getUser?.()?.timezone || (deps.timezone ?? localTimezone)(),
    view: () => view,
    setView(port) {
      view = port;
    },
    trace(record) {
      if (deps.entryTrace) deps.entryTrace(record);
      else log.debug(`[EntryTrace][${record.phase}] client_uid=${String(record.client_uid)} server_id=${String(record.server_id)}`);
    },
  };
  return core;
}

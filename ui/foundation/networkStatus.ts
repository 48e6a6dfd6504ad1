import { useEffect, useState, useSyncExternalStore } from 'react';
import { checkBackendReachable, type ReachabilityResult } from './reachability';
import { systemScheduler, type Scheduler, type TimerHandle } from './timers';
import { log } from './logger';

export type ConnectionStatus = 'checking' | 'online' | 'offline';

export interface NetworkStatusState {
  isOnline: boolean;
  connectionStatus: ConnectionStatus;
  lastCheckedAt: Date | null;
}

export const NETWORK_CHECK_INTERVAL_MS = 12000;

export interface NetworkMonitorOptions {
  check?: () => Promise<ReachabilityResult>;
  scheduler?: Scheduler;
  intervalMs?: number;
  // Where the online, offline, focus and visibility events come from.
  windowTarget?: EventTarget | null;
  documentTarget?: (EventTarget & { visibilityState?: DocumentVisibilityState }) | null;
  initialOnline?: boolean;
}

// Plain function members: they are handed around unbound (to React, to buttons).
export interface NetworkMonitor {
  getState: () => NetworkStatusState;
  subscribe: (listener: () => void) => () => void;
  checkNow: () => Promise<void>;
  start: () => void;
  stop: () => void;
}

// Keeps the online flag current. The browser's own online/offline reports only
// trigger a probe; the probe decides.
export function createNetworkMonitor(options: NetworkMonitorOptions = {}): NetworkMonitor {
  const check = options.check ?? (() => checkBackendReachable(1));
  const scheduler = options.scheduler ?? systemScheduler;
  const intervalMs = options.intervalMs ?? NETWORK_CHECK_INTERVAL_MS;
  const win = options.windowTarget !== undefined ? options.windowTarget : typeof window !== 'undefined' ? window : null;
  const doc =
    options.documentTarget !== undefined ? options.documentTarget : typeof document !== 'undefined' ? document : null;
  const initialOnline =
    options.initialOnline ?? (typeof navigator !== 'undefined' && typeof navigator.onLine === 'boolean' ? navigator.onLine : true);

  let state: NetworkStatusState = { isOnline: initialOnline, connectionStatus: 'checking', lastCheckedAt: null };
  let lastProbe: boolean | null = null;
  let inFlight: Promise<void> | null = null;
  let running = false;
  let interval: TimerHandle | null = null;
  const listeners = new Set<() => void>();

  function publish(next: NetworkStatusState): void {
    state = next;
    for (const listener of [...listeners]) listener();
  }

  function finish(online: boolean, failed: boolean): void {
    if (!running) return;
    if (failed) {
      if (lastProbe === true) log.info('[Network] TRANSITION: online -> offline (check failed)');
    } else if (lastProbe !== null && lastProbe !== online) {
      log.info(`[Network] TRANSITION: ${lastProbe ? 'online' : 'offline'} -> ${online ? 'online' : 'offline'}`);
    }
    lastProbe = online;
    publish({
      isOnline: online,
      connectionStatus: online ? 'online' : 'offline',
      lastCheckedAt: new Date(scheduler.now()),
    });
  }

  function runCheck(): Promise<void> {
    if (inFlight) return inFlight;
    inFlight = (async () => {
      try {
        const result = await check();
        finish(result.reachable, false);
      } catch {
        finish(false, true);
      } finally {
        inFlight = null;
      }
    })();
    return inFlight;
  }

  const onOnline = () => {
    log.info("[Network] browser 'online' event fired, checking backend reachability...");
    void runCheck();
  };
  const onOffline = () => {
    log.info("[Network] browser 'offline' event fired, verifying backend reachability...");
    void runCheck();
  };
  const onActive = () => {
    log.info('[Network] Window became active; checking backend reachability...');
    void runCheck();
  };
  const onVisibility = () => {
    if (doc?.visibilityState === 'visible') onActive();
  };

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    checkNow: runCheck,
    start() {
      if (running) return;
      running = true;
      log.info('[Network] hook initialized, checking backend reachability...');
      win?.addEventListener('online', onOnline);
      win?.addEventListener('offline', onOffline);
      win?.addEventListener('focus', onActive);
      doc?.addEventListener('visibilitychange', onVisibility);
      interval = scheduler.setInterval(runCheck, intervalMs);
      void runCheck();
    },
    stop() {
      if (!running) return;
      running = false;
      win?.removeEventListener('online', onOnline);
      win?.removeEventListener('offline', onOffline);
      win?.removeEventListener('focus', onActive);
      doc?.removeEventListener('visibilitychange', onVisibility);
      if (interval !== null) scheduler.clearInterval(interval);
      interval = null;
    },
  };
}

export interface NetworkStatus extends NetworkStatusState {
  checkNow: () => Promise<void>;
}

// One monitor per mounted component, started on mount and stopped on unmount.
export function useNetworkStatus(options?: NetworkMonitorOptions): NetworkStatus {
  const [monitor] = useState(() => createNetworkMonitor(options));
  useEffect(() => {
    monitor.start();
    return () => monitor.stop();
  }, [monitor]);
  const state = useSyncExternalStore(monitor.subscribe, monitor.getState);
  return { ...state, checkNow: monitor.checkNow };
}

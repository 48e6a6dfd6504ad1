import { useEffect, useState, useSyncExternalStore } from 'react';
import { systemScheduler, type Scheduler, type TimerHandle } from '../../foundation/timers';

// App toasts: one at a time, 3000 ms unless the caller gives its own time.

export type AppToastType = 'error' | 'success' | 'info' | 'warning';

export interface AppToast {
  type: AppToastType;
  text: string;
  // How long it shows; the last FADE_MS of it fade out.
  durationMs?: number;
}

export interface ShownToast extends AppToast {
  // The closing fade runs.
  hiding: boolean;
}

export const APP_TOAST_MS = 3000;
export const FADE_MS = 300;

export interface ToastQueue {
  getToast: () => ShownToast | null;
  subscribe: (listener: () => void) => () => void;
  show: (toast: AppToast, durationMs?: number) => void;
  dismiss: () => void;
}

// A new toast replaces the one shown and starts its own time.
export function createToastState(scheduler: Scheduler = systemScheduler): ToastQueue {
  let toast: ShownToast | null = null;
  let fadeTimer: TimerHandle | null = null;
  let endTimer: TimerHandle | null = null;
  const listeners = new Set<() => void>();
  const publish = (next: ShownToast | null) => {
    toast = next;
    for (const listener of [...listeners]) listener();
  };
  const clear = () => {
    if (fadeTimer !== null) scheduler.clearTimeout(fadeTimer);
    if (endTimer !== null) scheduler.clearTimeout(endTimer);
    fadeTimer = null;
    endTimer = null;
  };
  return {
    getToast: () => toast,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    show(next, durationMs) {
      clear();
      const total = Math.max(0, durationMs ?? next.durationMs ?? APP_TOAST_MS);
      const shown: ShownToast = { ...next, durationMs: total, hiding: false };
      publish(shown);
      fadeTimer = scheduler.setTimeout(() => {
        fadeTimer = null;
        publish({ ...shown, hiding: true });
      }, Math.max(0, total - FADE_MS));
      endTimer = scheduler.setTimeout(() => {
        endTimer = null;
        publish(null);
      }, total);
    },
    dismiss() {
      clear();
      publish(null);
    },
  };
}

export function useAppToast(scheduler?: Scheduler): { toast: ShownToast | null; showToast: (toast: AppToast) => void } {
  const [queue] = useState(() => createToastState(scheduler));
  const toast = useSyncExternalStore(queue.subscribe, queue.getToast);
  useEffect(() => () => queue.dismiss(), [queue]);
  return { toast, showToast: queue.show };
}

import { useEffect, useState, useSyncExternalStore } from 'react';
import { systemScheduler, type Scheduler, type TimerHandle } from '../../foundation/timers';

// App toasts: one at a time, 3000 ms unless a Part says otherwise (Conventions).

export type AppToastType = 'error' | 'success' | 'info';

export interface AppToast {
  type: AppToastType;
  text: string;
}

export const APP_TOAST_MS = 3000;

export interface ToastQueue {
  getToast: () => AppToast | null;
  subscribe: (listener: () => void) => () => void;
  show: (toast: AppToast, durationMs?: number) => void;
  dismiss: () => void;
}

// A new toast replaces the one shown and starts its own time.
export function createToastState(scheduler: Scheduler = systemScheduler): ToastQueue {
  let toast: AppToast | null = null;
  let timer: TimerHandle | null = null;
  const listeners = new Set<() => void>();
  const publish = (next: AppToast | null) => {
    toast = next;
    for (const listener of [...listeners]) listener();
  };
  const clear = () => {
    if (timer !== null) scheduler.clearTimeout(timer);
    timer = null;
  };
  return {
    getToast: () => toast,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    show(next, durationMs = APP_TOAST_MS) {
      clear();
      publish({ ...next });
      timer = scheduler.setTimeout(() => {
        timer = null;
        publish(null);
      }, durationMs);
    },
    dismiss() {
      clear();
      publish(null);
    },
  };
}

export function useAppToast(scheduler?: Scheduler): { toast: AppToast | null; showToast: (toast: AppToast) => void } {
  const [queue] = useState(() => createToastState(scheduler));
  const toast = useSyncExternalStore(queue.subscribe, queue.getToast);
  useEffect(() => () => queue.dismiss(), [queue]);
  return { toast, showToast: queue.show };
}

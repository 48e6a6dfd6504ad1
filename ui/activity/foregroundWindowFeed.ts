import { invoke, listen } from '../foundation/bridge';
import type { ForegroundWindowAnswer } from '../foundation/bridgeTypes';

// The foreground window for usage sampling. Asking across the bridge every second wakes
// both processes each time; while watched, the desktop tells each change instead and a
// sample reads the last answer here. Where changes are not told, every read asks.
export interface ForegroundWindowFeed {
  // What "get_current_window_info" answers now; rejects with its error text.
  read(): Promise<unknown>;
  // Resolves to whether the desktop tells changes: then a read changes only when `onTold` calls.
  watch(): Promise<boolean>;
  unwatch(): void;
  // Called after each change the desktop tells while watched.
  onTold(listener: () => void): () => void;
}

export interface ForegroundWindowNative {
  ask(): Promise<unknown>;
  setWatching(enabled: boolean): Promise<{ watching: boolean; window: ForegroundWindowAnswer } | null>;
  onChange(handler: (answer: ForegroundWindowAnswer) => void): () => void;
}

export const bridgeForegroundWindowNative: ForegroundWindowNative = {
  ask: () => invoke('get_current_window_info'),
  setWatching: (enabled) => invoke('activity:watch_foreground_window', { enabled }),
  onChange: (handler) => listen('foreground-window-changed', handler),
};

export function createForegroundWindowFeed(native: ForegroundWindowNative = bridgeForegroundWindowNative): ForegroundWindowFeed {
  let known: ForegroundWindowAnswer | null = null;
  let unlisten: (() => void) | null = null;
  const listeners = new Set<() => void>();
  // Bumped by every watch and unwatch: a late answer of an earlier one changes nothing.
  let session = 0;

  function stopListening(): void {
    unlisten?.();
    unlisten = null;
    known = null;
  }

  return {
    async watch() {
      const mine = ++session;
      stopListening();
      let told = false;
      unlisten = native.onChange((answer) => {
        if (mine !== session) return;
        known = answer;
        told = true;
        for (const listener of [...listeners]) listener();
      });
      try {
        const started = await native.setWatching(true);
        if (mine !== session) return false;
        if (!started?.watching) {
          stopListening();
          return false;
        }
        // A change told while this answer was on its way is newer than it.
        if (!told) known = started.window;
        return true;
      } catch {
        // Every read asks instead.
        if (mine === session) stopListening();
        return false;
      }
    },

    unwatch() {
      if (unlisten === null) return;
      session += 1;
      stopListening();
      native.setWatching(false).catch(() => undefined);
    },

    onTold(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },

    read() {
      if (known === null) return native.ask();
      return 'error' in known ? Promise.reject(new Error(known.error)) : Promise.resolve({ ...known });
    },
  };
}

// A last-known value with change listeners, so views can follow a persisted record
// (useSyncExternalStore) without reading the store file on every render.
import { log } from './logger';

export interface Observable<T> {
  getState: () => T;
  subscribe: (listener: () => void) => () => void;
}

export interface Publisher<T> extends Observable<T> {
  publish(next: T): void;
}

export function createPublisher<T>(initial: T): Publisher<T> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    publish(next) {
      state = next;
      for (const listener of [...listeners]) {
        try {
          listener();
        } catch (error) {
          log.error('[Store] listener failed:', error);
        }
      }
    },
  };
}

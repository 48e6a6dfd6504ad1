import { createLogger } from '../foundation/logger';
import type { CamCaptureServiceSettings, IdleServiceSettings, ScreenshotServiceSettings } from './types';

// How the screenshot, webcam and idle services hear the preferences in force: the page's
// composition root makes one feed, the preference layer pushes into it, and each service takes
// its own channel when it is built (a service without one does not compile). A subscriber
// that joins late receives the last settings pushed.

export interface PreferenceTargets {
  screenshot: ScreenshotServiceSettings;
  camCapture: CamCaptureServiceSettings;
  idle: IdleServiceSettings;
}

export type PreferenceTargetName = keyof PreferenceTargets;

export interface PreferenceChannel<T> {
  subscribe(listener: (settings: T) => void): () => void;
}

export interface ServicePreferenceFeed {
  readonly screenshot: PreferenceChannel<ScreenshotServiceSettings>;
  readonly camCapture: PreferenceChannel<CamCaptureServiceSettings>;
  readonly idle: PreferenceChannel<IdleServiceSettings>;
  push<K extends PreferenceTargetName>(name: K, settings: PreferenceTargets[K]): void;
  last<K extends PreferenceTargetName>(name: K): PreferenceTargets[K] | null;
}

const logger = createLogger('PreferenceStore');

function createChannel<T extends object>(name: string) {
  const listeners = new Set<(settings: T) => void>();
  let last: T | null = null;
  const deliver = (listener: (settings: T) => void, settings: T) => {
    try {
      listener({ ...settings });
    } catch (error) {
      logger.warn(`Failed to update ${name} settings:`, error);
    }
  };
  return {
    subscribe(listener: (settings: T) => void): () => void {
      listeners.add(listener);
      if (last) deliver(listener, last);
      return () => {
        listeners.delete(listener);
      };
    },
    push(settings: T): void {
      last = { ...settings };
      for (const listener of [...listeners]) deliver(listener, settings);
    },
    last: (): T | null => (last ? { ...last } : null),
  };
}

export function createServicePreferenceFeed(): ServicePreferenceFeed {
  const channels = {
    screenshot: createChannel<ScreenshotServiceSettings>('screenshot'),
    camCapture: createChannel<CamCaptureServiceSettings>('camCapture'),
    idle: createChannel<IdleServiceSettings>('idle'),
  };
  return {
    screenshot: { subscribe: (listener) => channels.screenshot.subscribe(listener) },
    camCapture: { subscribe: (listener) => channels.camCapture.subscribe(listener) },
    idle: { subscribe: (listener) => channels.idle.subscribe(listener) },
    push(name, settings) {
      (channels[name] as { push(s: typeof settings): void }).push(settings);
    },
    last(name) {
      return channels[name].last() as PreferenceTargets[typeof name] | null;
    },
  };
}

// A channel that never speaks, for a service built alone (tests, tools).
export function silentChannel<T>(): PreferenceChannel<T> {
  return { subscribe: () => () => undefined };
}

import { createLogger } from '../foundation/logger';
import type { CamCaptureServiceSettings, IdleServiceSettings, ScreenshotServiceSettings } from './types';

// How the screenshot, webcam and idle services hear the preferences in force: the page's
// composition root makes one feed, the preference layer pushes into it, and each service takes
// its own channel when it is built (a service without one does not compile). A subscriber
// that joins late receives the last settings pushed. A push equal to the last one is dropped:
// the preference layer pushes on every store update (every reload, save and sign-in), and each
// delivery re-renders the views and re-applies (and logs) the service's settings for nothing.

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

function sameSettings(a: object, b: object): boolean {
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left);
  return keys.length === Object.keys(right).length && keys.every((key) => key in right && Object.is(left[key], right[key]));
}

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
      if (last && sameSettings(last, settings)) return;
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

import { createLogger } from '../foundation/logger';
import type { CamCaptureServiceSettings, IdleServiceSettings, ScreenshotServiceSettings } from './types';

// Where the screenshot, webcam and idle services join the preference layer: each registers
// the function that takes its settings (its `updateSettings`). Until one registers, its
// settings go nowhere; a late joiner receives the last settings pushed.

export interface PreferenceTargets {
  screenshot: ScreenshotServiceSettings;
  camCapture: CamCaptureServiceSettings;
  idle: IdleServiceSettings;
}

export type PreferenceTargetName = keyof PreferenceTargets;
export type PreferenceTarget<K extends PreferenceTargetName> = (settings: PreferenceTargets[K]) => void;

const logger = createLogger('PreferenceStore');
const targets: { [K in PreferenceTargetName]?: PreferenceTarget<K> } = {};
const lastPushed: { [K in PreferenceTargetName]?: PreferenceTargets[K] } = {};

function deliver<K extends PreferenceTargetName>(name: K, target: PreferenceTarget<K>, settings: PreferenceTargets[K]): void {
  try {
    target({ ...settings });
  } catch (error) {
    logger.warn(`Failed to update ${name} settings:`, error);
  }
}

// Returns the function that leaves again (only while this target is still the registered one).
export function registerPreferenceTarget<K extends PreferenceTargetName>(name: K, target: PreferenceTarget<K>): () => void {
  (targets as Record<K, PreferenceTarget<K>>)[name] = target;
  const last = lastPushed[name];
  if (last) deliver(name, target, last);
  return () => {
    if (targets[name] === target) delete targets[name];
  };
}

export function pushPreferenceTarget<K extends PreferenceTargetName>(name: K, settings: PreferenceTargets[K]): void {
  (lastPushed as Record<K, PreferenceTargets[K]>)[name] = { ...settings };
  const target = targets[name];
  if (target) deliver(name, target, settings);
}

export function lastPushedSettings<K extends PreferenceTargetName>(name: K): PreferenceTargets[K] | null {
  const last = lastPushed[name];
  return last ? { ...last } : null;
}

export function resetPreferenceTargets(): void {
  for (const name of Object.keys(targets) as PreferenceTargetName[]) delete targets[name];
  for (const name of Object.keys(lastPushed) as PreferenceTargetName[]) delete lastPushed[name];
}

import {
  defaultEffectivePreferences,
  unlockedLockState,
  type EffectivePreferences,
  type LocalSettings,
  type PreferenceLockState,
  type ProjectPreferencesAnswer,
  type ServerPreferenceValues,
} from './types';

// How a server answer, the user's local settings and the saved per-project adjustments
// combine into one effective record. Pure functions: the store decides when they apply.

type Group = 'screenshot' | 'camCapture' | 'idle';
type Value = boolean | number;

export interface SettingSpec {
  lock: keyof PreferenceLockState;
  server: keyof ServerPreferenceValues;
  group: Group;
  field: string;
  // The field of the user's local settings record of the same group.
  localField: string;
  fallback: Value;
}

export const SETTINGS: readonly SettingSpec[] = [
  { lock: 'screenshotEnabled', server: 'screenshots_enabled', group: 'screenshot', field: 'enabled', localField: 'enabled', fallback: true },
  { lock: 'screenshotInterval', server: 'screenshot_interval_minutes', group: 'screenshot', field: 'intervalMinutes', localField: 'intervalMinutes', fallback: 5 },
  { lock: 'screenshotBlur', server: 'screenshots_blur_enabled', group: 'screenshot', field: 'blurEnabled', localField: 'blurEnabled', fallback: true },
  { lock: 'showPreview', server: 'show_preview', group: 'screenshot', field: 'showPreview', localField: 'showPreview', fallback: true },
  { lock: 'overlayPreview', server: 'overlay_preview', group: 'screenshot', field: 'overlayPreview', localField: 'useOverlayPreview', fallback: true },
  { lock: 'camCaptureEnabled', server: 'cam_captures_enabled', group: 'camCapture', field: 'enabled', localField: 'enabled', fallback: true },
  { lock: 'camCaptureInterval', server: 'cam_capture_interval_minutes', group: 'camCapture', field: 'intervalMinutes', localField: 'intervalMinutes', fallback: 10 },
  { lock: 'idleEnabled', server: 'idle_detection_enabled', group: 'idle', field: 'enabled', localField: 'enabled', fallback: true },
  { lock: 'idleTimeout', server: 'idle_timeout_minutes', group: 'idle', field: 'timeoutMinutes', localField: 'thresholdMinutes', fallback: 5 },
];

// A value of the wrong kind counts as absent, so a malformed answer cannot put a text
// where a number of minutes belongs.
function usable(value: unknown, fallback: Value): Value | undefined {
  if (typeof fallback === 'boolean') return typeof value === 'boolean' ? value : undefined;
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : undefined;
}

function groupOf(prefs: EffectivePreferences, group: Group): Record<string, unknown> {
  return prefs[group] as unknown as Record<string, unknown>;
}

export function readSetting(prefs: EffectivePreferences, spec: SettingSpec): Value {
  return usable(groupOf(prefs, spec.group)[spec.field], spec.fallback) ?? spec.fallback;
}

function writeSetting(prefs: EffectivePreferences, spec: SettingSpec, value: Value): void {
  groupOf(prefs, spec.group)[spec.field] = value;
}

export function localValue(local: LocalSettings, spec: SettingSpec): Value | undefined {
  const record = local[spec.group] as unknown as Record<string, unknown> | null;
  return record ? usable(record[spec.localField], spec.fallback) : undefined;
}

function serverValue(answer: ProjectPreferencesAnswer, spec: SettingSpec): Value | undefined {
  return usable(answer.effective_prefs?.[spec.server], spec.fallback);
}

export function clonePrefs(prefs: EffectivePreferences): EffectivePreferences {
  return {
    screenshot: { ...prefs.screenshot },
    camCapture: { ...prefs.camCapture },
    idle: { ...prefs.idle },
    clientOwnerId: prefs.clientOwnerId,
  };
}

function setAllLocked(prefs: EffectivePreferences, locked: boolean): void {
  prefs.screenshot.isLocked = locked;
  prefs.camCapture.isLocked = locked;
  prefs.idle.isLocked = locked;
}

export function hasAnyLock(locks: PreferenceLockState): boolean {
  return Object.values(locks).some(Boolean);
}

// The answer carries something of its own for the project.
export function hasServerPreferences(answer: ProjectPreferencesAnswer | null): answer is ProjectPreferencesAnswer {
  if (!answer) return false;
  if (answer.has_enforced_prefs === true) return true;
  const values = answer.effective_prefs;
  return !!values && typeof values === 'object' && Object.values(values).some((v) => v !== null && v !== undefined);
}

export function clientOwnerOf(answer: ProjectPreferencesAnswer | null): number | null {
  const id = answer?.client_owner_id;
  return typeof id === 'number' && Number.isFinite(id) ? id : null;
}

// The user's own settings as an effective record: nothing locked, no client.
export function fromLocalSettings(local: LocalSettings): EffectivePreferences {
  const prefs = defaultEffectivePreferences();
  for (const spec of SETTINGS) writeSetting(prefs, spec, localValue(local, spec) ?? spec.fallback);
  return prefs;
}

export function lockStateOf(answer: ProjectPreferencesAnswer): PreferenceLockState {
  const locks = unlockedLockState();
  const given = answer.lock_state;
  for (const spec of SETTINGS) {
    locks[spec.lock] = given && typeof given === 'object' ? given[spec.lock] === true : answer.is_locked === true;
  }
  return locks;
}

export function mergeEnforced(
  answer: ProjectPreferencesAnswer,
  local: LocalSettings,
): { prefs: EffectivePreferences; locks: PreferenceLockState; anyLock: boolean } {
  const locks = lockStateOf(answer);
  const prefs = defaultEffectivePreferences();
  for (const spec of SETTINGS) {
    const server = serverValue(answer, spec);
    let value: Value;
    if (locks[spec.lock]) value = server ?? (spec.lock === 'overlayPreview' ? false : spec.fallback);
    else value = server ?? localValue(local, spec) ?? spec.fallback;
    writeSetting(prefs, spec, value);
  }
  const anyLock = hasAnyLock(locks);
  setAllLocked(prefs, anyLock);
  prefs.clientOwnerId = clientOwnerOf(answer);
  return { prefs, locks, anyLock };
}

export function mergeNonEnforced(answer: ProjectPreferencesAnswer, local: LocalSettings): EffectivePreferences {
  const prefs = defaultEffectivePreferences();
  for (const spec of SETTINGS) writeSetting(prefs, spec, serverValue(answer, spec) ?? localValue(local, spec) ?? spec.fallback);
  prefs.clientOwnerId = clientOwnerOf(answer);
  return prefs;
}

// Unlocked settings take the saved value; locked ones and the lock flags stay.
export function applyAdjustments(
  current: EffectivePreferences,
  locks: PreferenceLockState,
  saved: EffectivePreferences,
): EffectivePreferences {
  const next = clonePrefs(current);
  const savedWebcam = saved.camCapture as Partial<EffectivePreferences['camCapture']> | undefined;
  for (const spec of SETTINGS) {
    if (locks[spec.lock]) continue;
    let value: Value | undefined;
    if (spec.group === 'camCapture') {
      // A record saved before the webcam group existed means "webcam on, every 10 minutes".
      value = savedWebcam ? usable((savedWebcam as Record<string, unknown>)[spec.field], spec.fallback) : spec.fallback;
    } else {
      const group = saved[spec.group] as unknown as Record<string, unknown> | undefined;
      value = group ? usable(group[spec.field], spec.fallback) : undefined;
    }
    if (value !== undefined) writeSetting(next, spec, value);
  }
  if (next.clientOwnerId === null && typeof saved.clientOwnerId === 'number') next.clientOwnerId = saved.clientOwnerId;
  return next;
}

// Changes named as in the local settings records (`useOverlayPreview`, `thresholdMinutes`).
export interface SettingChanges {
  screenshot?: Record<string, unknown> | null;
  idle?: Record<string, unknown> | null;
  camCapture?: Record<string, unknown> | null;
}

export function applyChanges(current: EffectivePreferences, locks: PreferenceLockState, changes: SettingChanges): EffectivePreferences {
  const next = clonePrefs(current);
  for (const spec of SETTINGS) {
    const group = changes[spec.group];
    if (!group || !(spec.localField in group) || locks[spec.lock]) continue;
    const value = usable(group[spec.localField], spec.fallback);
    if (value !== undefined) writeSetting(next, spec, value);
  }
  return next;
}

// Unlocked settings follow the user's local values.
export function applyLocalToUnlocked(current: EffectivePreferences, locks: PreferenceLockState, local: LocalSettings): EffectivePreferences {
  const next = clonePrefs(current);
  for (const spec of SETTINGS) {
    if (locks[spec.lock]) continue;
    const value = localValue(local, spec);
    if (value !== undefined) writeSetting(next, spec, value);
  }
  return next;
}

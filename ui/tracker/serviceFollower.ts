import { createLogger } from '../foundation/logger';
import type { QueuedTimeEntry } from '../entries/queueStore';
import type { TimeEntry } from '../entries/timeEntriesApi';
import type { ControllerCore } from './core';
import { entryKey, hasRunningTimer } from './state';
import type { EffectivePreferences, LocalCaptureSettings, TrackingState } from './types';

// What should run now for the active entry, compared with what ran after the last update.
// `planFollow` is pure; `createServiceFollower` carries out its answer after each update.

const log = createLogger('');

export interface FollowInputs {
  running: boolean;
  entryKey: string;
  entryRecord: TimeEntry | QueuedTimeEntry | null;
  runningId: number | null;
  runningProjectId: number | null;
  offlineUid: string | null;
  offlineProjectId: number | null;
  isOnline: boolean;
  isSyncing: boolean;
  shouldAutoResume: boolean;
  screenshotOn: boolean;
  camOn: boolean;
  camIntervalMinutes: number | null;
  idleOn: boolean;
}

export type FollowAction =
  | 'runningFlag'
  | 'sound'
  | 'screenshot'
  | 'camCapture'
  | 'usage'
  | 'usageSync'
  | 'idle'
  | 'entryChanged'
  | 'cameOnline'
  | 'onlineChanged'
  | 'syncingChanged';

export function followInputs(
  s: TrackingState,
  effective: EffectivePreferences | null,
  local: LocalCaptureSettings | null,
): FollowInputs {
  return {
    running: hasRunningTimer(s),
    entryKey: entryKey(s),
    entryRecord: s.runningEntry ?? s.offlineEntry,
    runningId: s.runningEntry?.id ?? null,
    runningProjectId: s.runningEntry?.project_id ?? null,
    offlineUid: s.offlineEntry?.client_uid ?? null,
    offlineProjectId: s.offlineEntry?.project_id ?? null,
    isOnline: s.isOnline,
    isSyncing: s.isSyncing,
    shouldAutoResume: s.shouldAutoResume,
    screenshotOn: effective?.screenshot.enabled ?? local?.screenshotEnabled ?? true,
    camOn: effective?.camCapture.enabled ?? true,
    camIntervalMinutes: effective?.camCapture.intervalMinutes ?? null,
    idleOn: effective?.idle.enabled ?? local?.idleEnabled ?? true,
  };
}

const same = (a: FollowInputs, b: FollowInputs, keys: (keyof FollowInputs)[]) => keys.every((k) => a[k] === b[k]);

// `prev` null: the first evaluation after the screen mounted (no sound then).
export function planFollow(prev: FollowInputs | null, next: FollowInputs): FollowAction[] {
  const actions: FollowAction[] = [];
  if (!prev || prev.running !== next.running) {
    actions.push('runningFlag');
    if (prev) actions.push('sound');
  }
  if (!prev || !same(prev, next, ['runningId', 'offlineUid', 'screenshotOn'])) actions.push('screenshot');
  if (!prev || !same(prev, next, ['runningId', 'offlineUid', 'runningProjectId', 'offlineProjectId', 'camOn', 'camIntervalMinutes'])) {
    actions.push('camCapture');
  }
  if (!prev || !same(prev, next, ['runningId', 'offlineUid', 'isOnline'])) {
    actions.push('usage');
    if (next.isOnline) actions.push('usageSync');
  }
  if (!prev || !same(prev, next, ['runningId', 'offlineUid', 'idleOn', 'shouldAutoResume'])) actions.push('idle');
  if (!prev || prev.entryKey !== next.entryKey || prev.entryRecord !== next.entryRecord) actions.push('entryChanged');
  if (prev && prev.isOnline !== next.isOnline) {
    if (next.isOnline) actions.push('cameOnline');
    actions.push('onlineChanged');
  } else if (prev && prev.isSyncing !== next.isSyncing) {
    actions.push('syncingChanged');
  }
  return actions;
}

export interface FollowHooks {
  entryChanged(running: boolean): void;
  cameOnline(): void;
  onlineOrSyncingChanged(): void;
}

export interface ServiceFollower {
  evaluate(): void;
  reset(): void;
}

export function createServiceFollower(core: ControllerCore, hooks: FollowHooks): ServiceFollower {
  const { deps, services } = core;
  let last: FollowInputs | null = null;
  let camRunning = false;

  function guard(label: string, action: () => void): void {
    try {
      action();
    } catch (error) {
      log.warn(`[TimerServices] ${label} failed:`, error);
    }
  }

  function apply(action: FollowAction, s: TrackingState, n: FollowInputs): void {
    switch (action) {
      case 'runningFlag':
        guard('running flag', () => (n.running ? deps.runningFlag.setRunning() : deps.runningFlag.setStopped()));
        return;
      case 'sound':
        guard('timer sound', () => (n.running ? deps.sounds.playStart() : deps.sounds.playStop()));
        return;
      case 'screenshot': {
        const shot = services.screenshot;
        if (!shot) return;
        guard('screenshot service', () => {
          shot.stop();
          if (n.runningId !== null && n.screenshotOn) {
            if (deps.organization.get() === null) log.warn('[TimerServices] Screenshots start without an active organisation');
            shot.start(n.runningId);
          } else if (n.offlineUid !== null && n.screenshotOn) shot.startOffline(n.offlineUid);
        });
        return;
      }
      case 'camCapture': {
        const cam = services.camCapture;
        if (!cam) return;
        guard('webcam service', () => {
          // A new interval takes effect only through a restart.
          if (camRunning) cam.stop();
          camRunning = false;
          if (s.runningEntry && n.camOn) cam.start(s.runningEntry.id, s.runningEntry.project_id);
          else if (s.offlineEntry && n.camOn) cam.startOffline(s.offlineEntry.client_uid, s.offlineEntry.project_id);
          else {
            cam.stop();
            return;
          }
          camRunning = true;
        });
        return;
      }
      case 'usage': {
        const usage = services.usage;
        if (!usage) return;
        guard('usage service', () => {
          if (s.runningEntry) {
            if (!usage.isTrackingWith(s.runningEntry.id, s.runningEntry.client_uid)) usage.start(s.runningEntry.id);
          } else if (s.offlineEntry) {
            if (!usage.isTrackingWith(null, s.offlineEntry.client_uid)) usage.startOffline(s.offlineEntry.client_uid);
          } else usage.stop();
        });
        return;
      }
      case 'usageSync':
        void services.usageSync?.syncPending().catch(() => undefined);
        return;
      case 'idle': {
        const idle = services.idle;
        if (!idle) return;
        guard('idle service', () => {
          if (!n.shouldAutoResume) idle.stop();
          if (n.running && n.idleOn) idle.start();
          else if (!(n.shouldAutoResume && n.idleOn)) idle.stop();
        });
        return;
      }
      case 'entryChanged':
        hooks.entryChanged(n.running);
        return;
      case 'cameOnline':
        hooks.cameOnline();
        return;
      case 'onlineChanged':
      case 'syncingChanged':
        hooks.onlineOrSyncingChanged();
        return;
    }
  }

  return {
    evaluate() {
      const s = core.getState();
      const prefs = deps.preferences;
      const next = followInputs(s, prefs?.getEffectivePrefs() ?? null, prefs?.getLocalSettings() ?? null);
      const actions = planFollow(last, next);
      last = next;
      for (const action of actions) apply(action, s, next);
    },
    reset() {
      last = null;
      camRunning = false;
    },
  };
}

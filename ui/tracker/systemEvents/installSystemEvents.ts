import type { IdleService } from '../../activity/idleService';
import type { UsageService } from '../../activity/usageService';
import { invoke, listen } from '../../foundation/bridge';
import { sendDesktopNotification } from '../../foundation/desktopNotifications';
import { getActiveOrganizationId, setActiveOrganizationId } from '../../foundation/http';
import { createLogger } from '../../foundation/logger';
import { trackingContextStore } from '../../foundation/trackingContextStore';
import { entryTrace } from '../../entries/entryTrace';
import { pendingStopService } from '../../entries/pendingStopService';
import { queueStore } from '../../entries/queueStore';
import { syncManager } from '../../entries/sync/syncEngine';
import { timerStateStore } from '../../entries/timerStateStore';
import type { PreferenceEnforcementStore } from '../../preferences/preferenceEnforcementStore';
import type { ServicePreferenceFeed } from '../../preferences/serviceTargets';
import type { CamCaptureServiceSettings, EffectivePreferences, ScreenshotServiceSettings } from '../../preferences/types';
import type { TrackerToast } from '../types';
import type { CaptureEventSource, PendingTimer, SystemEventsController, SystemEventsDeps } from './ports';
import { createSystemEvents, type SystemEvents } from './systemEvents';

const logger = createLogger('SystemEvents');

// The controller operations the system events are built on; an older controller without
// them gets no automatic pause or resume rather than a half-working one.
export function supportsSystemEvents(controller: object): controller is SystemEventsController {
  const c = controller as Partial<SystemEventsController>;
  return typeof c.stop === 'function' && typeof c.startTimer === 'function' && typeof c.setAutoResume === 'function';
}

function isLinuxHost(): boolean {
  return typeof navigator !== 'undefined' && /Linux/i.test(navigator.userAgent) && !/Android/i.test(navigator.userAgent);
}

// The one fact "the user chose to track without activity counts", shared by the start check
// and the running-timer check; it lasts for the page's life.
export interface LimitedTrackingChoice {
  chosen(): boolean;
  choose(): void;
}

export function createLimitedTrackingChoice(): LimitedTrackingChoice {
  let chosen = false;
  return {
    chosen: () => chosen,
    choose: () => {
      chosen = true;
    },
  };
}

// What the composition root hands the system events: the services they pause, resume and
// re-configure, and where the preferences in force come from.
export interface SystemEventsWiring {
  idle: IdleService;
  usage: Pick<UsageService, 'pause' | 'resume' | 'stop'>;
  screenshot: CaptureEventSource;
  camCapture: CaptureEventSource & { stop(): void };
  preferences: PreferenceEnforcementStore;
  feed: Pick<ServicePreferenceFeed, 'push'>;
  limitedTracking: LimitedTrackingChoice;
  openCameraModal(pending: PendingTimer, reason: string): void;
}

export interface InstallOptions {
  showToast(toast: TrackerToast): void;
  openLinuxPermissionsDialog?(): void;
  overrides?: Partial<SystemEventsDeps>;
}

// Wires the system events to the real stores, services and bridge for one mount of the
// tracker screen; the returned function removes every handler.
export function installSystemEvents(
  controller: SystemEventsController,
  wiring: SystemEventsWiring,
  options: InstallOptions,
): { events: SystemEvents; uninstall: () => void } {
  const { idle, usage, feed, preferences } = wiring;
  let effective: EffectivePreferences | null = null;
  const deps: SystemEventsDeps = {
    controller,
    listen: (event, handler) => listen(event, handler),
    // Re-applied preferences reach the services through the same feed as every other push.
    idle: {
      subscribe: (listener) => idle.subscribe(listener),
      getRealLastActivityTime: () => idle.getRealLastActivityTime(),
      fetchCurrentIdleMs: () => idle.fetchCurrentIdleMs(),
      systemSleeping: (atMs) => idle.systemSleeping(atMs),
      systemResumed: () => idle.systemResumed(),
      updateSettings: (changes) => {
        const now = idle.getSettings();
        feed.push('idle', { enabled: changes.enabled ?? now.enabled, thresholdMinutes: changes.thresholdMinutes ?? now.thresholdMinutes });
      },
    },
    // The settings in force, as the idle service holds them.
    idleSettings: () => idle.getSettings(),
    usage: {
      pause: () => void usage.pause(),
      resume: () => void usage.resume(),
      stop: () => void usage.stop(),
    },
    getAndResetActivity: () => invoke('get_and_reset_activity'),
    pendingStops: pendingStopService,
    queueStore,
    timerStateStore,
    trackingContextStore,
    organization: { get: getActiveOrganizationId, set: (id) => setActiveOrganizationId(id) },
    sync: syncManager,
    toast: (type, text, durationMs = 3000) => options.showToast({ type, text, durationMs }),
    sendDesktopNotification,
    windowFocused: () => typeof document !== 'undefined' && document.hasFocus(),
    isLinux: isLinuxHost(),
    trace: (record) => entryTrace(record),
    screenshot: {
      subscribe: (listener) => wiring.screenshot.subscribe(listener),
      updateSettings: (settings) => feed.push('screenshot', settings as unknown as ScreenshotServiceSettings),
    },
    camCapture: {
      subscribe: (listener) => wiring.camCapture.subscribe(listener),
      stop: () => wiring.camCapture.stop(),
      updateSettings: (settings) => feed.push('camCapture', settings as unknown as CamCaptureServiceSettings),
    },
    permissions: { openCameraModal: (pending, reason) => wiring.openCameraModal(pending, reason) },
    checkLinuxPermissions: (requireCamera) => invoke('check_linux_snap_permissions', { requireCamera }),
    limitedTracking: { acknowledged: () => wiring.limitedTracking.chosen(), acknowledge: () => wiring.limitedTracking.choose() },
    openLinuxPermissionsDialog: () => options.openLinuxPermissionsDialog?.(),
    preferenceEnforcement: { subscribe: (listener) => preferences.subscribe(listener) },
    setEffectivePrefs: (prefs) => {
      effective = prefs;
    },
    getEffectivePrefs: () => effective ?? preferences.getEffectivePrefs(),
    onWindowFocus: (listener) => {
      window.addEventListener('focus', listener);
      return () => window.removeEventListener('focus', listener);
    },
    ...options.overrides,
  };
  const events = createSystemEvents(deps);
  const unregister = events.register();
  logger.info('Handlers registered');
  return {
    events,
    uninstall: () => {
      unregister();
      logger.info('Handlers removed');
    },
  };
}

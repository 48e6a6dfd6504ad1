import { idleService } from '../../activity/idleService';
import { usageService } from '../../activity/installActivity';
import { IDLE_SETTINGS_DEFAULTS, idleSettingsStore, type IdleSettings } from '../../activity/idleSettingsStore';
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
import type { EffectivePreferences } from '../../preferences/types';
import { registerTrackerSeams, trackerSeams } from '../seams';
import type { TrackerToast } from '../types';
import type { SystemEventsController, SystemEventsDeps } from './ports';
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

export interface InstallOptions {
  showToast(toast: TrackerToast): void;
  openLinuxPermissionsDialog?(): void;
  overrides?: Partial<SystemEventsDeps>;
}

// Wires the system events to the real stores, services and bridge for one mount of the
// tracker screen; the returned function removes every handler.
export function installSystemEvents(controller: SystemEventsController, options: InstallOptions): { events: SystemEvents; uninstall: () => void } {
  let idleSettings: IdleSettings = { ...IDLE_SETTINGS_DEFAULTS };
  let effective: EffectivePreferences | null = null;
  let limitedAcknowledged = false;
  registerTrackerSeams({ services: { idle: idleService } });
  const stopSettings = idleSettingsStore.subscribe((settings) => {
    idleSettings = settings;
    idleService.updateSettings(settings);
  });
  const seams = trackerSeams();
  const deps: SystemEventsDeps = {
    controller,
    listen: (event, handler) => listen(event, handler),
    idle: idleService,
    idleSettings: () => idleSettings,
    usage: {
      pause: () => void usageService.pause(),
      resume: () => void usageService.resume(),
      stop: () => void usageService.stop(),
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
    checkLinuxPermissions: (requireCamera) => invoke('check_linux_snap_permissions', { requireCamera }),
    limitedTracking: {
      acknowledged: () => limitedAcknowledged || seams.limitedTrackingChosen(),
      acknowledge: () => {
        limitedAcknowledged = true;
      },
    },
    openLinuxPermissionsDialog: () => options.openLinuxPermissionsDialog?.(),
    setEffectivePrefs: (prefs) => {
      effective = prefs;
    },
    getEffectivePrefs: () => effective ?? (seams.preferences?.getEffectivePrefs() as EffectivePreferences | null) ?? null,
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
      stopSettings();
      logger.info('Handlers removed');
    },
  };
}

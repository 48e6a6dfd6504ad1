import { createActivity, type Activity } from '../activity/installActivity';
import { createIdleService, type IdleService } from '../activity/idleService';
import { createIdleSettingsStore } from '../activity/idleSettingsStore';
import { connectScreenshotQueue, createScreenshotCapture, type ScreenshotCapture } from '../capture/install';
import { createScreenshotSettingsStore } from '../capture/screenshotSettingsStore';
import { createCamCaptureSettingsStore } from '../capture/webcam/camCaptureSettingsStore';
import { connectWebcamQueue, createWebcamCapture, type WebcamCapture } from '../capture/webcam/installWebcam';
import { installSyncEngine } from '../entries/sync/syncEngine';
import { createAuthController, type AuthController } from '../foundation/authController';
import { resetLocalSettings } from '../foundation/postSignInSync';
import type { LocalSettingsStores } from '../preferences/localSettingsStores';
import { createPreferenceEnforcementStore, type PreferenceEnforcementStore } from '../preferences/preferenceEnforcementStore';
import { createServicePreferenceFeed, type ServicePreferenceFeed } from '../preferences/serviceTargets';
import { createPreferencePort } from '../preferences/trackerPort';
import type { LocalSettings } from '../preferences/types';
import {
  createLimitedTrackingChoice,
  installSystemEvents,
  type InstallOptions,
  type LimitedTrackingChoice,
  type SystemEventsWiring,
} from '../tracker/systemEvents/installSystemEvents';
import type { SystemEventsController } from '../tracker/systemEvents/ports';
import {
  createDefaultTrackingController,
  type TrackerWiring,
  type TrackingController,
  type TrackingControllerDeps,
} from '../tracker/trackingController';

// The page's composition root: every store and service is made here once, and each is handed
// what feeds it. Read top to bottom, it is what runs on this page and where its inputs come from.
//
//   settings stores ──► preference store ──► feed ──► screenshot, webcam and idle services
//   (one per file)      (enforced > project        (each service subscribes when it is built)
//        ▲               > own settings)
//        └── preferences view saves here; sign-out resets here
//
// The tracking controller and the system events get the services and the preference store
// through `tracker` and `systemEvents`; the views get this whole record (`AppRuntimeProvider`).

export interface AppRuntime {
  settings: LocalSettingsStores;
  feed: ServicePreferenceFeed;
  preferences: PreferenceEnforcementStore;
  idle: IdleService;
  activity: Activity;
  screenshot: ScreenshotCapture;
  webcam: WebcamCapture;
  limitedTracking: LimitedTrackingChoice;
  auth: AuthController;
  tracker: TrackerWiring;
  systemEvents: SystemEventsWiring;
  createTrackingController(overrides?: Partial<TrackingControllerDeps>): TrackingController;
  installSystemEvents(controller: SystemEventsController, options: InstallOptions): ReturnType<typeof installSystemEvents>;
}

export interface ComposeOptions {
  // Only the main window recovers what an earlier run left in the queues.
  isMainWindow: boolean;
}

// The user's own settings reach the preference store from the start and after every save,
// so the services run on them until a project's preferences say otherwise.
function followLocalSettings(settings: LocalSettingsStores, preferences: PreferenceEnforcementStore): void {
  const local: LocalSettings = { screenshot: null, idle: null, camCapture: null };
  const handOver = () => {
    if (local.screenshot && local.idle) preferences.setLocalSettings(local.screenshot, local.idle, local.camCapture);
  };
  settings.screenshot.subscribe((value) => {
    local.screenshot = value;
    handOver();
  });
  settings.idle.subscribe((value) => {
    local.idle = value;
    handOver();
  });
  settings.camCapture.subscribe((value) => {
    local.camCapture = value;
    handOver();
  });
}

// One store per settings file, each the service's own.
export function createLocalSettingsStores(): LocalSettingsStores {
  return {
    screenshot: createScreenshotSettingsStore(),
    idle: createIdleSettingsStore(),
    camCapture: createCamCaptureSettingsStore(),
  };
}

export function composeApp(options: ComposeOptions): AppRuntime {
  // Before any sign-in, so the post-sign-in check finds the engine and every queue's counter.
  installSyncEngine();

  const settings = createLocalSettingsStores();
  const feed = createServicePreferenceFeed();
  const preferences = createPreferenceEnforcementStore({ settingsStores: settings, feed });

  const idle = createIdleService(feed.idle);
  const activity = createActivity({ idle, recover: options.isMainWindow });
  const screenshot = createScreenshotCapture({ preferences: feed.screenshot });
  connectScreenshotQueue(screenshot);
  const webcam = createWebcamCapture({
    preferences: feed.camCapture,
    screenshotService: screenshot.service,
    screenshotPreview: screenshot.previewPort,
    capStore: screenshot.capStore,
    webcamEnabledFor: async (projectId) => (await preferences.loadEffectivePreferences(projectId)).camCapture?.enabled === true,
  });
  connectWebcamQueue(webcam, { recover: options.isMainWindow });
  followLocalSettings(settings, preferences);

  const limitedTracking = createLimitedTrackingChoice();
  const auth = createAuthController({
    resetLocalSettings: () =>
      resetLocalSettings([() => settings.screenshot.reset(), () => settings.idle.reset(), () => settings.camCapture.reset()]),
  });

  const tracker: TrackerWiring = {
    permissions: {
      validateTimerStart: (projectId, taskId, notes) => webcam.permissionManager.validateTimerStart(projectId, taskId, notes),
    },
    screenshotCap: screenshot.capStore,
    preferences: createPreferencePort(preferences, feed),
    services: {
      screenshot: screenshot.service,
      camCapture: webcam.service,
      idle,
      usage: activity.usage,
      usageSync: activity.usageSync,
    },
    limitedTrackingChosen: () => limitedTracking.chosen(),
  };
  const systemEvents: SystemEventsWiring = {
    idle,
    usage: activity.usageService,
    screenshot: screenshot.service,
    camCapture: webcam.service,
    preferences,
    feed,
    limitedTracking,
    openCameraModal: (pending, reason) =>
      void webcam.permissionManager.openCameraModal(pending.projectId ?? undefined, pending.taskId, pending.notes, reason),
  };

  return {
    settings,
    feed,
    preferences,
    idle,
    activity,
    screenshot,
    webcam,
    limitedTracking,
    auth,
    tracker,
    systemEvents,
    createTrackingController: (overrides = {}) => createDefaultTrackingController(tracker, overrides),
    installSystemEvents: (controller, installOptions) => installSystemEvents(controller, systemEvents, installOptions),
  };
}

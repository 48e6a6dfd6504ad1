import { catalogueApi } from '../foundation/catalogueApi';
import { sendDesktopNotification } from '../foundation/desktopNotifications';
import { registerLocalSettingsReset, registerPendingCounter } from '../foundation/postSignInSync';
import { checkBackendReachable, isBackendReachable } from '../foundation/reachability';
import { httpOrgContext } from '../entries/sync/orgContext';
import { registerSyncMedia } from '../entries/sync/mediaQueues';
import { isStaleTimeEntryError, resetStaleTimer, setStaleScreenshotRemover } from '../entries/staleTimer';
import { registerTrackerSeams } from '../tracker/seams';
import { systemScheduler } from '../foundation/timers';
import { blurImage } from './blur';
import { imageConversion } from './imageConversion';
import { createScreenshotApi } from './screenshotApi';
import { createScreenshotCapStore } from './screenshotCapStore';
import { bridgeScreenshotNative } from './screenshotNative';
import { createScreenshotQueueStore } from './screenshotQueueStore';
import { bridgeOverlayNative } from './overlayNative';
import { createScreenshotService } from './screenshotService';
import { screenshotSettingsStore } from './screenshotSettingsStore';
import type { ScreenshotPreviewPort } from './types';
import { installWebcamCapture } from './webcam/installWebcam';

// The application's one screenshot service and its stores, wired to the real bridge,
// REST client and reachability probe.
export const screenshotApi = createScreenshotApi(imageConversion);
export const screenshotCapStore = createScreenshotCapStore({
  getMyClients: () => catalogueApi.getMyClients(),
  getQuota: (organizationId) => screenshotApi.getQuota(organizationId),
});
export const screenshotQueueStore = createScreenshotQueueStore();
export const screenshotService = createScreenshotService({
  scheduler: systemScheduler,
  native: bridgeScreenshotNative,
  queue: screenshotQueueStore,
  api: screenshotApi,
  conversion: imageConversion,
  org: httpOrgContext,
  reachability: { isBackendReachable, checkBackendReachable },
  isStaleTimeEntryError,
  resetStaleTimer: (entryId, source) => resetStaleTimer(entryId, source),
  refreshCapData: () => screenshotCapStore.refreshFromClientsApi(),
  capStore: screenshotCapStore,
  blur: (imageData) => blurImage(imageData),
  notify: (title, body) => sendDesktopNotification(title, body),
  overlay: bridgeOverlayNative,
});

let installed = false;

// Plugs the service into the tracking controller and the sync engine; once per page.
export function installScreenshotCapture(): void {
  if (installed) return;
  installed = true;
  registerTrackerSeams({ services: { screenshot: screenshotService }, screenshotCap: screenshotCapStore });
  installWebcamCapture({ screenshotService, screenshotPreview: screenshotPreviewPort, capStore: screenshotCapStore });
  registerSyncMedia({
    screenshots: {
      getStats: () => screenshotQueueStore.getStats(),
      getAll: () => screenshotQueueStore.getAll(),
      applyTimeEntryMapping: (map) => screenshotQueueStore.applyTimeEntryMapping(map),
      resetRetry: (uid) => screenshotQueueStore.resetRetry(uid),
      removeByClientUid: (uid) => screenshotQueueStore.removeByClientUid(uid),
      syncQueuedScreenshots: () => screenshotService.syncQueuedScreenshots(),
    },
  });
  registerPendingCounter('screenshots', async () => {
    const stats = await screenshotQueueStore.getStats();
    return stats.queued + stats.failed;
  });
  registerLocalSettingsReset('screenshot', async () => {
    await screenshotSettingsStore.reset();
  });
  // The user's own settings hold until the preference layer pushes the effective ones;
  // a push that came first wins.
  void screenshotSettingsStore.load().then((local) => screenshotService.applyLocalSettings(local));
  setStaleScreenshotRemover(async (entryId) => {
    const removed: string[] = [];
    for (const item of await screenshotQueueStore.getPending()) {
      if (item.time_entry_id !== entryId) continue;
      if (await screenshotQueueStore.removeByClientUid(item.client_uid)) removed.push(item.client_uid);
    }
    return removed;
  });
}

// The webcam service sees this one only through its preview port.
export const screenshotPreviewPort: ScreenshotPreviewPort = screenshotService;

import { catalogueApi } from '../foundation/catalogueApi';
import { sendDesktopNotification } from '../foundation/desktopNotifications';
import { registerPendingCounter } from '../foundation/postSignInSync';
import { checkBackendReachable, isBackendReachable } from '../foundation/reachability';
import { httpOrgContext } from '../entries/sync/orgContext';
import { registerSyncMedia } from '../entries/sync/mediaQueues';
import { isStaleTimeEntryError, resetStaleTimer, setStaleScreenshotRemover } from '../entries/staleTimer';
import { systemScheduler } from '../foundation/timers';
import type { PreferenceChannel } from '../preferences/serviceTargets';
import type { ScreenshotServiceSettings } from '../preferences/types';
import { blurImage } from './blur';
import { imageConversion } from './imageConversion';
import { createScreenshotApi } from './screenshotApi';
import { createScreenshotCapStore } from './screenshotCapStore';
import { bridgeScreenshotNative } from './screenshotNative';
import { createScreenshotQueueStore } from './screenshotQueueStore';
import { bridgeOverlayNative } from './overlayNative';
import { createScreenshotService } from './screenshotService';
import type { ScreenshotPreviewPort } from './types';

// The page's screenshot service and its stores, wired to the real bridge, REST client and
// reachability probe; built once by the composition root.
export function createScreenshotCapture(deps: { preferences: PreferenceChannel<ScreenshotServiceSettings> }) {
  const api = createScreenshotApi(imageConversion);
  const capStore = createScreenshotCapStore({
    getMyClients: () => catalogueApi.getMyClients(),
    getQuota: (organizationId) => api.getQuota(organizationId),
  });
  const queue = createScreenshotQueueStore();
  const service = createScreenshotService({
    scheduler: systemScheduler,
    native: bridgeScreenshotNative,
    queue,
    api,
    conversion: imageConversion,
    org: httpOrgContext,
    reachability: { isBackendReachable, checkBackendReachable },
    isStaleTimeEntryError,
    resetStaleTimer: (entryId, source) => resetStaleTimer(entryId, source),
    refreshCapData: () => capStore.refreshFromClientsApi(),
    capStore,
    blur: (imageData) => blurImage(imageData),
    notify: (title, body) => sendDesktopNotification(title, body),
    overlay: bridgeOverlayNative,
    preferences: deps.preferences,
  });
  // The webcam service sees this one only through its preview port.
  const previewPort: ScreenshotPreviewPort = service;
  return { api, capStore, queue, service, previewPort };
}

export type ScreenshotCapture = ReturnType<typeof createScreenshotCapture>;

// Joins the screenshot queue to the sync engine, the post-sign-in count and the stale-timer reset.
export function connectScreenshotQueue({ queue, service }: Pick<ScreenshotCapture, 'queue' | 'service'>): void {
  registerSyncMedia({
    screenshots: {
      getStats: () => queue.getStats(),
      getAll: () => queue.getAll(),
      applyTimeEntryMapping: (map) => queue.applyTimeEntryMapping(map),
      resetRetry: (uid) => queue.resetRetry(uid),
      removeByClientUid: (uid) => queue.removeByClientUid(uid),
      syncQueuedScreenshots: () => service.syncQueuedScreenshots(),
    },
  });
  registerPendingCounter('screenshots', async () => {
    const stats = await queue.getStats();
    return stats.queued + stats.failed;
  });
  setStaleScreenshotRemover(async (entryId) => {
    const removed: string[] = [];
    for (const item of await queue.getPending()) {
      if (item.time_entry_id !== entryId) continue;
      if (await queue.removeByClientUid(item.client_uid)) removed.push(item.client_uid);
    }
    return removed;
  });
}

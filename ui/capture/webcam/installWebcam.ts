import { emitTo, invoke, listen } from '../../foundation/bridge';
import { log } from '../../foundation/logger';
import { isBackendReachable } from '../../foundation/reachability';
import { errorMessage } from '../../foundation/timers';
import { registerPendingCounter } from '../../foundation/postSignInSync';
import { httpOrgContext } from '../../entries/sync/orgContext';
import { registerSyncMedia } from '../../entries/sync/mediaQueues';
import type { PreferenceChannel } from '../../preferences/serviceTargets';
import type { CamCaptureServiceSettings } from '../../preferences/types';
import { createPermissionManager } from '../permissions/permissionManager';
import type { ScreenshotService } from '../screenshotService';
import type { ScreenshotPreviewPort } from '../types';
import { actionUid } from '../overlayNative';
import { uploadCamPhoto } from './camCaptureApi';
import { camCaptureQueueStore } from './camCaptureQueueStore';
import { camPreviewPort, createCamCaptureService, type ScreenshotPeer } from './camCaptureService';
import { createWebviewCamera } from './webviewCamera';

export const OVERLAY_WINDOW_LABEL = 'screenshot-overlay';

export interface WebcamCaptureDeps {
  preferences: PreferenceChannel<CamCaptureServiceSettings>;
  screenshotService: ScreenshotService;
  screenshotPreview: ScreenshotPreviewPort;
  // Photos share the allowance with screenshots.
  capStore: { decrementRemaining(org: number): Promise<unknown>; canCapture(org: number): Promise<{ allowed: boolean }> };
  // Whether webcam photos are on in the project's effective preferences.
  webcamEnabledFor(projectId: number): Promise<boolean>;
}

// The page's webcam service and camera-permission manager, wired to the screenshot service
// (previews, allowance), the bridge and the REST client; built once by the composition root.
export function createWebcamCapture(deps: WebcamCaptureDeps) {
  const newUid = () => globalThis.crypto.randomUUID();
  const webviewCamera = createWebviewCamera({
    mediaDevices: () => globalThis.navigator?.mediaDevices ?? null,
    newUid,
  });
  const shots = deps.screenshotService;
  const port = deps.screenshotPreview;
  const screenshots: ScreenshotPeer = {
    isEnabled: () => shots.getSettings().enabled,
    isCapturingState: () => port.isCapturingState(),
    getPendingScreenshot: () => {
      const pending = port.getPendingScreenshot();
      return pending?.status === 'pending' ? pending : null;
    },
    approveCurrentPreview: (fromOverlay) => port.approveCurrentPreview(fromOverlay),
    skipCurrentPreview: (fromOverlay) => port.skipCurrentPreview(fromOverlay),
  };
  const service = createCamCaptureService({
    isLinux: true,
    captureNative: () => invoke('capture_webcam_native'),
    captureWebview: () => webviewCamera.takePhoto(),
    upload: (timeEntryId, photo) => uploadCamPhoto(timeEntryId, photo),
    queue: camCaptureQueueStore,
    org: httpOrgContext,
    isBackendReachable,
    capStore: deps.capStore,
    overlay: {
      setDualData: (items, countdown) => invoke('set_dual_overlay_data', { items, countdown }),
      show: () => invoke('show_screenshot_overlay'),
      close: () => invoke('close_screenshot_overlay'),
      updateCountdown: (countdown) => invoke('update_overlay_countdown', { countdown }),
      notifyDataUpdated: () => emitTo(OVERLAY_WINDOW_LABEL, 'overlay-data-updated'),
      onAction: (handler) =>
        listen('overlay-action', (payload: unknown) => {
          const event = (payload ?? {}) as { action?: unknown };
          handler({ action: typeof event.action === 'string' ? event.action : undefined, client_uid: actionUid(event) });
        }),
    },
    screenshots: () => screenshots,
    preferences: deps.preferences,
  });
  shots.setCamPreview(camPreviewPort(service));
  const permissionManager = createPermissionManager({ platform: 'linux', webcamEnabledFor: (projectId) => deps.webcamEnabledFor(projectId) });
  // A console (or a test run) can reach the live services, as with the tracker.
  const diagnostics = globalThis as { __velmoraCamCapture?: unknown; __velmoraScreenshotCapture?: unknown };
  diagnostics.__velmoraCamCapture = service;
  diagnostics.__velmoraScreenshotCapture = shots;
  return { service, permissionManager, queue: camCaptureQueueStore };
}

export type WebcamCapture = ReturnType<typeof createWebcamCapture>;

// Joins the webcam queue to the sync engine and the post-sign-in count. With `recover` (the main
// window only), photos an earlier run left "syncing" go back to the queue for the next sync.
export function connectWebcamQueue({ queue }: Pick<WebcamCapture, 'queue'>, options: { recover: boolean }): void {
  registerSyncMedia({ camCaptures: queue });
  registerPendingCounter('camCaptures', async () => (await queue.getPending()).length);
  if (options.recover) {
    void queue.recoverSyncing().catch((error: unknown) => log.error('[CamCapture] Failed to recover stuck syncing entries:', errorMessage(error)));
  }
}

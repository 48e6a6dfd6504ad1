import { emitTo, invoke, listen } from '../../foundation/bridge';
import { isBackendReachable } from '../../foundation/reachability';
import { registerPendingCounter, registerLocalSettingsReset } from '../../foundation/postSignInSync';
import { httpOrgContext } from '../../entries/sync/orgContext';
import { registerSyncMedia } from '../../entries/sync/mediaQueues';
import { preferenceEnforcementStore } from '../../preferences/preferenceEnforcementStore';
import { registerPreferenceTarget } from '../../preferences/serviceTargets';
import { registerTrackerSeams } from '../../tracker/seams';
import { createPermissionManager } from '../permissions/permissionManager';
import type { ScreenshotService } from '../screenshotService';
import type { ScreenshotPreviewPort } from '../types';
import { actionUid } from '../overlayNative';
import { uploadCamPhoto } from './camCaptureApi';
import { camCaptureQueueStore } from './camCaptureQueueStore';
import { camCaptureSettingsStore } from './camCaptureSettingsStore';
import { camPreviewPort, createCamCaptureService, type ScreenshotPeer } from './camCaptureService';
import { createWebviewCamera } from './webviewCamera';

export const OVERLAY_WINDOW_LABEL = 'screenshot-overlay';

const newUid = () => globalThis.crypto.randomUUID();
const webviewCamera = createWebviewCamera({
  mediaDevices: () => globalThis.navigator?.mediaDevices ?? null,
  newUid,
});

let screenshots: ScreenshotPeer | null = null;

export const camCaptureService = createCamCaptureService({
  isLinux: true,
  captureNative: () => invoke('capture_webcam_native'),
  captureWebview: () => webviewCamera.takePhoto(),
  upload: (timeEntryId, photo) => uploadCamPhoto(timeEntryId, photo),
  queue: camCaptureQueueStore,
  org: httpOrgContext,
  isBackendReachable,
  // Set when the screenshot side is wired (it shares the allowance with screenshots).
  capStore: {
    decrementRemaining: (org) => capStore?.decrementRemaining(org) ?? Promise.resolve(),
    canCapture: (org) => capStore?.canCapture(org) ?? Promise.resolve({ allowed: true }),
  },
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
});

export const camCapturePreviewPort = camPreviewPort(camCaptureService);

export const permissionManager = createPermissionManager({
  platform: 'linux',
  webcamEnabledFor: async (projectId) => (await preferenceEnforcementStore.loadEffectivePreferences(projectId))?.camCapture?.enabled === true,
});

let capStore: { decrementRemaining(org: number): Promise<unknown>; canCapture(org: number): Promise<{ allowed: boolean }> } | null = null;
let installed = false;

// Plugs the webcam service into the screenshot service, the tracking controller, the
// preference layer and the sync engine; once per page.
export function installWebcamCapture(shared: {
  screenshotService: ScreenshotService;
  screenshotPreview: ScreenshotPreviewPort;
  capStore: { decrementRemaining(org: number): Promise<unknown>; canCapture(org: number): Promise<{ allowed: boolean }> };
}): void {
  if (installed) return;
  installed = true;
  capStore = shared.capStore;
  const shots = shared.screenshotService;
  const port = shared.screenshotPreview;
  screenshots = {
    isEnabled: () => shots.getSettings().enabled,
    isCapturingState: () => port.isCapturingState(),
    getPendingScreenshot: () => {
      const pending = port.getPendingScreenshot();
      return pending?.status === 'pending' ? pending : null;
    },
    approveCurrentPreview: (fromOverlay) => port.approveCurrentPreview(fromOverlay),
    skipCurrentPreview: (fromOverlay) => port.skipCurrentPreview(fromOverlay),
  };
  shots.setCamPreview(camCapturePreviewPort);
  registerTrackerSeams({
    services: { camCapture: camCaptureService },
    permissions: { validateTimerStart: (projectId, taskId, notes) => permissionManager.validateTimerStart(projectId, taskId, notes) },
  });
  registerSyncMedia({ camCaptures: camCaptureQueueStore });
  registerPreferenceTarget('camCapture', (settings) => camCaptureService.updateSettings(settings));
  registerPendingCounter('camCaptures', async () => (await camCaptureQueueStore.getPending()).length);
  registerLocalSettingsReset('camCapture', () => camCaptureSettingsStore.reset());
  // A console (or a test run) can reach the live services, as with the tracker.
  const diagnostics = globalThis as { __velmoraCamCapture?: unknown; __velmoraScreenshotCapture?: unknown };
  diagnostics.__velmoraCamCapture = camCaptureService;
  diagnostics.__velmoraScreenshotCapture = shots;
}

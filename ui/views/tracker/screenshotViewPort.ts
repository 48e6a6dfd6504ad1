import type { AppRuntime } from '../../app/compositionRoot';
import { timerStateStore } from '../../entries/timerStateStore';
import type { ScreenshotViewPort } from './ScreenshotStatus';

// What the tracker's screenshot line needs of the page's screenshot and webcam services. Its settings are
// the ones the preference layer puts in force, not the user's own file: an organisation may
// enforce captures that the user's own setting leaves off.
export function screenshotViewPort(runtime: AppRuntime): ScreenshotViewPort {
  const { service, capStore } = runtime.screenshot;
  return {
    subscribe: (listener) => service.subscribe(listener),
    getSettings: () => service.getSettings(),
    approveCurrentPreview: () => service.approveCurrentPreview(),
    skipCurrentPreview: () => service.skipCurrentPreview(),
    promotePendingReviewsToQueue: () => service.promotePendingReviewsToQueue(),
    recoverSyncingToQueue: () => service.recoverSyncingToQueue(),
    subscribeSettings: (listener) => runtime.feed.screenshot.subscribe(listener),
    refreshCapFromClients: () => capStore.refreshFromClientsApi(),
    recordScreenshotTime: (at) => timerStateStore.updateRuntimeState({ lastScreenshotAt: at }).then(() => undefined),
    subscribeWebcam: (listener) => runtime.webcam.service.subscribe(listener),
  };
}

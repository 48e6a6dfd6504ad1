import { createLogger } from '../foundation/logger';
import { errorMessage, isoNow, sleep, systemScheduler, type Scheduler, type TimerHandle } from '../foundation/timers';
import type { PreferenceChannel } from '../preferences/serviceTargets';
import type { ScreenshotPreferences, ScreenshotServiceSettings } from '../preferences/types';
import type { ScreenshotCapStore } from './screenshotCapStore';
import type { ScreenshotNative } from './screenshotNative';
import { actionUid, CAM_ITEM_TITLE, SCREENSHOT_ITEM_TITLE, type OverlayActionEvent, type OverlayItem, type OverlayNative } from './overlayNative';
import { createScreenshotUploads, type UploadPorts } from './screenshotUploads';
import {
  SERVICE_INITIAL_SETTINGS,
  type CamPreviewPort,
  type PendingScreenshot,
  type ScreenshotEvent,
  type ScreenshotSettings,
} from './types';

const lifeLog = createLogger('ScreenshotLifecycle');
const settingsLog = createLogger('ScreenshotSettings');
const shotLog = createLogger('Screenshot');

export const CAP_NOTIFICATION_TITLE = 'Screenshot Limit Reached';

// How long a screenshot preview waits for the webcam photo taken with it.
export const CAM_WAIT_POLL_MS = 50;
export const CAM_WAIT_LIMIT_MS = 4000;

export interface ScreenshotServiceDeps extends UploadPorts {
  native: ScreenshotNative;
  capStore: Pick<ScreenshotCapStore, 'canCapture' | 'decrementRemaining'>;
  blur(imageData: string): Promise<string>;
  notify(title: string, body: string): Promise<unknown>;
  // The preview window; without it previews stay in the main window.
  overlay?: OverlayNative | null;
  // The webcam service, when it exists; it may also be wired later with `setCamPreview`.
  cam?: CamPreviewPort | null;
  // The effective screenshot settings, pushed by the preference layer for as long as the page lives.
  preferences: PreferenceChannel<ScreenshotServiceSettings>;
}

type Listener = (event: ScreenshotEvent) => void;
type Target = { kind: 'server'; id: number } | { kind: 'offline'; uid: string };

// Takes a screenshot of the primary screen every interval while a timer runs, for that
// entry only, and hands each capture to the preview or the upload path.
export function createScreenshotService(deps: ScreenshotServiceDeps) {
  const scheduler: Scheduler = deps.scheduler ?? systemScheduler;
  const listeners = new Set<Listener>();
  let settings: ScreenshotSettings = { ...SERVICE_INITIAL_SETTINGS };
  let target: Target | null = null;
  let activeInterval: number | null = null;
  let generation = 0;
  let intervalTimer: TimerHandle | null = null;
  let countdownTimer: TimerHandle | null = null;
  let backupTimer: TimerHandle | null = null;
  let isCapturing = false;
  let pendingScreenshot: PendingScreenshot | null = null;
  let camPreview: CamPreviewPort | null = deps.cam ?? null;
  const stats = { captures: 0, uploads: 0, failures: 0, lastCaptureAt: null as string | null };

  function emit(event: ScreenshotEvent): void {
    if (event.type === 'upload_complete') stats.uploads += 1;
    if (event.type === 'upload_failed' || event.type === 'capture_failed') stats.failures += 1;
    for (const listener of [...listeners]) {
      try {
        listener(event);
      } catch (error) {
        shotLog.error('Listener failed:', error);
      }
    }
  }

  const uploads = createScreenshotUploads(deps, {
    emit,
    release: (pending) => {
      if (pendingScreenshot === pending) pendingScreenshot = null;
    },
  });

  function clearPreviewTimers(): void {
    if (countdownTimer !== null) scheduler.clearInterval(countdownTimer);
    if (backupTimer !== null) scheduler.clearTimeout(backupTimer);
    countdownTimer = null;
    backupTimer = null;
  }

  function clearAllTimers(): void {
    if (intervalTimer !== null) scheduler.clearInterval(intervalTimer);
    intervalTimer = null;
    clearPreviewTimers();
  }

  const sameTarget = (a: Target | null, b: Target) =>
    a !== null && a.kind === b.kind && (a.kind === 'server' ? a.id === (b as { id: number }).id : a.uid === (b as { uid: string }).uid);

  function begin(next: Target): void {
    if (sameTarget(target, next) && activeInterval === settings.intervalMinutes && intervalTimer !== null) {
      if (next.kind === 'server') {
        lifeLog.info(`start() NO-OP: already capturing for entry=${next.id}, interval=${settings.intervalMinutes}min`);
      }
      return;
    }
    clearAllTimers();
    generation += 1;
    const G = generation;
    target = next;
    activeInterval = settings.intervalMinutes;
    intervalTimer = scheduler.setInterval(() => {
      if (!sameTarget(target, next) || generation !== G) return;
      if (next.kind === 'server') lifeLog.info('Taking scheduled screenshot...');
      void captureAndProcess(G);
    }, settings.intervalMinutes * 60000, { fromJoin: true });
    uploads.startDrainTimer();
  }

  function start(timeEntryId: number): void {
    if (typeof timeEntryId !== 'number' || !Number.isFinite(timeEntryId) || timeEntryId <= 0) {
      lifeLog.error(`Cannot start capture: invalid timeEntryId (${String(timeEntryId)})`);
      return;
    }
    if (!settings.enabled) {
      lifeLog.info('Capture disabled in settings');
      return;
    }
    begin({ kind: 'server', id: timeEntryId });
  }

  function startOffline(clientUid: string): void {
    if (!clientUid) {
      lifeLog.error('Cannot start offline capture: missing client_uid');
      return;
    }
    if (!settings.enabled) {
      lifeLog.info('Capture disabled in settings');
      return;
    }
    begin({ kind: 'offline', uid: clientUid });
  }

  function stop(): void {
    const hadTimer = intervalTimer !== null;
    generation += 1;
    clearAllTimers();
    uploads.stopDrainTimer();
    target = null;
    activeInterval = null;
    pendingScreenshot = null;
    if (hadTimer) lifeLog.info('stopCapture called');
  }

  function updateSettings(changes: Partial<ScreenshotSettings>): void {
    const old = settings;
    settings = { ...settings, ...changes };
    if (old.blurEnabled !== settings.blurEnabled) {
      settingsLog.info(`BLUR changed: ${String(old.blurEnabled)} -> ${String(settings.blurEnabled)}`);
    }
    if (old.enabled !== settings.enabled || old.intervalMinutes !== settings.intervalMinutes) {
      lifeLog.info(
        `Settings updated: enabled=${String(old.enabled)}->${String(settings.enabled)}, interval=${old.intervalMinutes}->${settings.intervalMinutes}min`,
      );
    }
    if (old.intervalMinutes !== settings.intervalMinutes && intervalTimer !== null && target) {
      const current = target;
      activeInterval = null;
      clearAllTimers();
      if (current.kind === 'server') start(current.id);
      else startOffline(current.uid);
    }
  }

  let preferencesPushed = false;

  // The user's saved settings, taken only while the preference layer has pushed nothing.
  function applyLocalSettings(local: ScreenshotSettings): void {
    if (preferencesPushed) return;
    updateSettings(local);
  }

  // The preference layer's push of the effective screenshot settings.
  function applyPreferences(prefs: Pick<ScreenshotPreferences, 'enabled' | 'intervalMinutes' | 'blurEnabled' | 'showPreview' | 'overlayPreview'>): void {
    preferencesPushed = true;
    updateSettings({
      enabled: prefs.enabled,
      intervalMinutes: prefs.intervalMinutes,
      blurEnabled: prefs.blurEnabled,
      showPreview: prefs.showPreview,
      useOverlayPreview: prefs.overlayPreview,
    });
  }

  deps.preferences.subscribe((prefs) =>
    applyPreferences({
      enabled: prefs.enabled,
      intervalMinutes: prefs.intervalMinutes,
      blurEnabled: prefs.blurEnabled,
      showPreview: prefs.showPreview,
      overlayPreview: prefs.useOverlayPreview,
    }),
  );

  const stillActive = (G: number) => G === generation && target !== null && settings.enabled;

  async function notifyCap(reason: string): Promise<void> {
    try {
      await deps.notify(CAP_NOTIFICATION_TITLE, reason);
    } catch (error) {
      shotLog.warn('Failed to send notification:', error);
    }
  }

  async function captureAndProcess(G: number = generation): Promise<void> {
    if (isCapturing) {
      shotLog.info('Already capturing, skipping');
      return;
    }
    if (!stillActive(G)) {
      shotLog.info('No active time entry, skipping');
      return;
    }
    const org = deps.org.get();
    if (org) {
      const verdict = await deps.capStore.canCapture(org);
      if (!verdict.allowed) {
        const reason = verdict.reason ?? 'Screenshot limit reached';
        emit({ type: 'capture_failed', error: reason });
        emit({ type: 'screenshot_cap_reached', organizationId: org });
        await notifyCap(reason);
        return;
      }
    }
    isCapturing = true;
    emit({ type: 'capture_started' });
    try {
      const shot = await deps.native.capturePrimary();
      if (!stillActive(G)) {
        shotLog.info('Capture completed after timer stopped; discarding result');
        return;
      }
      stats.captures += 1;
      stats.lastCaptureAt = isoNow(scheduler);
      if (org) {
        await deps.capStore.decrementRemaining(org);
        const after = await deps.capStore.canCapture(org);
        if (!after.allowed) {
          emit({ type: 'screenshot_cap_reached', organizationId: org });
          await notifyCap(after.reason ?? 'Screenshot limit reached');
        }
      }
      const screenshot = settings.blurEnabled ? { ...shot, image_data: await deps.blur(shot.image_data) } : shot;
      emit({ type: 'capture_complete', screenshot });
      isCapturing = false;
      if (!stillActive(G)) {
        shotLog.info('Timer stopped before preview/upload; discarding result');
        return;
      }
      const pending: PendingScreenshot = {
        screenshot,
        timeEntryId: target?.kind === 'server' ? target.id : null,
        offlineTimeEntryClientUid: target?.kind === 'offline' ? target.uid : null,
        approved: !settings.showPreview,
        status: 'pending',
      };
      if (settings.showPreview) await showPreview(pending, G);
      else await uploads.uploadApproved(pending);
    } catch (error) {
      isCapturing = false;
      shotLog.error('Capture failed:', error);
      emit({ type: 'capture_failed', error: errorMessage(error) || 'Unknown error' });
    } finally {
      isCapturing = false;
    }
  }

  // A write that has not landed yet must not bring a skipped capture's record back.
  const pendingReviewWrites = new Map<string, Promise<void>>();

  async function showPreview(pending: PendingScreenshot, G: number): Promise<void> {
    if (G !== generation || target === null) {
      shotLog.info('Preview suppressed because the timer was stopped');
      return;
    }
    pending.previewCountdown = settings.previewTimeoutSeconds;
    pendingScreenshot = pending;
    const uid = pending.screenshot.client_uid;
    const write = uploads.persistPendingReview(pending).catch((error: unknown) => shotLog.warn('Failed to persist pending review:', error));
    pendingReviewWrites.set(uid, write);
    void write.finally(() => {
      if (pendingReviewWrites.get(uid) === write) pendingReviewWrites.delete(uid);
    });
    const overlay = settings.useOverlayPreview ? (deps.overlay ?? null) : null;
    emit({ type: 'preview_started', screenshot: pending, useOverlayPreview: overlay !== null });
    if (overlay) await runOverlayPreview(overlay, G);
    else runInWindowCountdown();
  }

  let unlistenAction: (() => void) | null = null;

  function installActionListener(overlay: OverlayNative): void {
    if (unlistenAction) return;
    unlistenAction = overlay.onAction((payload) => void handleOverlayAction(payload));
  }

  async function handleOverlayAction(payload: OverlayActionEvent): Promise<void> {
    const action = typeof payload.action === 'string' ? payload.action : '';
    const uid = actionUid(payload);
    shotLog.info(`[Overlay] Received action: ${action} for uid: ${uid ?? ''}`);
    const pending = pendingScreenshot;
    if (!pending) {
      shotLog.info('[Overlay] No pending screenshot, ignoring action');
      return;
    }
    if (uid !== null && uid !== pending.screenshot.client_uid) {
      shotLog.info(`[Overlay] UID mismatch (pending: ${pending.screenshot.client_uid}, action: ${uid}), ignoring action`);
      return;
    }
    if (action === 'upload') await approveCurrentPreview(true);
    else if (action === 'skip') await skipCurrentPreview(true);
  }

  const previewLive = (G: number) => G === generation && pendingScreenshot !== null;

  // Gives a webcam photo taken at the same moment the chance to join this preview.
  async function awaitCamCapture(cam: CamPreviewPort, G: number): Promise<boolean> {
    if (!cam.isCapturingState() && !cam.getPendingCamCapture()) {
      void cam.captureNow().catch((error: unknown) => shotLog.warn('Synchronized webcam capture failed:', error));
    }
    let waited = 0;
    while (cam.isCapturingState() && waited < CAM_WAIT_LIMIT_MS) {
      await sleep(CAM_WAIT_POLL_MS, scheduler);
      waited += CAM_WAIT_POLL_MS;
      if (!previewLive(G)) return false;
    }
    return true;
  }

  async function runOverlayPreview(overlay: OverlayNative, G: number): Promise<void> {
    if (!previewLive(G)) return;
    const pending = pendingScreenshot as PendingScreenshot;
    try {
      installActionListener(overlay);
      const cam = camPreview;
      if (cam?.isEnabled() && !(await awaitCamCapture(cam, G))) return;
      const photo = cam?.getPendingCamCapture() ?? null;
      const countdown = photo && photo.countdown > 0 ? photo.countdown : settings.previewTimeoutSeconds;
      pending.previewCountdown = countdown;
      const items: OverlayItem[] = [
        { capture_type: 'screenshot', image_data: pending.screenshot.image_data, client_uid: pending.screenshot.client_uid, title: SCREENSHOT_ITEM_TITLE },
      ];
      if (photo?.status === 'pending') {
        items.push({ capture_type: 'cam_capture', image_data: photo.capture.image_data, client_uid: photo.capture.client_uid, title: CAM_ITEM_TITLE });
      }
      await overlay.setDualOverlayData(items, countdown);
      await overlay.show();
      clearPreviewTimers();
      countdownTimer = scheduler.setInterval(() => {
        const current = pendingScreenshot;
        if (!current || current.previewCountdown === undefined) {
          clearPreviewTimers();
          return;
        }
        current.previewCountdown -= 1;
        const remaining = current.previewCountdown;
        emit({ type: 'preview_countdown', remaining });
        void overlay.updateCountdown(remaining).catch(() => undefined);
        if (remaining <= 0) void approveOnTimeout();
      }, 1000);
      backupTimer = scheduler.setTimeout(() => {
        if (pendingScreenshot?.status === 'pending') void approveCurrentPreview();
      }, (countdown + 1) * 1000);
    } catch (error) {
      shotLog.warn('Failed to show overlay, falling back to auto-upload:', error);
      clearPreviewTimers();
      if (pendingScreenshot === pending && pending.status === 'pending') {
        pending.approved = true;
        await uploads.uploadApproved(pending);
      }
    }
  }

  async function approveOnTimeout(): Promise<void> {
    await approveCurrentPreview();
    const photo = camPreview?.getPendingCamCapture();
    if (photo?.status === 'pending') await camPreview?.approveCurrentPreview(true);
  }

  function runInWindowCountdown(): void {
    clearPreviewTimers();
    countdownTimer = scheduler.setInterval(() => {
      const current = pendingScreenshot;
      if (!current || current.previewCountdown === undefined) {
        clearPreviewTimers();
        return;
      }
      current.previewCountdown -= 1;
      emit({ type: 'preview_countdown', remaining: current.previewCountdown });
      if (current.previewCountdown <= 0) void approveCurrentPreview();
    }, 1000);
    backupTimer = scheduler.setTimeout(() => {
      if (pendingScreenshot?.status === 'pending') void approveCurrentPreview();
    }, settings.previewTimeoutSeconds * 1000 + 1000);
  }

  // The webcam service may still show its photo in the same window.
  async function closeOverlay(): Promise<void> {
    const overlay = deps.overlay;
    if (!overlay) return;
    const cam = camPreview;
    if (cam && (cam.getPendingCamCapture() !== null || cam.isCapturingState())) {
      shotLog.info('Cam capture preview/capture still active, keeping overlay open');
      return;
    }
    try {
      await overlay.clear();
      await overlay.close();
    } catch {
      // the page closes its window itself when its countdown ends
    }
  }

  function closeOverlayUnlessFromIt(fromOverlay: boolean): void {
    if (settings.useOverlayPreview && !fromOverlay) void closeOverlay();
  }

  async function approveCurrentPreview(fromOverlay = false): Promise<void> {
    clearPreviewTimers();
    closeOverlayUnlessFromIt(fromOverlay);
    const pending = pendingScreenshot;
    if (pending) {
      pending.approved = true;
      await uploads.uploadApproved(pending);
    } else {
      shotLog.info('No pending screenshot to approve');
    }
    const photo = camPreview?.getPendingCamCapture();
    if (photo?.status === 'pending') {
      shotLog.info('Propagating approval to pending cam capture');
      await camPreview?.approveCurrentPreview(true);
    }
  }

  async function skipCurrentPreview(fromOverlay = false): Promise<void> {
    clearPreviewTimers();
    closeOverlayUnlessFromIt(fromOverlay);
    const pending = pendingScreenshot;
    if (pending) {
      const uid = pending.screenshot.client_uid;
      pending.status = 'skipped';
      emit({ type: 'screenshot_skipped', clientUid: uid });
      pendingScreenshot = null;
      await pendingReviewWrites.get(uid);
      await deps.queue.removeByClientUid(uid).catch(() => undefined);
    } else {
      shotLog.info('No pending screenshot to skip');
    }
    const photo = camPreview?.getPendingCamCapture();
    if (photo?.status === 'pending') await camPreview?.skipCurrentPreview(true);
  }

  // The webcam service is created beside this one; either may exist first.
  function setCamPreview(cam: CamPreviewPort | null): void {
    camPreview = cam;
  }

  return {
    subscribe(listener: Listener): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    updateSettings,
    applyPreferences,
    applyLocalSettings,
    getSettings: () => ({ ...settings }),
    start,
    startOffline,
    stop,
    captureAndProcess,
    showPreview,
    approveCurrentPreview,
    skipCurrentPreview,
    closeOverlay,
    setCamPreview,
    isActive: () => intervalTimer !== null,
    isCapturingState: () => isCapturing || pendingScreenshot !== null,
    getPendingScreenshot: () => pendingScreenshot,
    getCurrentTarget: () => (target === null ? null : target.kind === 'server' ? `server:${target.id}` : `offline:${target.uid}`),
    getGeneration: () => generation,
    getStats: () => ({ ...stats }),
    uploadApproved: uploads.uploadApproved,
    queueForOfflineSync: uploads.queueForOfflineSync,
    persistPendingReview: uploads.persistPendingReview,
    syncQueuedScreenshots: uploads.syncQueuedScreenshots,
    promotePendingReviewsToQueue: uploads.promotePendingReviewsToQueue,
    recoverSyncingToQueue: uploads.recoverSyncingToQueue,
    resetScreenshotRetry: uploads.resetScreenshotRetry,
    getQueuedCount: uploads.getQueuedCount,
    getPendingCount: uploads.getQueuedCount,
  };
}

export type ScreenshotService = ReturnType<typeof createScreenshotService>;

import { createLogger } from '../foundation/logger';
import { errorMessage, isoNow, systemScheduler, type Scheduler, type TimerHandle } from '../foundation/timers';
import type { ScreenshotPreferences } from '../preferences/types';
import type { ScreenshotCapStore } from './screenshotCapStore';
import type { ScreenshotNative } from './screenshotNative';
import { createScreenshotUploads, type UploadPorts } from './screenshotUploads';
import {
  SERVICE_INITIAL_SETTINGS,
  type PendingScreenshot,
  type ScreenshotEvent,
  type ScreenshotSettings,
} from './types';

const lifeLog = createLogger('ScreenshotLifecycle');
const settingsLog = createLogger('ScreenshotSettings');
const shotLog = createLogger('Screenshot');

export const CAP_NOTIFICATION_TITLE = 'Screenshot Limit Reached';

// A preview shown somewhere other than the main window (the overlay window joins here).
export interface OverlayPreviewPort {
  show(pending: PendingScreenshot, generation: number): Promise<void>;
  close(): Promise<void>;
}

export interface ScreenshotServiceDeps extends UploadPorts {
  native: ScreenshotNative;
  capStore: Pick<ScreenshotCapStore, 'canCapture' | 'decrementRemaining'>;
  blur(imageData: string): Promise<string>;
  notify(title: string, body: string): Promise<unknown>;
  overlay?: OverlayPreviewPort | null;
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
    }, settings.intervalMinutes * 60000);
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

  async function showPreview(pending: PendingScreenshot, G: number): Promise<void> {
    if (G !== generation || target === null) {
      shotLog.info('Preview suppressed because the timer was stopped');
      return;
    }
    pending.previewCountdown = settings.previewTimeoutSeconds;
    pendingScreenshot = pending;
    void uploads.persistPendingReview(pending).catch((error: unknown) => shotLog.warn('Failed to persist pending review:', error));
    const overlay = settings.useOverlayPreview ? (deps.overlay ?? null) : null;
    emit({ type: 'preview_started', screenshot: pending, useOverlayPreview: overlay !== null });
    if (overlay) {
      try {
        await overlay.show(pending, G);
        return;
      } catch (error) {
        shotLog.warn('Failed to show overlay, falling back to auto-upload:', error);
        await uploads.uploadApproved(pending);
        return;
      }
    }
    runInWindowCountdown();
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

  async function closeOverlay(): Promise<void> {
    try {
      await deps.overlay?.close();
    } catch {
      // the window closes itself when its countdown ends
    }
  }

  async function approveCurrentPreview(fromOverlay = false): Promise<void> {
    clearPreviewTimers();
    if (settings.useOverlayPreview && !fromOverlay && deps.overlay) void closeOverlay();
    const pending = pendingScreenshot;
    if (!pending) {
      shotLog.info('No pending screenshot to approve');
      return;
    }
    pending.approved = true;
    await uploads.uploadApproved(pending);
  }

  async function skipCurrentPreview(fromOverlay = false): Promise<void> {
    clearPreviewTimers();
    if (settings.useOverlayPreview && !fromOverlay && deps.overlay) void closeOverlay();
    const pending = pendingScreenshot;
    if (!pending) {
      shotLog.info('No pending screenshot to skip');
      return;
    }
    pending.status = 'skipped';
    emit({ type: 'screenshot_skipped', clientUid: pending.screenshot.client_uid });
    pendingScreenshot = null;
    await deps.queue.removeByClientUid(pending.screenshot.client_uid).catch(() => undefined);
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

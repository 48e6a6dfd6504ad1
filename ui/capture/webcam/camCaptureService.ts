import { errorMessage, isoNow, systemScheduler, type Scheduler, type TimerHandle } from '../../foundation/timers';
import { log } from '../../foundation/logger';
import type { OverlayItem } from '../../foundation/bridgeTypes';
import type { PreferenceChannel } from '../../preferences/serviceTargets';
import type { CamCaptureServiceSettings } from '../../preferences/types';
import type { CamPreviewPort, PendingCamCapturePreview, ScreenshotPreviewPort } from '../types';
import type { CamCaptureQueueItem, CamPhoto } from './camCaptureQueueStore';
import { DEFAULT_CAM_CAPTURE_SETTINGS, type CamCaptureSettings } from './camCaptureSettingsStore';

export type { CamPhoto };

export interface PendingCamCapture {
  capture: CamPhoto;
  countdown: number;
  status: 'pending' | 'approved' | 'skipped';
  generation: number;
}

export type CamCaptureEvent =
  | { type: 'cam_capture_started' }
  | { type: 'cam_capture_complete'; capture: CamPhoto }
  | { type: 'cam_capture_failed'; error: string }
  | { type: 'cam_capture_preview_started'; capture: CamPhoto; countdown: number }
  | { type: 'cam_capture_preview_countdown'; remaining: number }
  | { type: 'cam_capture_skipped'; clientUid: string }
  | { type: 'cam_capture_cap_reached'; organizationId: number }
  | { type: 'cam_capture_uploaded'; clientUid: string }
  | { type: 'cam_capture_queued'; clientUid: string };

// The overlay window as the webcam preview uses it (commands and events of the shell).
export interface CamOverlayPort {
  setDualData(items: OverlayItem[], countdown: number): Promise<unknown>;
  show(): Promise<unknown>;
  close(): Promise<unknown>;
  updateCountdown(seconds: number): Promise<unknown>;
  // Tells an open overlay page that its items changed.
  notifyDataUpdated(): Promise<unknown>;
  onAction(handler: (payload: { action?: string; client_uid?: string | null }) => void): () => void;
}

export interface ScreenshotPeer extends ScreenshotPreviewPort {
  isEnabled(): boolean;
}

export interface CamCaptureServiceDeps {
  scheduler?: Scheduler;
  isLinux: boolean;
  captureNative(): Promise<CamPhoto>;
  captureWebview(): Promise<CamPhoto>;
  upload(timeEntryId: number, photo: CamPhoto): Promise<unknown>;
  queue: { add(item: CamCaptureQueueItem): Promise<unknown> };
  org: { get(): number | null };
  isBackendReachable(): Promise<boolean>;
  capStore: { decrementRemaining(organizationId: number): Promise<unknown>; canCapture(organizationId: number): Promise<{ allowed: boolean }> };
  overlay: CamOverlayPort;
  // The screenshot service, once it is wired; absent means webcam previews stand alone.
  screenshots?(): ScreenshotPeer | null;
  // The effective webcam settings, pushed by the preference layer for as long as the page lives.
  preferences: PreferenceChannel<CamCaptureServiceSettings>;
}

type Target = { kind: 'server'; id: number } | { kind: 'offline'; uid: string };
type Listener = (event: CamCaptureEvent) => void;

export const PROCESSED_MEMORY_MS = 60000;
const TAG = '[CamCapture]';

// Takes a webcam photo every interval while a timer runs, previews it (alone or beside the
// screenshot of the same moment) and uploads or queues it.
export function createCamCaptureService(deps: CamCaptureServiceDeps) {
  const scheduler = deps.scheduler ?? systemScheduler;
  const listeners = new Set<Listener>();
  let settings: CamCaptureSettings = { ...DEFAULT_CAM_CAPTURE_SETTINGS };
  let target: Target | null = null;
  let projectId: number | null = null;
  let scheduledInterval: number | null = null;
  let generation = 0;
  let intervalTimer: TimerHandle | null = null;
  let countdownTimer: TimerHandle | null = null;
  let backupTimer: TimerHandle | null = null;
  let capturing = false;
  let pending: PendingCamCapture | null = null;
  const processed = new Map<string, TimerHandle>();

  function emit(event: CamCaptureEvent): void {
    for (const listener of [...listeners]) {
      try {
        listener(event);
      } catch (error) {
        log.error(`${TAG} Listener failed:`, error);
      }
    }
  }

  const peer = (): ScreenshotPeer | null => deps.screenshots?.() ?? null;
  const intervalMinutes = () => Math.max(1, settings.intervalMinutes);
  const stillActive = (G: number) => G === generation && target !== null && settings.enabled;

  function clearPreviewTimers(): void {
    if (countdownTimer !== null) scheduler.clearInterval(countdownTimer);
    if (backupTimer !== null) scheduler.clearTimeout(backupTimer);
    countdownTimer = null;
    backupTimer = null;
  }

  function clearIntervalTimer(): void {
    if (intervalTimer !== null) scheduler.clearInterval(intervalTimer);
    intervalTimer = null;
    scheduledInterval = null;
  }

  const sameTarget = (a: Target | null, b: Target) =>
    a !== null && a.kind === b.kind && (a.kind === 'server' ? a.id === (b as { id: number }).id : a.uid === (b as { uid: string }).uid);

  function schedule(next: Target, project: number | null): void {
    if (!settings.enabled) {
      log.info(`${TAG} 🛑 Start called but webcam capture is disabled in preferences`);
      return;
    }
    const minutes = intervalMinutes();
    if (intervalTimer !== null && sameTarget(target, next) && projectId === project && scheduledInterval === minutes) return;
    clearIntervalTimer();
    generation += 1;
    const G = generation;
    target = next;
    projectId = project;
    scheduledInterval = minutes;
    intervalTimer = scheduler.setInterval(() => {
      if (!sameTarget(target, next) || !settings.enabled || generation !== G) return;
      void captureAndProcess(G);
    }, minutes * 60000, { fromJoin: true });
    log.info(`${TAG} Scheduled every ${minutes} min`);
  }

  function start(timeEntryId: number, project?: number | null): void {
    if (typeof timeEntryId !== 'number' || !Number.isFinite(timeEntryId) || timeEntryId <= 0) return;
    schedule({ kind: 'server', id: timeEntryId }, project ?? null);
  }

  function startOffline(clientUid: string, project?: number | null): void {
    if (!clientUid) return;
    schedule({ kind: 'offline', uid: clientUid }, project ?? null);
  }

  function stop(): void {
    generation += 1;
    clearIntervalTimer();
    clearPreviewTimers();
    pending = null;
    target = null;
    projectId = null;
  }

  function updateSettings(changes: Partial<CamCaptureSettings>): void {
    const old = settings;
    settings = { ...settings, ...changes };
    if (!settings.enabled) {
      stop();
      return;
    }
    const changed = old.intervalMinutes !== settings.intervalMinutes || old.enabled !== settings.enabled;
    if (changed && target) {
      const current = target;
      const project = projectId;
      clearIntervalTimer();
      schedule(current, project);
    }
  }

  async function takePhoto(): Promise<CamPhoto> {
    if (deps.isLinux) {
      try {
        const photo = await deps.captureNative();
        if (photo?.image_data) return photo;
        throw new Error('Native capture returned no image');
      } catch (error) {
        log.warn(`${TAG} Native Linux capture failed, falling back to browser getUserMedia:`, errorMessage(error));
      }
    }
    return deps.captureWebview();
  }

  async function captureAndProcess(G: number = generation): Promise<CamPhoto | null> {
    if (capturing) {
      log.info(`${TAG} ⚠️ Capture already in progress, skipping duplicate call`);
      return null;
    }
    if (!stillActive(G)) {
      log.info(`${TAG} No active timer session, skipping capture`);
      return null;
    }
    capturing = true;
    emit({ type: 'cam_capture_started' });
    try {
      const photo = await takePhoto();
      if (!stillActive(G)) {
        capturing = false;
        log.info(`${TAG} Capture completed after timer stopped; discarding result`);
        return null;
      }
      emit({ type: 'cam_capture_complete', capture: photo });
      if (settings.showPreview) {
        pending = { capture: photo, countdown: settings.previewTimeoutSeconds, status: 'pending', generation: G };
        capturing = false;
        await showPreview(G);
      } else {
        capturing = false;
        pending = { capture: photo, countdown: 0, status: 'pending', generation: G };
        await approveCurrentPreview(true);
      }
      return photo;
    } catch (error) {
      capturing = false;
      log.error(`${TAG} ❌ Webcam capture failed:`, errorMessage(error));
      emit({ type: 'cam_capture_failed', error: errorMessage(error) || 'Failed to capture webcam photo' });
      return null;
    }
  }

  const camItem = (photo: CamPhoto): OverlayItem => ({
    capture_type: 'cam_capture',
    image_data: photo.image_data,
    client_uid: photo.client_uid,
    title: 'Webcam Capture Preview',
  });

  async function showPreview(G: number): Promise<void> {
    const current = pending;
    if (!current || G !== generation) return;
    emit({ type: 'cam_capture_preview_started', capture: current.capture, countdown: settings.previewTimeoutSeconds });
    try {
      const shots = peer();
      if (shots && shots.isEnabled() && (shots.isCapturingState() || shots.getPendingScreenshot())) {
        // The screenshot leads: its countdown (or the user) decides both.
        const screenshot = shots.getPendingScreenshot();
        if (!screenshot) return; // still capturing: its overlay picks the photo up
        const remaining = screenshot.previewCountdown ?? 0;
        if (remaining > 0) current.countdown = remaining;
        const shotItem: OverlayItem = {
          capture_type: 'screenshot',
          image_data: screenshot.screenshot.image_data,
          client_uid: screenshot.screenshot.client_uid,
          title: 'Screenshot Preview',
        };
        await deps.overlay.setDualData([shotItem, camItem(current.capture)], current.countdown);
        await deps.overlay.notifyDataUpdated().catch(() => undefined);
        return;
      }
      await deps.overlay.setDualData([camItem(current.capture)], settings.previewTimeoutSeconds);
      if (G !== generation || pending !== current) return;
      await deps.overlay.show();
      runCountdown(current);
    } catch (error) {
      log.warn(`${TAG} Failed to show preview overlay, auto-approving capture:`, errorMessage(error));
      await approveCurrentPreview();
    }
  }

  function runCountdown(current: PendingCamCapture): void {
    clearPreviewTimers();
    countdownTimer = scheduler.setInterval(() => {
      if (pending !== current || current.status !== 'pending') {
        clearPreviewTimers();
        return;
      }
      current.countdown -= 1;
      emit({ type: 'cam_capture_preview_countdown', remaining: current.countdown });
      void deps.overlay.updateCountdown(Math.max(0, current.countdown)).catch(() => undefined);
      if (current.countdown <= 0) {
        log.info(`${TAG} ⏰ Countdown reached 0s. Auto-approving webcam capture...`);
        void approveCurrentPreview();
      }
    }, 1000);
    backupTimer = scheduler.setTimeout(() => {
      if (pending === current && current.status === 'pending') void approveCurrentPreview();
    }, (settings.previewTimeoutSeconds + 1) * 1000);
  }

  function screenshotBusy(): boolean {
    const shots = peer();
    return !!shots && (shots.getPendingScreenshot() !== null || shots.isCapturingState());
  }

  async function closeOverlay(): Promise<void> {
    if (screenshotBusy()) {
      log.info(`${TAG} Skipping overlay close because screenshot preview/capture is active`);
      return;
    }
    await deps.overlay.close().catch(() => undefined);
  }

  async function approveCurrentPreview(fromOverlay = false): Promise<void> {
    const current = pending;
    if (!current || current.status !== 'pending') return;
    if (current.generation !== generation) {
      pending = null;
      return;
    }
    current.status = 'approved';
    clearPreviewTimers();
    if (!fromOverlay) await closeOverlay();
    await processApproved(current);
    const shots = peer();
    if (shots?.getPendingScreenshot()) await shots.approveCurrentPreview(true);
  }

  async function skipCurrentPreview(fromOverlay = false): Promise<void> {
    const current = pending;
    if (!current || current.status !== 'pending') return;
    current.status = 'skipped';
    clearPreviewTimers();
    if (!fromOverlay) await closeOverlay();
    emit({ type: 'cam_capture_skipped', clientUid: current.capture.client_uid });
    if (pending === current) pending = null;
    const shots = peer();
    if (shots?.getPendingScreenshot()) await shots.skipCurrentPreview(true);
  }

  function remember(uid: string): boolean {
    if (processed.has(uid)) return false;
    processed.set(
      uid,
      scheduler.setTimeout(() => processed.delete(uid), PROCESSED_MEMORY_MS),
    );
    return true;
  }

  async function saveToQueue(photo: CamPhoto): Promise<void> {
    const stamp = isoNow(scheduler);
    const org = deps.org.get();
    const item: CamCaptureQueueItem = {
      ...photo,
      ...(target?.kind === 'server' ? { time_entry_id: target.id } : {}),
      ...(target?.kind === 'offline' ? { offline_time_entry_client_uid: target.uid } : {}),
      ...(projectId !== null ? { project_id: projectId } : {}),
      ...(org ? { organization_id: org } : {}),
      status: 'queued',
      retry_count: 0,
      created_at: stamp,
      updated_at: stamp,
    };
    await deps.queue.add(item);
    emit({ type: 'cam_capture_queued', clientUid: photo.client_uid });
  }

  async function processApproved(current: PendingCamCapture): Promise<void> {
    const photo = current.capture;
    try {
      if (current.generation !== generation || target === null) {
        log.info(`${TAG} Ignoring capture ${photo.client_uid}; timer session is no longer active`);
        return;
      }
      if (!remember(photo.client_uid)) {
        log.info(`${TAG} Capture ${photo.client_uid} already processed, skipping duplicate approval`);
        return;
      }
      const org = deps.org.get();
      if (org) {
        try {
          await deps.capStore.decrementRemaining(org);
          if (!(await deps.capStore.canCapture(org)).allowed) emit({ type: 'cam_capture_cap_reached', organizationId: org });
        } catch (error) {
          log.warn(`${TAG} Allowance update failed:`, errorMessage(error));
        }
      }
      const here = target;
      let reachable = false;
      try {
        reachable = here.kind === 'server' && (await deps.isBackendReachable());
      } catch {
        reachable = false;
      }
      if (reachable && here.kind === 'server') {
        try {
          await deps.upload(here.id, photo);
          emit({ type: 'cam_capture_uploaded', clientUid: photo.client_uid });
          return;
        } catch (error) {
          log.warn(`${TAG} ⚠️ Online API upload failed, falling back to offline local queue:`, errorMessage(error));
        }
      }
      await saveToQueue(photo);
    } catch (error) {
      log.error(`${TAG} Failed to process capture ${photo.client_uid}:`, errorMessage(error));
    } finally {
      if (pending === current) pending = null;
    }
  }

  const offAction = deps.overlay.onAction((payload) => {
    const current = pending;
    if (!current || current.status !== 'pending') return;
    const uid = payload?.client_uid;
    if (uid && uid !== current.capture.client_uid) return;
    if (payload?.action === 'upload') void approveCurrentPreview(true);
    else if (payload?.action === 'skip') void skipCurrentPreview(true);
  });

  deps.preferences.subscribe((prefs) => updateSettings(prefs));

  const service = {
    subscribe(listener: Listener): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    updateSettings,
    getSettings: (): CamCaptureSettings => ({ ...settings }),
    start,
    startOffline,
    stop,
    captureAndProcess,
    isCapturingState: () => capturing,
    getPendingCamCapture: (): PendingCamCapture | null => (pending?.status === 'pending' ? pending : null),
    isTracking: () => target !== null && settings.enabled,
    approveCurrentPreview,
    skipCurrentPreview,
    // Removes the overlay listener (tests and teardown).
    dispose(): void {
      offAction();
      stop();
      for (const timer of processed.values()) scheduler.clearTimeout(timer);
      processed.clear();
    },
  };
  return service;
}

export type CamCaptureService = ReturnType<typeof createCamCaptureService>;

// The face the screenshot service sees of this one.
export function camPreviewPort(service: CamCaptureService): CamPreviewPort {
  return {
    isEnabled: () => service.getSettings().enabled,
    isCapturingState: () => service.isCapturingState(),
    getPendingCamCapture: (): PendingCamCapturePreview | null => service.getPendingCamCapture(),
    captureNow: () => service.captureAndProcess(),
    approveCurrentPreview: (fromOverlay) => service.approveCurrentPreview(fromOverlay),
    skipCurrentPreview: (fromOverlay) => service.skipCurrentPreview(fromOverlay),
  };
}

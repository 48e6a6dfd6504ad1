import { HttpError } from '../foundation/http';
import { createLogger } from '../foundation/logger';
import type { ReachabilityResult } from '../foundation/reachability';
import { errorMessage, isoNow, type Scheduler, type TimerHandle } from '../foundation/timers';
import type { ImageConversion } from './imageConversion';
import type { ScreenshotNative } from './screenshotNative';
import type { ScreenshotQueueStore } from './screenshotQueueStore';
import type { UploadCapture } from './screenshotApi';
import type { PendingScreenshot, ScreenshotEvent, ScreenshotQueueItem } from './types';

const shotLog = createLogger('Screenshot');
const queueLog = createLogger('SSQueue');

export const DRAIN_TICK_MS = 30000;
export const DRAIN_TICK_MIN_GAP_MS = 20000;
export const FAILED_ITEM_COOLDOWN_MS = 30000;
export const RECHECK_EVERY = 5;

export interface UploadPorts {
  scheduler: Scheduler;
  native: Pick<ScreenshotNative, 'save' | 'read' | 'remove'>;
  queue: ScreenshotQueueStore;
  api: {
    upload(timeEntryId: number, capture: UploadCapture, options?: { isFinal?: boolean }): Promise<unknown>;
    reconcileExisting(clientUid: string): Promise<boolean>;
  };
  conversion: Pick<ImageConversion, 'convertPngBase64ToWebpBase64' | 'fallbackWebpBase64'>;
  org: { get(): number | null; set(id: number | null): void };
  reachability: {
    isBackendReachable(): Promise<boolean>;
    checkBackendReachable(retries?: number): Promise<ReachabilityResult>;
  };
  isStaleTimeEntryError(message: string, status: number | null): boolean;
  resetStaleTimer(entryId: number, source: string): Promise<unknown>;
  refreshCapData(): Promise<void>;
}

export interface UploadHost {
  emit(event: ScreenshotEvent): void;
  // Drops the service's pending capture when it is this one.
  release(pending: PendingScreenshot): void;
}

// Server failure → the code stored with the item and whether it uses up an attempt.
export function classifyFailure(status: number | null | undefined, code?: string | null): { code: string; counts: boolean } {
  const s = status ?? 0;
  if (s === 401 || s === 403 || s === 419) return { code: 'authentication_blocked', counts: false };
  if (s === 402) return { code: code || 'upload_failed', counts: false };
  if (s === 422) return { code: 'validation_failed', counts: false };
  if (s >= 500) return { code: 'server_unavailable', counts: true };
  return { code: 'upload_failed', counts: true };
}

export function directBackoffMs(consecutiveFailures: number): number {
  return Math.min(5000 * 2 ** Math.max(0, consecutiveFailures - 1), 60000);
}

const statusOf = (error: unknown): number => (error instanceof HttpError ? error.status : 0);

// The upload path of approved captures, the screenshot queue and its drain.
export function createScreenshotUploads(ports: UploadPorts, host: UploadHost) {
  const { scheduler, queue } = ports;
  const inProgress = new Set<string>();
  let consecutiveFailures = 0;
  let backoffUntil = 0;
  let draining = false;
  let lastTickDrainAt: number | null = null;
  let drainTimer: TimerHandle | null = null;
  const time = () => isoNow(scheduler);

  async function networkLost(error: unknown): Promise<boolean> {
    if (error instanceof HttpError && (error.isNetworkError || error.status === 0)) return true;
    if (!(error instanceof HttpError)) {
      const message = errorMessage(error);
      if (/Network|timeout|fetch/.test(message)) return true;
    }
    try {
      return !(await ports.reachability.checkBackendReachable(0)).reachable;
    } catch {
      return true;
    }
  }

  // WebP through the native encoder; a second plain encode; the PNG as a last resort.
  async function prepareStoredImage(pending: PendingScreenshot): Promise<string> {
    const { client_uid: uid, image_data: png } = pending.screenshot;
    try {
      return await ports.conversion.convertPngBase64ToWebpBase64(png, `screenshot_${uid}.webp`);
    } catch {
      try {
        return await ports.conversion.fallbackWebpBase64(png);
      } catch {
        return png;
      }
    }
  }

  async function newItem(pending: PendingScreenshot, status: ScreenshotQueueItem['status']): Promise<ScreenshotQueueItem> {
    const shot = pending.screenshot;
    const saved = await ports.native.save(shot.client_uid, await prepareStoredImage(pending));
    const stamp = time();
    return {
      client_uid: shot.client_uid,
      time_entry_id: pending.timeEntryId,
      offline_time_entry_client_uid: pending.offlineTimeEntryClientUid,
      organization_id: ports.org.get(),
      width: shot.width,
      height: shot.height,
      mime_type: 'image/webp',
      captured_at: shot.captured_at,
      source: 'desktop',
      is_final: true,
      image_data_path: saved.file_path,
      file_size: saved.file_size,
      image_data_inline: null,
      status,
      last_error: null,
      retry_count: 0,
      error_code: null,
      next_retry_at: null,
      sync_started_at: null,
      sync_owner_id: null,
      created_at: stamp,
      updated_at: stamp,
    };
  }

  async function queueForOfflineSync(pending: PendingScreenshot): Promise<void> {
    const uid = pending.screenshot.client_uid;
    try {
      const existing = await queue.getByClientUid(uid);
      if (existing?.status === 'pending_review') {
        const org = ports.org.get();
        await queue.update(uid, (item) => ({
          status: 'queued',
          time_entry_id: pending.timeEntryId ?? item.time_entry_id,
          offline_time_entry_client_uid: pending.offlineTimeEntryClientUid ?? item.offline_time_entry_client_uid,
          organization_id: org ? org : item.organization_id,
          last_error: null,
        }));
      } else {
        await queue.add(await newItem(pending, 'queued'));
      }
      host.emit({ type: 'screenshot_queued', clientUid: uid });
    } catch (error) {
      queueLog.error(`${time()} enqueue FAIL uid=${uid}: ${errorMessage(error)}`);
      pending.status = 'failed';
      pending.error = 'Failed to queue for offline sync';
      host.emit({ type: 'upload_failed', clientUid: uid, error: 'Failed to queue' });
    }
  }

  async function persistPendingReview(pending: PendingScreenshot): Promise<void> {
    if (await queue.getByClientUid(pending.screenshot.client_uid)) return;
    await queue.add(await newItem(pending, 'pending_review'));
  }

  // A capture that went up without a preview has no queue record; keep it for the
  // drain so a refused upload is retried rather than lost.
  async function keepFailedCapture(pending: PendingScreenshot, message: string, error: unknown): Promise<void> {
    try {
      const { code, counts } = classifyFailure(statusOf(error), error instanceof HttpError ? error.code : null);
      await queue.add(await newItem(pending, 'queued'));
      await queue.markAsFailed(pending.screenshot.client_uid, message, counts, code);
    } catch (keepError) {
      queueLog.error(`${time()} enqueue FAIL uid=${pending.screenshot.client_uid}: ${errorMessage(keepError)}`);
    }
  }

  async function uploadApproved(pending: PendingScreenshot): Promise<void> {
    const uid = pending.screenshot.client_uid;
    if (inProgress.has(uid)) {
      shotLog.info(`Upload already in progress for ${uid}, skipping duplicate`);
      return;
    }
    const wait = backoffUntil - scheduler.now();
    if (wait > 0) {
      shotLog.info(`In backoff period, waiting ${Math.ceil(wait / 1000)}s before retry`);
      scheduler.setTimeout(() => void uploadApproved(pending), wait + 100);
      return;
    }
    inProgress.add(uid);
    pending.status = 'uploading';
    host.emit({ type: 'upload_started', clientUid: uid });
    try {
      if (pending.timeEntryId === null) {
        shotLog.info(`No server time entry ID, queueing ${uid} for offline sync`);
        await queueForOfflineSync(pending);
        return;
      }
      if (!(await ports.reachability.isBackendReachable())) {
        shotLog.info(`Backend not reachable, queuing ${uid} for offline sync`);
        await queueForOfflineSync(pending);
        return;
      }
      try {
        await ports.api.upload(pending.timeEntryId, pending.screenshot, { isFinal: true });
      } catch (error) {
        if (await networkLost(error)) {
          shotLog.warn(`Network lost during upload for ${uid}; queueing for offline sync`);
          await queueForOfflineSync(pending);
          return;
        }
        const message = errorMessage(error);
        const stale = ports.isStaleTimeEntryError(message, statusOf(error));
        if (stale) {
          await ports.resetStaleTimer(pending.timeEntryId, 'screenshotService');
          host.emit({ type: 'stale_timer_detected', timeEntryId: pending.timeEntryId });
        }
        pending.status = 'failed';
        pending.error = message;
        consecutiveFailures += 1;
        const backoff = directBackoffMs(consecutiveFailures);
        backoffUntil = scheduler.now() + backoff;
        shotLog.error(
          `Upload FAILED for ${uid}: ${message} (fails: ${consecutiveFailures}, backoff: ${backoff}ms) - timer continues`,
        );
        host.emit({ type: 'upload_failed', clientUid: uid, error: message });
        const review = await queue.getByClientUid(uid);
        if (review?.status === 'pending_review') await queue.markAsFailed(uid, message, true, null);
        else if (!review && !stale) await keepFailedCapture(pending, message, error);
        return;
      }
      pending.status = 'uploaded';
      consecutiveFailures = 0;
      backoffUntil = 0;
      host.emit({ type: 'upload_complete', clientUid: uid });
      const review = await queue.getByClientUid(uid);
      if (review?.status === 'pending_review') await queue.removeByClientUid(uid);
    } catch (error) {
      shotLog.error(`Upload path failed for ${uid}:`, error);
    } finally {
      inProgress.delete(uid);
      host.release(pending);
    }
  }

  async function drainItem(item: ScreenshotQueueItem, counts: { synced: number; failed: number }): Promise<'next' | 'stop'> {
    const uid = item.client_uid;
    await queue.markAsSyncing(uid);
    let image: string;
    if (item.image_data_path) {
      try {
        image = await ports.native.read(item.image_data_path);
      } catch (error) {
        await queue.markAsPermanentlyFailed(uid, `Local screenshot file is unavailable: ${errorMessage(error)}`, 'local_media_missing');
        counts.failed += 1;
        return 'next';
      }
    } else if (item.image_data_inline) {
      image = item.image_data_inline;
    } else {
      await queue.markAsPermanentlyFailed(uid, 'Screenshot payload is unavailable locally', 'local_media_missing');
      counts.failed += 1;
      return 'next';
    }
    const entryId = item.time_entry_id!;
    try {
      await ports.api.upload(
        entryId,
        { client_uid: uid, image_data: image, width: item.width, height: item.height, mime_type: item.mime_type, captured_at: item.captured_at },
        { isFinal: item.is_final },
      );
      await queue.markAsSynced(uid);
      await deleteFile(item);
      counts.synced += 1;
      return 'next';
    } catch (error) {
      const message = errorMessage(error);
      if (await networkLost(error)) {
        await queue.markAsQueued(uid);
        queueLog.warn(`${time()} backend unavailable for uid=${uid}; leaving item queued`);
        return 'stop';
      }
      if (ports.isStaleTimeEntryError(message, statusOf(error))) {
        queueLog.warn(
          `${time()} Time entry not ready on server for uid=${uid}, entryId=${entryId}. Preserving screenshot in queue for reconciliation.`,
        );
        if ((item.retry_count ?? 0) + 1 >= 3) await queue.markAsPermanentlyFailed(uid, message, 'stale_time_entry');
        else await queue.markAsFailed(uid, message, true, null);
        counts.failed += 1;
      } else {
        try {
          if (await ports.api.reconcileExisting(uid)) {
            await queue.markAsSynced(uid);
            await deleteFile(item);
            counts.synced += 1;
            return 'next';
          }
        } catch {
          queueLog.warn(`reconciliation unavailable uid=${uid}`);
        }
        const { code, counts: consumes } = classifyFailure(statusOf(error), error instanceof HttpError ? error.code : null);
        await queue.markAsFailed(uid, message, consumes, code);
        counts.failed += 1;
      }
      queueLog.warn(`${time()} upload FAIL uid=${uid}: ${message} - timer continues`);
      return 'next';
    }
  }

  async function deleteFile(item: ScreenshotQueueItem): Promise<void> {
    if (!item.image_data_path) return;
    try {
      await ports.native.remove(item.image_data_path);
    } catch (error) {
      queueLog.warn(`Could not delete file ${item.image_data_path}:`, error);
    }
  }

  async function syncQueuedScreenshots(): Promise<{ synced: number; failed: number }> {
    const counts = { synced: 0, failed: 0 };
    if (draining) {
      queueLog.info(`${time()} drain SKIP: already syncing`);
      return counts;
    }
    draining = true;
    try {
      const pending = await queue.getPending();
      if (pending.length === 0) return counts;
      const status = await ports.reachability.checkBackendReachable();
      queueLog.info(`${time()} status: reachable=${String(status.reachable)}, authValid=${String(status.authValid)}, pending=${pending.length}`);
      if (!status.reachable) {
        queueLog.info(`${time()} drain SKIP: backend not reachable`);
        return counts;
      }
      if (!status.authValid) {
        queueLog.info(`${time()} drain SKIP: authentication invalid (session expired?)`);
        return counts;
      }
      for (let index = 0; index < pending.length; index += 1) {
        const item = pending[index]!;
        const position = index + 1;
        if (item.status === 'failed') {
          const since = scheduler.now() - Date.parse(item.updated_at);
          if (Number.isFinite(since) && since < FAILED_ITEM_COOLDOWN_MS) {
            queueLog.info(`SKIP uid=${item.client_uid}: backoff active (${Math.ceil((FAILED_ITEM_COOLDOWN_MS - since) / 1000)}s left)`);
            continue;
          }
        }
        if (!item.time_entry_id) {
          await queue.markAsDependencyBlocked(item.client_uid);
          continue;
        }
        if ((item.retry_count ?? 0) >= 3) continue;
        if (position % RECHECK_EVERY === 0) {
          const again = await ports.reachability.checkBackendReachable();
          if (!again.reachable || !again.authValid) {
            queueLog.warn(`${time()} ABORT: backend/auth became unavailable`);
            break;
          }
        }
        const remembered = ports.org.get();
        if (item.organization_id) ports.org.set(item.organization_id);
        let outcome: 'next' | 'stop';
        try {
          outcome = await drainItem(item, counts);
        } finally {
          if (item.organization_id) ports.org.set(remembered);
        }
        if (outcome === 'stop') break;
      }
      await queue.removeSynced();
      queueLog.info(`${time()} drain COMPLETE: synced=${counts.synced}, failed=${counts.failed}`);
      return counts;
    } catch (error) {
      queueLog.error(`${time()} drain error:`, error);
      return counts;
    } finally {
      draining = false;
      queueLog.info('drain END');
      if (counts.synced > 0) await ports.refreshCapData().catch(() => undefined);
    }
  }

  async function tick(): Promise<void> {
    try {
      if (lastTickDrainAt !== null && scheduler.now() - lastTickDrainAt < DRAIN_TICK_MIN_GAP_MS) return;
      const pending = await queue.getPending();
      if (pending.length === 0) return;
      const reachable = await ports.reachability.isBackendReachable();
      queueLog.info(`${time()} tick: pending=${pending.length}, reachable=${String(reachable)}`);
      if (!reachable) return;
      lastTickDrainAt = scheduler.now();
      await syncQueuedScreenshots();
    } catch (error) {
      queueLog.error(`${time()} tick error:`, error);
    }
  }

  function startDrainTimer(): void {
    if (drainTimer !== null) return;
    queueLog.info('drain tick STARTED (every 30s)');
    drainTimer = scheduler.setInterval(tick, DRAIN_TICK_MS);
  }

  function stopDrainTimer(): void {
    if (drainTimer === null) return;
    scheduler.clearInterval(drainTimer);
    drainTimer = null;
  }

  async function promotePendingReviewsToQueue(): Promise<number> {
    const reviews = await queue.getPendingReview();
    for (const item of reviews) await queue.markAsQueued(item.client_uid);
    queueLog.info(`Promoted ${reviews.length} pending-review screenshots to queued`);
    return reviews.length;
  }

  return {
    uploadApproved,
    queueForOfflineSync,
    persistPendingReview,
    syncQueuedScreenshots,
    startDrainTimer,
    stopDrainTimer,
    tick,
    promotePendingReviewsToQueue,
    recoverSyncingToQueue: () => queue.recoverSyncing(),
    resetScreenshotRetry: (uid: string) => queue.resetRetry(uid),
    getQueuedCount: async () => (await queue.getPending()).length,
  };
}

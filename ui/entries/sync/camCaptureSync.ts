import { endpoints } from '../../foundation/endpoints';
import type { HttpClient } from '../../foundation/http';
import type { Scheduler } from '../../foundation/timers';
import { failureMessage, failureStatus } from '../timeEntryFailures';
import type { CamCaptureSyncItem, CamCaptureSyncQueue, TimeEntryIdMap } from './mediaQueues';
import { log } from '../../foundation/logger';

export const CAM_BATCH_SIZE = 10;
export const MAX_CAM_ATTEMPTS = 5;

interface CaptureResult {
  client_uid?: string;
  status?: string;
  error?: string | null;
}

function record(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

function results(value: unknown): CaptureResult[] {
  return Array.isArray(value) ? (value as CaptureResult[]) : [];
}

// Which failures of the batch request use up one of a capture's attempts.
export function classifyCamFailure(error: unknown): { code: string; consumes: boolean } {
  const status = failureStatus(error);
  const networkError = typeof error === 'object' && error !== null && (error as { isNetworkError?: unknown }).isNetworkError === true;
  if (status === 0 || networkError) return { code: 'offline', consumes: false };
  if (status === 401 || status === 403 || status === 419) return { code: 'authentication_blocked', consumes: false };
  if (status === 422) return { code: 'validation_failed', consumes: false };
  if (status >= 500) return { code: 'server_unavailable', consumes: true };
  return { code: 'upload_failed', consumes: true };
}

const acknowledged = (status: string | undefined) => status === 'synced' || status === 'existing';

export async function syncCamCaptures(
  queue: CamCaptureSyncQueue,
  map: TimeEntryIdMap,
  client: HttpClient,
  scheduler: Scheduler,
): Promise<{ synced: number; failed: number }> {
  const counts = { synced: 0, failed: 0 };
  if (map.size > 0) {
    const n = await queue.applyTimeEntryMapping(map);
    log.info(`[SyncManager] Applied time entry mapping to ${n} offline webcam captures`);
  }
  const ready: (CamCaptureSyncItem & { time_entry_id: number })[] = [];
  for (const capture of await queue.getPending()) {
    let entryId = capture.time_entry_id ?? null;
    const offline = capture.offline_time_entry_client_uid ?? null;
    if (entryId === null && offline) entryId = map.get(offline) ?? null;
    if (entryId === null) {
      log.info(`[SyncManager] ⏳ Cam capture ${capture.client_uid} waiting for time entry ${String(offline)} to finish sync`);
      await queue.markAsDependencyBlocked(capture.client_uid);
      continue;
    }
    ready.push({ ...capture, time_entry_id: entryId });
  }

  for (let i = 0; i < ready.length; i += CAM_BATCH_SIZE) {
    const now = scheduler.now();
    const group = ready.slice(i, i + CAM_BATCH_SIZE).filter((c) => {
      if (c.retry_count >= MAX_CAM_ATTEMPTS) return false;
      if (c.status !== 'failed') return true;
      const due = Date.parse(c.next_retry_at ?? c.updated_at ?? '');
      return Number.isNaN(due) || due <= now;
    });
    if (group.length === 0) continue;
    const uids = group.map((c) => c.client_uid);
    await queue.markAsSyncing(uids);
    const reconcile = async (warning: string): Promise<CaptureResult[]> => {
      try {
        return results(record(await client.post(endpoints.sync.camCapturesReconcile, { client_uids: uids })).results);
      } catch (error) {
        log.warn(warning, error);
        return [];
      }
    };
    let answer: Record<string, unknown>;
    try {
      answer = record(
        await client.post(endpoints.sync.camCapturesBatch, {
          captures: group.map((c) => ({
            client_uid: c.client_uid,
            time_entry_id: c.time_entry_id,
            project_id: c.project_id ?? null,
            captured_at: c.captured_at,
            image_data: c.image_data,
            width: c.width,
            height: c.height,
            mime_type: c.mime_type,
          })),
        }),
      );
    } catch (error) {
      log.error('[SyncManager] ❌ Batch sync failed for webcam capture chunk:', error);
      const { code, consumes } = classifyCamFailure(error);
      const message = failureMessage(error) || 'Webcam batch sync failed';
      const found = await reconcile('[SyncManager] Webcam reconciliation unavailable after failed batch:');
      for (const capture of group) {
        if (acknowledged(found.find((r) => r.client_uid === capture.client_uid)?.status)) {
          await queue.remove(capture.client_uid);
          counts.synced += 1;
        } else {
          await queue.markAsFailed(capture.client_uid, message, consumes, code);
          counts.failed += 1;
        }
      }
      continue;
    }
    if (answer.status !== 'success') {
      for (const capture of group) {
        await queue.markAsFailed(capture.client_uid, 'Invalid batch response', true);
        counts.failed += 1;
      }
      continue;
    }
    let list = results(answer.results ?? answer.data);
    const named = new Set(list.map((r) => r.client_uid));
    if (named.size !== uids.length || !uids.every((u) => named.has(u))) {
      list = await reconcile('[SyncManager] Webcam reconciliation unavailable:');
    }
    let ok = 0;
    for (const capture of group) {
      const found = list.find((r) => r.client_uid === capture.client_uid);
      if (acknowledged(found?.status)) {
        await queue.remove(capture.client_uid);
        counts.synced += 1;
        ok += 1;
      } else {
        const message =
          found?.status === 'failed' ? found.error || 'Capture rejected by server' : 'Capture was not acknowledged by server';
        await queue.markAsFailed(capture.client_uid, message, true);
        counts.failed += 1;
      }
    }
    log.info(`[SyncManager] ✅ Webcam batch acknowledged=${ok}/${group.length}`);
  }
  return counts;
}

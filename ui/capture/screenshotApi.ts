import { endpoints } from '../foundation/endpoints';
import { getActiveOrganizationId, http as defaultHttp, HttpError, type HttpClient } from '../foundation/http';
import { createLogger } from '../foundation/logger';
import { base64ToBytes } from '../foundation/base64';
import type { ImageConversion } from './imageConversion';

const quotaLog = createLogger('ScreenshotApi');
const uploadLog = createLogger('ScreenshotUpload');

export interface ScreenshotQuota {
  plan_key: string;
  user_cap: number | null;
  remaining: number | null;
  user_used: number;
}

export interface UploadCapture {
  client_uid: string;
  image_data: string;
  width: number;
  height: number;
  mime_type: string;
  captured_at: string;
}

export interface ReconcileAnswer {
  status?: string;
  results?: { client_uid?: string; status?: string }[];
}

// The screenshot endpoints: the allowance, the upload and the reconcile.
export function createScreenshotApi(conversion: ImageConversion, client: HttpClient = defaultHttp) {
  async function getQuota(organizationId?: number | null): Promise<ScreenshotQuota | null> {
    try {
      const query = organizationId ? `?organization_id=${encodeURIComponent(String(organizationId))}` : '';
      const answer = await client.getShared<{ data?: ScreenshotQuota }>(`${endpoints.screenshots.quota}${query}`);
      return answer?.data ?? null;
    } catch (error) {
      quotaLog.warn('Failed to fetch quota:', error);
      return null;
    }
  }

  // The image is always sent as WebP: converted here, else re-encoded without limits,
  // else the decoded bytes as they are (still labelled WebP).
  async function prepareImage(capture: UploadCapture): Promise<Blob> {
    const data = stripDataUrl(capture.image_data);
    // Already WebP (read back from the queue): a second lossy encode would only lose detail.
    if (data.startsWith('UklGR')) return new Blob([base64ToBytes(data) as BlobPart], { type: 'image/webp' });
    try {
      const webp = await conversion.convertPngToWebp(capture);
      return new Blob([webp.bytes as BlobPart], { type: 'image/webp' });
    } catch (error) {
      uploadLog.warn(`WEBP conversion failed for ${capture.client_uid}, creating WEBP fallback:`, error);
      try {
        const bytes = await conversion.fallbackWebp(capture.image_data);
        return new Blob([bytes as BlobPart], { type: 'image/webp' });
      } catch {
        return new Blob([base64ToBytes(stripDataUrl(capture.image_data)) as BlobPart], { type: 'image/webp' });
      }
    }
  }

  async function upload(timeEntryId: number, capture: UploadCapture, options: { isFinal?: boolean } = {}): Promise<unknown> {
    const isFinal = options.isFinal ?? true;
    uploadLog.info(`entryId=${timeEntryId} orgId=${String(getActiveOrganizationId())} client_uid=${capture.client_uid}`);
    const form = new FormData();
    form.append('image', await prepareImage(capture), `screenshot_${capture.client_uid}.webp`);
    form.append('type', 'screen');
    form.append('captured_at', capture.captured_at);
    form.append('source', 'desktop');
    form.append('client_uid', capture.client_uid);
    form.append('is_final', isFinal ? '1' : '0');
    try {
      const answer = await client.postForm<{ data?: unknown }>(endpoints.screenshots.upload(timeEntryId), form);
      uploadLog.info(`entryId=${timeEntryId} status=200 message=uploaded`);
      return answer?.data;
    } catch (error) {
      const status = error instanceof HttpError ? error.status : 0;
      uploadLog.warn(`entryId=${timeEntryId} status=${status} message=${error instanceof Error ? error.message : String(error)}`);
      throw error;
    }
  }

  // Whether the server already holds this capture.
  async function reconcileExisting(clientUid: string): Promise<boolean> {
    const answer = await client.post<ReconcileAnswer>(endpoints.screenshots.reconcile, { client_uids: [clientUid] });
    return answer?.status === 'success' && answer.results?.[0]?.status === 'existing';
  }

  return { getQuota, upload, reconcileExisting };
}

export type ScreenshotApi = ReturnType<typeof createScreenshotApi>;

export function stripDataUrl(data: string): string {
  const comma = data.startsWith('data:') ? data.indexOf(',') : -1;
  return comma >= 0 ? data.slice(comma + 1) : data;
}

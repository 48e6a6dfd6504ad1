import { base64ToBytes } from '../../foundation/base64';
import { endpoints } from '../../foundation/endpoints';
import { http as defaultHttp, type HttpClient } from '../../foundation/http';
import type { CamPhoto } from './camCaptureQueueStore';

const UPLOAD_LIMIT_MS = 20000;

// The direct upload of one approved photo to its server time entry.
export async function uploadCamPhoto(timeEntryId: number, photo: CamPhoto, client: HttpClient = defaultHttp): Promise<unknown> {
  const type = photo.mime_type || 'image/webp';
  const name = `${photo.client_uid}.${type.includes('webp') ? 'webp' : 'jpg'}`;
  const form = new FormData();
  form.append('client_uid', photo.client_uid);
  form.append('time_entry_id', String(timeEntryId));
  form.append('captured_at', photo.captured_at);
  form.append('image', new Blob([base64ToBytes(photo.image_data) as BlobPart], { type }), name);
  return client.postForm(endpoints.camCaptures.upload, form, UPLOAD_LIMIT_MS);
}

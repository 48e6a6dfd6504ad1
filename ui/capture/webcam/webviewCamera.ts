import { sleep, systemScheduler, type Scheduler } from '../../foundation/timers';
import type { CamPhoto } from './camCaptureQueueStore';

export const MAX_PHOTO_SIDE = 1280;
const FRAME_WAIT_MS = 15000;
const FRAME_POLL_MS = 50;
const BUSY_RETRY_MS = 350;
const QUALITY = 0.75;

export const NO_CAMERA_API =
  'Camera access API (navigator.mediaDevices.getUserMedia) is not supported on this device or webview.';
export const CAMERA_BUSY =
  'Camera is currently in use by another application (e.g. Zoom, Teams). Please close the camera in that app.';
export const NO_CAMERA_DEVICE = 'No camera device detected. Please ensure your webcam is connected.';
export const CAMERA_DENIED = 'Camera permission was denied. Please allow camera access in System Settings.';
export const FRAME_TIMEOUT = 'Webcam frame timeout: camera stream did not supply frame data in time';

// The longer side at most 1280, the ratio kept; 0 × 0 (unknown) reads as 1280 × 720.
export function photoSize(width: number, height: number): { width: number; height: number } {
  const w = width > 0 ? width : 1280;
  const h = height > 0 ? height : 720;
  if (w <= MAX_PHOTO_SIDE && h <= MAX_PHOTO_SIDE) return { width: w, height: h };
  const scale = MAX_PHOTO_SIDE / Math.max(w, h);
  return { width: Math.round(w * scale), height: Math.round(h * scale) };
}

const nameOf = (error: unknown) => (error as { name?: string } | null)?.name ?? '';
const messageOf = (error: unknown) => (error instanceof Error ? error.message : typeof error === 'string' ? error : '');

function isBusy(error: unknown): boolean {
  const name = nameOf(error);
  const message = messageOf(error).toLowerCase();
  return name === 'NotReadableError' || name === 'TrackStartError' || message.includes('busy') || message.includes('start');
}

export interface WebviewCameraDeps {
  mediaDevices(): Pick<MediaDevices, 'getUserMedia'> | null;
  document?: Document;
  scheduler?: Scheduler;
  newUid(): string;
}

// A photo through the web view's own camera access, the camera released on every path.
export function createWebviewCamera(deps: WebviewCameraDeps) {
  const scheduler = deps.scheduler ?? systemScheduler;

  async function openStream(media: Pick<MediaDevices, 'getUserMedia'>): Promise<MediaStream> {
    try {
      return await media.getUserMedia({
        audio: false,
        video: { width: { ideal: 640 }, height: { ideal: 480 }, frameRate: { ideal: 15, max: 30 } },
      });
    } catch {
      // some drivers refuse the size or rate; any picture will do
    }
    try {
      return await media.getUserMedia({ audio: false, video: true });
    } catch (error) {
      if (isBusy(error)) {
        await sleep(BUSY_RETRY_MS, scheduler);
        try {
          return await media.getUserMedia({ audio: false, video: true });
        } catch (retryError) {
          throw new Error(CAMERA_BUSY, { cause: retryError });
        }
      }
      const name = nameOf(error);
      if (name === 'NotFoundError' || name === 'DevicesNotFoundError') throw new Error(NO_CAMERA_DEVICE, { cause: error });
      if (name === 'NotAllowedError' || name === 'PermissionDeniedError') throw new Error(CAMERA_DENIED, { cause: error });
      throw new Error(messageOf(error) || 'Failed to open camera stream.', { cause: error });
    }
  }

  async function waitForFrame(video: HTMLVideoElement): Promise<void> {
    const until = scheduler.now() + FRAME_WAIT_MS;
    for (;;) {
      const sized = video.videoWidth > 0 && video.videoHeight > 0;
      if (sized && video.readyState >= 2) return;
      if (scheduler.now() >= until) {
        if (sized) return;
        throw new Error(FRAME_TIMEOUT);
      }
      await sleep(FRAME_POLL_MS, scheduler);
    }
  }

  function encode(canvas: HTMLCanvasElement): { data: string; mime: string } {
    // Some web views quietly answer PNG for WebP; only a real WebP counts.
    const webp = canvas.toDataURL('image/webp', QUALITY);
    if (webp.startsWith('data:image/webp')) return { data: webp, mime: 'image/webp' };
    return { data: canvas.toDataURL('image/jpeg', QUALITY), mime: 'image/jpeg' };
  }

  async function takePhoto(): Promise<CamPhoto> {
    const media = deps.mediaDevices();
    if (!media || typeof media.getUserMedia !== 'function') throw new Error(NO_CAMERA_API);
    const stream = await openStream(media);
    const doc = deps.document ?? document;
    const video = doc.createElement('video');
    try {
      video.muted = true;
      video.playsInline = true;
      video.srcObject = stream;
      await video.play().catch(() => undefined);
      await waitForFrame(video);
      const size = photoSize(video.videoWidth, video.videoHeight);
      const canvas = doc.createElement('canvas');
      canvas.width = size.width;
      canvas.height = size.height;
      const context = canvas.getContext('2d');
      if (!context) throw new Error('Failed to capture webcam photo');
      context.drawImage(video, 0, 0, size.width, size.height);
      const { data, mime } = encode(canvas);
      return {
        client_uid: deps.newUid(),
        image_data: data.slice(data.indexOf(',') + 1),
        width: size.width,
        height: size.height,
        mime_type: mime,
        captured_at: new Date(scheduler.now()).toISOString(),
      };
    } finally {
      for (const track of stream.getTracks()) track.stop();
      video.srcObject = null;
    }
  }

  return { takePhoto };
}

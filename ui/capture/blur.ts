import { createLogger } from '../foundation/logger';
import { errorMessage, systemScheduler, type Scheduler } from '../foundation/timers';

const log = createLogger('Blur');
export const BLUR_INTENSITY = 0.15;

// Sum of every step-th byte modulo 65536: cheap evidence that the pixels changed.
export function pixelChecksum(bytes: ArrayLike<number> | null | undefined): number {
  try {
    if (!bytes) return -1;
    const step = Math.max(4, Math.floor(bytes.length / 1000));
    let sum = 0;
    for (let i = 0; i < bytes.length; i += step) sum = (sum + bytes[i]!) % 65536;
    return sum;
  } catch {
    return -1;
  }
}

export function blurCanvasSize(width: number, height: number, intensity = BLUR_INTENSITY): { width: number; height: number } {
  const k = Math.min(0.5, Math.max(0.05, intensity));
  return { width: Math.max(32, Math.floor(width * k)), height: Math.max(32, Math.floor(height * k)) };
}

function toDataUrl(data: string): string {
  return data.startsWith('data:') ? data : `data:image/png;base64,${data}`;
}

async function decode(data: string): Promise<HTMLImageElement> {
  const image = new Image();
  image.decoding = 'async';
  image.src = toDataUrl(data);
  await image.decode();
  return image;
}

// Strong blur by shrinking the capture to a small canvas and drawing it back at full
// size, both with high-quality smoothing. Any failure gives the original back.
export async function blurImage(
  imageData: string,
  intensity = BLUR_INTENSITY,
  scheduler: Scheduler = systemScheduler,
): Promise<string> {
  const started = scheduler.now();
  try {
    const image = await decode(imageData);
    const W = image.naturalWidth;
    const H = image.naturalHeight;
    const full = document.createElement('canvas');
    full.width = W;
    full.height = H;
    const fullCtx = full.getContext('2d', { willReadFrequently: true });
    if (!fullCtx) throw new Error('2D canvas unavailable');
    fullCtx.drawImage(image, 0, 0);
    const before = pixelChecksum(fullCtx.getImageData(0, 0, W, H).data);

    const size = blurCanvasSize(W, H, intensity);
    const small = document.createElement('canvas');
    small.width = size.width;
    small.height = size.height;
    const smallCtx = small.getContext('2d');
    if (!smallCtx) throw new Error('2D canvas unavailable');
    smallCtx.imageSmoothingEnabled = true;
    smallCtx.imageSmoothingQuality = 'high';
    smallCtx.drawImage(image, 0, 0, size.width, size.height);
    fullCtx.imageSmoothingEnabled = true;
    fullCtx.imageSmoothingQuality = 'high';
    fullCtx.clearRect(0, 0, W, H);
    fullCtx.drawImage(small, 0, 0, W, H);
    const after = pixelChecksum(fullCtx.getImageData(0, 0, W, H).data);
    const output = full.toDataURL('image/png').split(',')[1] ?? '';

    log.info(`method=downscale, intensity=${intensity}, size=${W}x${H}`);
    log.info(`checksum before=${before}, after=${after}, changed=${String(before !== after)}`);
    log.info(`took ${scheduler.now() - started}ms`);
    if (before === after) log.error('WARNING: checksum unchanged - blur may have failed!');
    return output;
  } catch (error) {
    log.error(`FAILED, falling back to original: ${errorMessage(error)}`);
    return imageData;
  }
}

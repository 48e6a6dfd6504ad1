import { base64ToBytes } from '../foundation/base64';
import { createLogger } from '../foundation/logger';
import { errorMessage } from '../foundation/timers';
import { bridgeScreenshotNative, type ScreenshotNative } from './screenshotNative';

const log = createLogger('ImageConversion');

export const WEBP_QUALITY = 0.8;
export const WEBP_MAX_SIDE = 1920;
export const WEBP_MAX_BYTES = 524288;

export interface WebpImage {
  base64: string;
  bytes: Uint8Array;
  size: number;
  width: number;
  height: number;
}

function stripDataUrl(data: string): string {
  const comma = data.startsWith('data:') ? data.indexOf(',') : -1;
  return comma >= 0 ? data.slice(comma + 1) : data;
}

export function base64ByteLength(text: string): number {
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  return Math.max(0, Math.floor((text.length * 3) / 4) - padding);
}

// PNG → WebP within 1920 px and 0.5 MB. The web view cannot encode WebP, so the
// native image facility does the decoding, scaling and encoding on its worker pool
// (quality × 0.95 and, when the first try was too big, size × 0.95, up to 10 retries).
export function createImageConversion(native: ScreenshotNative = bridgeScreenshotNative) {
  async function encode(pngBase64: string, maxSide: number, maxBytes: number): Promise<WebpImage> {
    const answer = await native.encodeWebp({ imageData: pngBase64, quality: WEBP_QUALITY, maxSide, maxBytes });
    return {
      base64: answer.image_data,
      bytes: base64ToBytes(answer.image_data),
      size: answer.size,
      width: answer.width,
      height: answer.height,
    };
  }

  async function convertPngToWebp(capture: { image_data: string }): Promise<WebpImage> {
    try {
      const png = stripDataUrl(capture.image_data);
      const webp = await encode(png, WEBP_MAX_SIDE, WEBP_MAX_BYTES);
      const pngBytes = base64ByteLength(png);
      const saved = pngBytes > 0 ? (1 - webp.size / pngBytes) * 100 : 0;
      log.info(
        [
          '',
          `PNG Size: ${(pngBytes / (1024 * 1024)).toFixed(2)} MB`,
          `WEBP Size: ${Math.round(webp.size / 1024)} KB`,
          `Compression: ${saved.toFixed(1)}%`,
          `Resolution: ${webp.width} x ${webp.height}`,
          `Quality Assessment: ${saved > 70 ? 'High Compression (Check Quality)' : 'Optimized'}`,
        ].join('\n'),
      );
      return webp;
    } catch (error) {
      throw new Error(`WEBP conversion failed: ${errorMessage(error)}`, { cause: error });
    }
  }

  async function convertPngBase64ToWebpBase64(pngBase64: string, fileName: string): Promise<string> {
    try {
      return (await convertPngToWebp({ image_data: pngBase64 })).base64;
    } catch (error) {
      log.warn(`${fileName}: conversion failed`);
      throw new Error(`WEBP base64 conversion failed: ${errorMessage(error)}`, { cause: error });
    }
  }

  // The callers' fallback: WebP at 0.8 at the image's own size, with no size limit.
  async function fallbackWebp(pngBase64: string): Promise<Uint8Array> {
    return (await encode(stripDataUrl(pngBase64), 0, Number.MAX_SAFE_INTEGER)).bytes;
  }

  async function fallbackWebpBase64(pngBase64: string): Promise<string> {
    return (await encode(stripDataUrl(pngBase64), 0, Number.MAX_SAFE_INTEGER)).base64;
  }

  return { convertPngToWebp, convertPngBase64ToWebpBase64, fallbackWebp, fallbackWebpBase64 };
}

export type ImageConversion = ReturnType<typeof createImageConversion>;
export const imageConversion = createImageConversion();

import { invoke } from '../foundation/bridge';
import type { CapturedScreen, SavedScreenshotFile } from '../foundation/bridgeTypes';

export interface WebpResult {
  image_data: string;
  size: number;
  width: number;
  height: number;
  quality: number;
  attempts: number;
  source_width: number;
  source_height: number;
}

export interface WebpRequest {
  imageData: string;
  quality: number;
  maxSide: number;
  maxBytes?: number;
}

// The native commands the screenshot modules use, behind one seam for tests.
export interface ScreenshotNative {
  capturePrimary(): Promise<CapturedScreen>;
  save(clientUid: string, imageData: string): Promise<SavedScreenshotFile>;
  read(filePath: string): Promise<string>;
  remove(filePath: string): Promise<void>;
  encodeWebp(request: WebpRequest): Promise<WebpResult>;
}

export const bridgeScreenshotNative: ScreenshotNative = {
  capturePrimary: () => invoke('capture_primary_screenshot'),
  save: (clientUid, imageData) => invoke('save_screenshot_to_disk', { clientUid, imageData, fileExtension: 'webp' }),
  read: (filePath) => invoke('read_screenshot_from_disk', { filePath }),
  remove: async (filePath) => {
    await invoke('delete_screenshot_file', { filePath });
  },
  encodeWebp: (request) => invoke('image:encode_webp', request),
};

import { invoke } from '../foundation/bridge';
import type { CapturedScreen, CommandArgs, CommandResult, SavedScreenshotFile } from '../foundation/bridgeTypes';

// The bridge catalogue declares these once.
export type WebpRequest = CommandArgs<'image:encode_webp'>;
export type WebpResult = CommandResult<'image:encode_webp'>;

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

import { vi } from 'vitest';
import type { CapturedScreen, SavedScreenshotFile } from '../../foundation/bridgeTypes';
import { FakeNative } from '../../foundation/testing/fakeNative';
import { restartUi } from '../../foundation/testing/restart';
import type { Scheduler } from '../../foundation/timers';
import type { UploadCapture } from '../screenshotApi';
import type { OverlayNative } from '../overlayNative';
import type { ScreenshotNative, WebpRequest, WebpResult } from '../screenshotNative';
import type { CamPreviewPort } from '../types';

export const T0 = Date.parse('2025-03-04T10:00:00.000Z');

// The native side of screenshots held in memory: files by name and scripted captures.
export class FakeScreenshotNative implements ScreenshotNative {
  readonly files = new Map<string, string>();
  captures = 0;
  nextCapture: () => Promise<CapturedScreen> = () => Promise.resolve(this.screen());
  webpFails = false;
  readonly removed: string[] = [];

  screen(uid = `uid-${++this.captures}`): CapturedScreen {
    return {
      client_uid: uid,
      image_data: 'iVBORw0KGgo=',
      width: 1920,
      height: 1080,
      mime_type: 'image/png',
      captured_at: '2025-03-04T10:00:00.000000+00:00',
      screen_index: 0,
    };
  }
  capturePrimary(): Promise<CapturedScreen> {
    return this.nextCapture();
  }
  save(clientUid: string, imageData: string): Promise<SavedScreenshotFile> {
    this.files.set(`${clientUid}.png`, imageData);
    return Promise.resolve({ file_path: `${clientUid}.png`, file_size: imageData.length });
  }
  read(filePath: string): Promise<string> {
    const data = this.files.get(filePath);
    if (data === undefined) return Promise.reject(new Error(`Screenshot file not found: ${filePath}`));
    return Promise.resolve(data);
  }
  remove(filePath: string): Promise<void> {
    this.removed.push(filePath);
    this.files.delete(filePath);
    return Promise.resolve();
  }
  encodeWebp(request: WebpRequest): Promise<WebpResult> {
    if (this.webpFails) return Promise.reject(new Error('encoder down'));
    return Promise.resolve({
      image_data: 'UklGRiQAAABXRUJQ',
      size: 1000,
      width: 1920,
      height: 1080,
      quality: request.quality,
      attempts: 1,
      source_width: 1920,
      source_height: 1080,
    });
  }
}

export interface Upload {
  entryId: number;
  capture: UploadCapture;
}

export async function createHarness(preview: { overlay?: OverlayNative; cam?: CamPreviewPort } = {}) {
  const bridgeNative = new FakeNative();
  await restartUi(bridgeNative);
  let now = T0;
  const { systemScheduler } = await import('../../foundation/timers');
  const scheduler: Scheduler = { ...systemScheduler, now: () => now };
  const native = new FakeScreenshotNative();
  const { createScreenshotQueueStore } = await import('../screenshotQueueStore');
  const { createScreenshotCapStore } = await import('../screenshotCapStore');
  const { createScreenshotService } = await import('../screenshotService');
  const { silentChannel } = await import('../../preferences/serviceTargets');
  const { createImageConversion } = await import('../imageConversion');
  const { HttpError } = await import('../../foundation/http');
  const queue = createScreenshotQueueStore({ scheduler, native, runId: 'run-1' });
  const capStore = createScreenshotCapStore({ scheduler });
  const uploads: Upload[] = [];
  const state = {
    reachable: true,
    authValid: true,
    org: null as number | null,
    uploadError: null as null | ((entryId: number) => Error | null),
    existing: new Set<string>(),
    reconcileFails: false,
  };
  const api = {
    upload: vi.fn((entryId: number, capture: UploadCapture): Promise<unknown> => {
      const error = state.uploadError?.(entryId) ?? null;
      if (error) return Promise.reject(error);
      uploads.push({ entryId, capture });
      return Promise.resolve({ id: uploads.length });
    }),
    reconcileExisting: vi.fn((uid: string) => {
      if (state.reconcileFails) return Promise.reject(new Error('reconcile down'));
      return Promise.resolve(state.existing.has(uid));
    }),
  };
  const resetStaleTimer = vi.fn(() => Promise.resolve(undefined));
  const refreshCapData = vi.fn(() => Promise.resolve());
  const notify = vi.fn(() => Promise.resolve(true));
  const blur = vi.fn((data: string) => Promise.resolve(`blurred:${data}`));
  const service = createScreenshotService({
    scheduler,
    native,
    queue,
    api,
    conversion: createImageConversion(native),
    org: { get: () => state.org, set: (id) => (state.org = id) },
    reachability: {
      isBackendReachable: () => Promise.resolve(state.reachable),
      checkBackendReachable: () => Promise.resolve({ reachable: state.reachable, authValid: state.reachable && state.authValid }),
    },
    isStaleTimeEntryError: (message, status) => status === 404 && message.toLowerCase().includes('time entry'),
    resetStaleTimer,
    refreshCapData,
    capStore,
    blur,
    notify,
    overlay: preview.overlay ?? null,
    cam: preview.cam ?? null,
    preferences: silentChannel(),
  });
  const events: { type: string; [k: string]: unknown }[] = [];
  service.subscribe((e) => events.push(e));
  return {
    bridgeNative,
    native,
    queue,
    capStore,
    service,
    api,
    uploads,
    state,
    events,
    resetStaleTimer,
    refreshCapData,
    notify,
    blur,
    HttpError,
    scheduler,
    setNow: (ms: number) => {
      now = ms;
    },
    advance: (ms: number) => {
      now += ms;
    },
  };
}

export type Harness = Awaited<ReturnType<typeof createHarness>>;

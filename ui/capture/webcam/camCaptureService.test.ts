import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { OverlayItem } from '../../foundation/bridgeTypes';
import type { PendingScreenshot } from '../types';
import type { CamCaptureQueueItem, CamPhoto } from './camCaptureQueueStore';
import { createCamCaptureService, type CamCaptureEvent, type ScreenshotPeer } from './camCaptureService';
import { photoSize } from './webviewCamera';

vi.mock('../../foundation/logger', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn(), debug: vi.fn() } }));

const photo = (uid = 'cam-1'): CamPhoto => ({
  client_uid: uid,
  image_data: 'UklGRg==',
  width: 640,
  height: 480,
  mime_type: 'image/webp',
  captured_at: '2025-03-04T10:00:00.000Z',
});

function pendingShot(countdown: number): PendingScreenshot {
  return {
    screenshot: { client_uid: 'shot-1', image_data: 'iVBOR', width: 1, height: 1, mime_type: 'image/png', captured_at: 'x', screen_index: 0 },
    timeEntryId: 7,
    offlineTimeEntryClientUid: null,
    approved: false,
    status: 'pending',
    previewCountdown: countdown,
  };
}

function setup(options: { native?: () => Promise<CamPhoto>; webview?: () => Promise<CamPhoto>; reachable?: boolean; uploadFails?: boolean; screenshot?: PendingScreenshot | null } = {}) {
  const events: CamCaptureEvent[] = [];
  const queued: CamCaptureQueueItem[] = [];
  const uploads: string[] = [];
  const overlayCalls: { name: string; items?: OverlayItem[]; countdown?: number }[] = [];
  let actionHandler: ((p: { action?: string; client_uid?: string | null }) => void) | null = null;
  let shot: PendingScreenshot | null = options.screenshot ?? null;
  const release = () => {
    shot = null;
    return Promise.resolve();
  };
  const peerCalls = { approveCurrentPreview: vi.fn(release), skipCurrentPreview: vi.fn(release) };
  const peer: ScreenshotPeer = {
    isEnabled: () => true,
    isCapturingState: () => false,
    getPendingScreenshot: () => shot,
    approveCurrentPreview: peerCalls.approveCurrentPreview,
    skipCurrentPreview: peerCalls.skipCurrentPreview,
  };
  const decrement = vi.fn(() => Promise.resolve());
  const service = createCamCaptureService({
    isLinux: true,
    preferences: { subscribe: () => () => undefined },
    captureNative: options.native ?? (() => Promise.reject(new Error('No camera device detected.'))),
    captureWebview: options.webview ?? (() => Promise.resolve(photo())),
    upload: (_id, p) => {
      if (options.uploadFails) return Promise.reject(new Error('server down'));
      uploads.push(p.client_uid);
      return Promise.resolve();
    },
    queue: { add: (item) => Promise.resolve(void queued.push(item)) },
    org: { get: () => 3 },
    isBackendReachable: () => Promise.resolve(options.reachable ?? true),
    capStore: { decrementRemaining: decrement, canCapture: () => Promise.resolve({ allowed: true }) },
    overlay: {
      setDualData: (items, countdown) => Promise.resolve(void overlayCalls.push({ name: 'set_dual', items, countdown })),
      show: () => Promise.resolve(void overlayCalls.push({ name: 'show' })),
      close: () => Promise.resolve(void overlayCalls.push({ name: 'close' })),
      updateCountdown: (countdown) => Promise.resolve(void overlayCalls.push({ name: 'countdown', countdown })),
      notifyDataUpdated: () => Promise.resolve(void overlayCalls.push({ name: 'updated' })),
      onAction: (handler) => {
        actionHandler = handler;
        return () => undefined;
      },
    },
    screenshots: () => peer,
  });
  service.subscribe((event) => events.push(event));
  service.start(7, 11);
  return { service, events, queued, uploads, overlayCalls, peerCalls, decrement, action: (p: { action: string; client_uid?: string }) => actionHandler?.(p) };
}

const types = (events: CamCaptureEvent[]) => events.map((e) => e.type);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('taking a photo', () => {
  it('falls back from the native camera to the web view; a second failure is reported with its text', async () => {
    const ok = setup();
    expect(await ok.service.captureAndProcess()).toEqual(photo());
    expect(types(ok.events).slice(0, 3)).toEqual(['cam_capture_started', 'cam_capture_complete', 'cam_capture_preview_started']);

    const bad = setup({ webview: () => Promise.reject(new Error('Camera permission was denied. Please allow camera access in System Settings.')) });
    expect(await bad.service.captureAndProcess()).toBeNull();
    expect(bad.events.at(-1)).toEqual({ type: 'cam_capture_failed', error: 'Camera permission was denied. Please allow camera access in System Settings.' });
    expect(bad.service.isCapturingState()).toBe(false);
  });

  it.each([
    [1920, 1080, 1280, 720],
    [720, 1280, 720, 1280],
    [640, 480, 640, 480],
    [0, 0, 1280, 720],
  ])('a %i × %i frame gives a %i × %i photo', (w, h, ew, eh) => {
    expect(photoSize(w, h)).toEqual({ width: ew, height: eh });
  });

  it('a photo that arrives after the timer stopped is dropped', async () => {
    let finish: (p: CamPhoto) => void = () => undefined;
    const { service, events } = setup({ webview: () => new Promise((r) => (finish = r)) });
    const taking = service.captureAndProcess();
    await vi.advanceTimersByTimeAsync(0);
    service.stop();
    finish(photo());
    expect(await taking).toBeNull();
    expect(types(events)).toEqual(['cam_capture_started']);
  });
});

describe('preview, approval and skipping', () => {
  it('alone: its own overlay and countdown, then approved and uploaded once', async () => {
    const { service, events, uploads, overlayCalls, action } = setup();
    await service.captureAndProcess();
    expect(overlayCalls.slice(0, 2).map((c) => c.name)).toEqual(['set_dual', 'show']);
    expect(overlayCalls[0]?.items?.map((i) => [i.capture_type, i.title])).toEqual([['cam_capture', 'Webcam Capture Preview']]);
    await vi.advanceTimersByTimeAsync(10000);
    // The overlay's late "upload" of the same photo changes nothing.
    action({ action: 'upload', client_uid: 'cam-1' });
    await vi.advanceTimersByTimeAsync(2000);
    expect(uploads).toEqual(['cam-1']);
    expect(types(events).filter((t) => t === 'cam_capture_preview_countdown')).toHaveLength(10);
    expect(types(events).at(-1)).toBe('cam_capture_uploaded');
    expect(overlayCalls.at(-1)?.name).toBe('close');
  });

  it('beside a pending screenshot: joins its overlay with its countdown and starts no timers of its own', async () => {
    const { service, overlayCalls, uploads } = setup({ screenshot: pendingShot(6) });
    await service.captureAndProcess();
    expect(overlayCalls.map((c) => c.name)).toEqual(['set_dual', 'updated']);
    expect(overlayCalls[0]?.items?.map((i) => i.title)).toEqual(['Screenshot Preview', 'Webcam Capture Preview']);
    expect(overlayCalls[0]?.countdown).toBe(6);
    expect(service.getPendingCamCapture()?.countdown).toBe(6);
    await vi.advanceTimersByTimeAsync(30000);
    expect(uploads).toEqual([]);
    expect(service.getPendingCamCapture()?.status).toBe('pending');
  });

  it.each([
    ['overlay upload', 'upload', 'approveCurrentPreview'],
    ['overlay skip', 'skip', 'skipCurrentPreview'],
  ] as const)('%s reaches the screenshot too', async (_name, verb, peerMethod) => {
    const { service, peerCalls, uploads, events, overlayCalls, action } = setup({ screenshot: pendingShot(8) });
    await service.captureAndProcess();
    action({ action: verb, client_uid: 'other-uid' });
    await vi.advanceTimersByTimeAsync(0);
    expect(service.getPendingCamCapture()).not.toBeNull();
    action({ action: verb });
    await vi.advanceTimersByTimeAsync(0);
    expect(peerCalls[peerMethod]).toHaveBeenCalledWith(true);
    expect(service.getPendingCamCapture()).toBeNull();
    expect(uploads).toEqual(verb === 'upload' ? ['cam-1'] : []);
    if (verb === 'skip') expect(events.at(-1)).toEqual({ type: 'cam_capture_skipped', clientUid: 'cam-1' });
    // From the overlay: the window closes itself.
    expect(overlayCalls.some((c) => c.name === 'close')).toBe(false);
  });

  it('approved twice in the same second (countdown and overlay) is processed once', async () => {
    const { service, uploads, decrement } = setup();
    await service.captureAndProcess();
    await Promise.all([service.approveCurrentPreview(), service.approveCurrentPreview(true)]);
    expect(uploads).toEqual(['cam-1']);
    expect(decrement).toHaveBeenCalledTimes(1);
  });
});

describe('processing an approved photo', () => {
  it.each([
    ['backend unreachable', { reachable: false }],
    ['upload refused', { uploadFails: true }],
  ])('%s: queued with its entry, project and organisation', async (_name, options) => {
    const { service, queued, events } = setup(options);
    service.updateSettings({ showPreview: false });
    await service.captureAndProcess();
    expect(queued).toHaveLength(1);
    expect(queued[0]).toMatchObject({ client_uid: 'cam-1', time_entry_id: 7, project_id: 11, organization_id: 3, status: 'queued', retry_count: 0 });
    expect(events.at(-1)).toEqual({ type: 'cam_capture_queued', clientUid: 'cam-1' });
  });

  it('an offline entry queues without a server id', async () => {
    const { service, queued } = setup();
    service.startOffline('offline-uid', 11);
    service.updateSettings({ showPreview: false });
    await service.captureAndProcess();
    expect(queued[0]).toMatchObject({ offline_time_entry_client_uid: 'offline-uid', project_id: 11 });
    expect(queued[0]?.time_entry_id).toBeUndefined();
  });
});

describe('schedule', () => {
  it('takes a photo every interval; disabling stops it and enabling again does not restart it', async () => {
    const { service, events } = setup();
    service.updateSettings({ intervalMinutes: 2, showPreview: false });
    await vi.advanceTimersByTimeAsync(2 * 60000);
    expect(types(events).filter((t) => t === 'cam_capture_started')).toHaveLength(1);
    service.updateSettings({ enabled: false });
    service.updateSettings({ enabled: true });
    expect(service.isTracking()).toBe(false);
    await vi.advanceTimersByTimeAsync(10 * 60000);
    expect(types(events).filter((t) => t === 'cam_capture_started')).toHaveLength(1);
  });
});

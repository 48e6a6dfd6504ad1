import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CapturedScreen } from '../foundation/bridgeTypes';
import { createHarness, T0, type Harness } from './testing/harness';
import type { OverlayActionEvent, OverlayItem, OverlayNative } from './overlayNative';
import type { CamPreviewPort, PendingCamCapturePreview, ScreenshotQueueItem } from './types';

let h: Harness;

beforeEach(async () => {
  h = await createHarness();
  for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});

afterEach(() => {
  h.service.stop();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const types = () => h.events.map((e) => e.type);

function item(uid: string, fields: Partial<ScreenshotQueueItem> = {}): ScreenshotQueueItem {
  return {
    client_uid: uid,
    time_entry_id: 42,
    offline_time_entry_client_uid: null,
    organization_id: null,
    width: 1920,
    height: 1080,
    mime_type: 'image/webp',
    captured_at: '2025-03-04T09:00:00.000Z',
    source: 'desktop',
    is_final: true,
    image_data_path: `${uid}.png`,
    file_size: 10,
    image_data_inline: null,
    status: 'queued',
    last_error: null,
    retry_count: 0,
    error_code: null,
    next_retry_at: null,
    sync_started_at: null,
    sync_owner_id: null,
    created_at: new Date(T0 - 600000).toISOString(),
    updated_at: new Date(T0 - 600000).toISOString(),
    ...fields,
  };
}

async function queueItems(...items: ScreenshotQueueItem[]) {
  for (const i of items) {
    h.native.files.set(i.image_data_path, `webp-${i.client_uid}`);
    await h.queue.add(i);
  }
}

describe('cap check', () => {
  const record = (fields: Record<string, unknown>) => ({
    organizationId: 7,
    organizationName: 'Northwind',
    planKey: 'business',
    screenshotsCap: 100,
    screenshotsRemaining: 5,
    screenshotsUsed: 95,
    ...fields,
  });
  it.each([
    ['no record', null, true],
    ['enterprise in capitals with 0 left', record({ planKey: 'ENTERPRISE', screenshotsRemaining: 0 }), true],
    ['no cap (unlimited)', record({ screenshotsCap: null, screenshotsRemaining: 0 }), true],
    ['0 remaining', record({ screenshotsRemaining: 0 }), false],
    ['negative remaining', record({ screenshotsRemaining: -2 }), false],
    ['1 remaining', record({ screenshotsRemaining: 1 }), true],
    ['remaining not counted', record({ screenshotsRemaining: null }), true],
  ])('%s', async (_name, stored, allowed) => {
    if (stored) await h.capStore.update(stored);
    const verdict = await h.capStore.canCapture(7);
    expect(verdict.allowed).toBe(allowed);
    if (!allowed) expect(verdict.reason).toBe("You've used all your screenshots according to your plan. Please contact your admin.");
  });

  it('the last allowed screenshot is taken, counted and then reports the cap', async () => {
    await h.capStore.update(record({ screenshotsRemaining: 1, screenshotsUsed: 99 }));
    h.state.org = 7;
    h.service.updateSettings({ showPreview: false, blurEnabled: false });
    h.service.start(42);
    await h.service.captureAndProcess();
    expect(await h.capStore.get(7)).toMatchObject({ screenshotsRemaining: 0, screenshotsUsed: 100 });
    expect(types()).toEqual(['capture_started', 'screenshot_cap_reached', 'capture_complete', 'upload_started', 'upload_complete']);
    expect(h.notify).toHaveBeenCalledWith('Screenshot Limit Reached', expect.stringContaining("You've used all your screenshots"));
    // The next one is refused before capturing.
    h.events.length = 0;
    await h.service.captureAndProcess();
    expect(types()).toEqual(['capture_failed', 'screenshot_cap_reached']);
    expect(h.native.captures).toBe(1);
  });

  it('concurrent decrements and updates are not lost', async () => {
    await h.capStore.update(record({ screenshotsRemaining: 10, screenshotsUsed: 0 }));
    await Promise.all([h.capStore.decrementRemaining(7), h.capStore.decrementRemaining(7), h.capStore.decrementRemaining(7)]);
    expect(await h.capStore.get(7)).toMatchObject({ screenshotsRemaining: 7, screenshotsUsed: 3 });
  });

  it('without an active organisation nothing is checked or counted', async () => {
    await h.capStore.update(record({ screenshotsRemaining: 0 }));
    h.service.updateSettings({ showPreview: false });
    h.service.start(42);
    await h.service.captureAndProcess();
    expect(h.uploads).toHaveLength(1);
    expect((await h.capStore.get(7))?.screenshotsRemaining).toBe(0);
  });
});

describe('schedule', () => {
  beforeEach(() => vi.useFakeTimers({ now: T0 }));

  it('first capture one full interval after start; the same start is a no-op; a new interval restarts', async () => {
    h.service.updateSettings({ intervalMinutes: 5, showPreview: false, blurEnabled: false });
    h.service.start(42);
    await vi.advanceTimersByTimeAsync(299999);
    expect(h.native.captures).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.native.captures).toBe(1);

    const generation = h.service.getGeneration();
    h.service.start(42);
    expect(h.service.getGeneration()).toBe(generation);
    await vi.advanceTimersByTimeAsync(300000);
    expect(h.native.captures).toBe(2);

    h.service.updateSettings({ intervalMinutes: 1 });
    expect(h.service.getGeneration()).toBe(generation + 1);
    await vi.advanceTimersByTimeAsync(60000);
    expect(h.native.captures).toBe(3);
    expect(h.service.getCurrentTarget()).toBe('server:42');
  });

  it('a start on a page whose clock has run a while still waits one full interval (the page tick does not set the phase)', async () => {
    // The page's one-second tick (the timer display) has run for 20 s before this entry starts.
    const tick = h.scheduler.setInterval(() => undefined, 1000);
    try {
      await vi.advanceTimersByTimeAsync(20000);
      h.service.updateSettings({ intervalMinutes: 1, showPreview: false, blurEnabled: false });
      h.service.start(42);
      await vi.advanceTimersByTimeAsync(59999);
      expect(h.native.captures).toBe(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(h.native.captures).toBe(1);
    } finally {
      h.scheduler.clearInterval(tick);
    }
  });

  it.each([0, -3, Number.NaN, '42' as unknown as number])('start(%s) schedules nothing', (id) => {
    h.service.start(id);
    expect(h.service.isActive()).toBe(false);
  });

  it('disabled settings schedule nothing; offline entries are followed by client uid', async () => {
    h.service.updateSettings({ enabled: false });
    h.service.start(42);
    expect(h.service.isActive()).toBe(false);
    h.service.updateSettings({ enabled: true, intervalMinutes: 1, showPreview: false });
    h.service.startOffline('');
    expect(h.service.isActive()).toBe(false);
    h.service.startOffline('offline-1');
    expect(h.service.getCurrentTarget()).toBe('offline:offline-1');
    await vi.advanceTimersByTimeAsync(90000);
    const [queued] = await h.queue.getAll();
    // The next drain tick finds no server entry for it yet.
    expect(queued).toMatchObject({ status: 'dependency_blocked', time_entry_id: null, offline_time_entry_client_uid: 'offline-1', mime_type: 'image/webp' });
    expect(h.native.files.get(queued!.image_data_path)).toMatch(/^UklGR/);
  });

  it('a capture that returns after stop is dropped: nothing uploaded or queued', async () => {
    let finish!: (shot: CapturedScreen) => void;
    h.native.nextCapture = () => new Promise((resolve) => (finish = resolve));
    h.service.updateSettings({ showPreview: false });
    h.service.start(42);
    const running = h.service.captureAndProcess();
    h.service.stop();
    finish(h.native.screen('late'));
    await running;
    expect(h.uploads).toHaveLength(0);
    expect(await h.queue.getAll()).toHaveLength(0);
    expect(types()).toEqual(['capture_started']);
  });

  it('a capture of an older start is dropped when the timer moved to another entry', async () => {
    let finish!: (shot: CapturedScreen) => void;
    h.native.nextCapture = () => new Promise((resolve) => (finish = resolve));
    h.service.updateSettings({ showPreview: false });
    h.service.start(42);
    const running = h.service.captureAndProcess();
    h.service.start(43);
    finish(h.native.screen('late'));
    await running;
    expect(h.uploads).toHaveLength(0);
  });
});

describe('preview in the main window', () => {
  beforeEach(() => vi.useFakeTimers({ now: T0 }));

  it('keeps a pending-review record, counts down 10 s and uploads once', async () => {
    h.service.updateSettings({ showPreview: true, useOverlayPreview: true, blurEnabled: true });
    h.service.start(42);
    await h.service.captureAndProcess();
    expect(h.events.find((e) => e.type === 'preview_started')).toMatchObject({ useOverlayPreview: false });
    expect(h.blur).toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(0);
    expect((await h.queue.getAll())[0]?.status).toBe('pending_review');
    await vi.advanceTimersByTimeAsync(10000);
    expect(h.uploads).toHaveLength(1);
    expect(h.uploads[0]!.capture.image_data).toMatch(/^blurred:/);
    await vi.advanceTimersByTimeAsync(2000); // the backup timer finds nothing pending
    expect(h.uploads).toHaveLength(1);
    expect(await h.queue.getAll()).toHaveLength(0);
    expect(h.events.filter((e) => e.type === 'preview_countdown').map((e) => e.remaining)).toEqual([9, 8, 7, 6, 5, 4, 3, 2, 1, 0]);
  });

  it('skip drops the capture, its record and its file', async () => {
    h.service.start(42);
    await h.service.captureAndProcess();
    await vi.advanceTimersByTimeAsync(0);
    await h.service.skipCurrentPreview();
    expect(await h.queue.getAll()).toHaveLength(0);
    expect(h.native.files.size).toBe(0);
    await vi.advanceTimersByTimeAsync(12000);
    expect(h.uploads).toHaveLength(0);
  });
});

describe('direct upload', () => {
  it('offline: the capture lands in the queue as WebP on disk', async () => {
    h.state.reachable = false;
    h.service.updateSettings({ showPreview: false });
    h.service.start(42);
    await h.service.captureAndProcess();
    const [queued] = await h.queue.getAll();
    expect(queued).toMatchObject({ status: 'queued', time_entry_id: 42, image_data_path: 'uid-1.png', retry_count: 0 });
    expect(types()).toContain('screenshot_queued');
    // Back online: the drain uploads it once and deletes its file.
    h.state.reachable = true;
    expect(await h.service.syncQueuedScreenshots()).toEqual({ synced: 1, failed: 0 });
    expect(h.uploads.map((u) => u.capture.client_uid)).toEqual(['uid-1']);
    expect(h.native.files.size).toBe(0);
    expect(await h.queue.getAll()).toHaveLength(0);
    expect(h.refreshCapData).toHaveBeenCalled();
  });

  it('a refused upload backs off and is kept for the drain; a stale entry resets the timer', async () => {
    h.state.uploadError = () => new h.HttpError('Time entry not found.', 404);
    h.service.updateSettings({ showPreview: false });
    h.service.start(42);
    await h.service.captureAndProcess();
    expect(h.resetStaleTimer).toHaveBeenCalledWith(42, 'screenshotService');
    expect(types()).toEqual(['capture_started', 'capture_complete', 'upload_started', 'stale_timer_detected', 'upload_failed']);

    h.state.uploadError = () => new h.HttpError('Server error', 500);
    h.advance(60000);
    await h.service.captureAndProcess();
    const kept = await h.queue.getByClientUid('uid-2');
    expect(kept).toMatchObject({ status: 'failed', retry_count: 1, error_code: 'server_unavailable' });
  });
});

describe('drain', () => {
  it.each([
    [401, undefined, 'permanently_failed', 'authentication_blocked', 0],
    [403, undefined, 'permanently_failed', 'authentication_blocked', 0],
    [402, 'screenshot_quota_org', 'permanently_failed', 'screenshot_quota_org', 0],
    [402, 'screenshot_quota_user', 'permanently_failed', 'screenshot_quota_user', 0],
    [402, 'plan_paused', 'failed', 'plan_paused', 0],
    [402, undefined, 'failed', 'upload_failed', 0],
    [422, undefined, 'permanently_failed', 'validation_failed', 0],
    [500, undefined, 'failed', 'server_unavailable', 1],
    [409, undefined, 'failed', 'upload_failed', 1],
  ])('HTTP %s (code %s) → %s / %s, retry_count %s', async (status, code, expectedStatus, expectedCode, retries) => {
    await queueItems(item('a'));
    h.state.uploadError = () => new h.HttpError('refused', status, false, code);
    expect(await h.service.syncQueuedScreenshots()).toEqual({ synced: 0, failed: 1 });
    expect(await h.queue.getByClientUid('a')).toMatchObject({ status: expectedStatus, error_code: expectedCode, retry_count: retries });
    expect(h.native.files.has('a.png')).toBe(true);
  });

  it('500 three times: failed after 30 s, failed after 60 s, then final', async () => {
    await queueItems(item('a'));
    h.state.uploadError = () => new h.HttpError('Server error', 500);
    const waits: number[] = [];
    for (let attempt = 0; attempt < 3; attempt += 1) {
      await h.service.syncQueuedScreenshots();
      const it = (await h.queue.getByClientUid('a'))!;
      if (it.next_retry_at) waits.push(Date.parse(it.next_retry_at) - h.scheduler.now());
      h.advance(600000);
    }
    expect(waits).toEqual([30000, 60000, 120000]);
    expect(await h.queue.getByClientUid('a')).toMatchObject({ status: 'permanently_failed', retry_count: 3, error_code: 'server_unavailable' });
    expect(await h.queue.getPending()).toHaveLength(0);
  });

  it('reconcile "existing" marks the capture synced and deletes its file', async () => {
    await queueItems(item('a'));
    h.state.uploadError = () => new h.HttpError('Gateway confused', 400);
    h.state.existing.add('a');
    expect(await h.service.syncQueuedScreenshots()).toEqual({ synced: 1, failed: 0 });
    expect(await h.queue.getAll()).toHaveLength(0);
    expect(h.native.files.has('a.png')).toBe(false);
  });

  it('a lost network leaves the item queued and ends the drain', async () => {
    await queueItems(item('a'), item('b'));
    h.state.uploadError = () => new h.HttpError('Network error', 0, true);
    expect(await h.service.syncQueuedScreenshots()).toEqual({ synced: 0, failed: 0 });
    expect(h.api.upload).toHaveBeenCalledTimes(1);
    expect((await h.queue.getAll()).map((i) => [i.status, i.retry_count])).toEqual([['queued', 0], ['queued', 0]]);
  });

  it('missing file is final; a second drain started meanwhile returns zeros', async () => {
    await queueItems(item('a'));
    h.native.files.delete('a.png');
    const [first, second] = await Promise.all([h.service.syncQueuedScreenshots(), h.service.syncQueuedScreenshots()]);
    expect(second).toEqual({ synced: 0, failed: 0 });
    expect(first).toEqual({ synced: 0, failed: 1 });
    expect(await h.queue.getByClientUid('a')).toMatchObject({ status: 'permanently_failed', error_code: 'local_media_missing' });
  });

  it('offline-entry captures wait as dependency-blocked until a mapping gives their entry', async () => {
    await queueItems(item('a', { time_entry_id: null, offline_time_entry_client_uid: 'off-1' }), item('b', { time_entry_id: null, offline_time_entry_client_uid: 'off-2' }));
    await h.service.syncQueuedScreenshots();
    expect((await h.queue.getAll()).map((i) => i.status)).toEqual(['dependency_blocked', 'dependency_blocked']);
    expect((await h.queue.getStats()).dependencyBlocked).toBe(2);
    expect(await h.queue.applyTimeEntryMapping(new Map([['off-1', 99]]))).toBe(1);
    expect(await h.queue.getByClientUid('a')).toMatchObject({ status: 'queued', time_entry_id: 99, error_code: null });
    expect(await h.service.syncQueuedScreenshots()).toEqual({ synced: 1, failed: 0 });
    expect(h.uploads[0]!.entryId).toBe(99);
    expect(await h.queue.applyTimeEntryMapping(new Map())).toBe(0);
  });

  it('switches to the item organisation for its upload and restores the active one', async () => {
    await queueItems(item('a', { organization_id: 3 }));
    h.state.org = 2;
    let seen: number | null = null;
    h.api.upload.mockImplementationOnce(() => {
      seen = h.state.org;
      return Promise.resolve({});
    });
    await h.service.syncQueuedScreenshots();
    expect(seen).toBe(3);
    expect(h.state.org).toBe(2);
  });
});

describe('queue store', () => {
  it('start-up: pending reviews become queued; syncing items are recovered only after 2 minutes', async () => {
    await queueItems(
      item('review', { status: 'pending_review' }),
      item('old', { status: 'syncing', sync_started_at: new Date(T0 - 120000).toISOString() }),
      item('young', { status: 'syncing', sync_started_at: new Date(T0 - 60000).toISOString() }),
    );
    expect(await h.service.promotePendingReviewsToQueue()).toBe(1);
    expect(await h.service.recoverSyncingToQueue()).toBe(2);
    expect((await h.queue.getAll()).map((i) => `${i.client_uid}:${i.status}`)).toEqual(['review:queued', 'old:queued', 'young:syncing']);
  });

  it('migrates a legacy list once', async () => {
    h.bridgeNative.seedStore('screenshot-queue.json', { screenshots_queue: [item('x'), item('y'), item('z')] });
    expect((await h.queue.getAll()).map((i) => i.client_uid)).toEqual(['x', 'y', 'z']);
    expect(h.bridgeNative.savedValue('screenshot-queue.json', 'screenshots_queue')).toEqual([]);
    expect(h.bridgeNative.savedValue('tracker-screenshot-queue.json', 'screenshots_queue')).toHaveLength(3);
  });

  it('concurrent adds and markings keep every change', async () => {
    await Promise.all(['a', 'b', 'c', 'd'].map((uid) => h.queue.add(item(uid))));
    await Promise.all([h.queue.markAsFailed('a', 'x'), h.queue.markAsSyncing('b'), h.queue.markAsDependencyBlocked('c'), h.queue.add(item('a'))]);
    expect((await h.queue.getAll()).map((i) => `${i.client_uid}:${i.status}`)).toEqual(['a:failed', 'b:syncing', 'c:dependency_blocked', 'd:queued']);
  });

  // A file delete is slow; an add landing meanwhile (a preview record, an offline capture at
  // the end of a drain) must survive the rewrite of the list.
  it.each([
    ['removeSynced', () => h.queue.removeSynced()],
    ['removeByClientUid', () => h.queue.removeByClientUid('done')],
    ['clear of a sign-out before the add', () => h.queue.clear()],
  ])('%s keeps an add made while a file is being deleted', async (_name, remove) => {
    await queueItems(item('done', { status: 'synced' }));
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const remove0 = h.native.remove.bind(h.native);
    vi.spyOn(h.native, 'remove').mockImplementation(async (path) => {
      await gate;
      return remove0(path);
    });
    const removing = remove();
    await new Promise((resolve) => setTimeout(resolve, 0));
    h.native.files.set('late.png', 'webp-late');
    const adding = h.queue.add(item('late'));
    await new Promise((resolve) => setTimeout(resolve, 0));
    release();
    await Promise.all([removing, adding]);
    expect((await h.queue.getAll()).map((i) => i.client_uid)).toEqual(['late']);
    expect([...h.native.files.keys()]).toEqual(['late.png']);
  });

  it('id mappings and start-up recovery keep an add made meanwhile', async () => {
    await queueItems(
      item('mapped', { time_entry_id: null, offline_time_entry_client_uid: 'off-1', status: 'dependency_blocked' }),
      item('stuck', { status: 'syncing', sync_started_at: new Date(T0 - 300000).toISOString() }),
    );
    await Promise.all([
      h.queue.applyTimeEntryMapping(new Map([['off-1', 7]])),
      h.queue.add(item('a')),
      h.queue.recoverSyncing(),
      h.queue.add(item('b')),
    ]);
    expect((await h.queue.getAll()).map((i) => `${i.client_uid}:${i.status}`)).toEqual(['mapped:queued', 'stuck:queued', 'a:queued', 'b:queued']);
  });
});

describe('settings store', () => {
  it('a stored preview timeout of 30 loads as 10 and is written back', async () => {
    const { createScreenshotSettingsStore } = await import('./screenshotSettingsStore');
    h.bridgeNative.seedStore('screenshot-settings.json', { settings: { enabled: false, intervalMinutes: 15, previewTimeoutSeconds: 30 } });
    const store = createScreenshotSettingsStore();
    expect(await store.load()).toEqual({ enabled: false, intervalMinutes: 15, previewTimeoutSeconds: 10, showPreview: true, blurEnabled: true, useOverlayPreview: true });
    expect(h.bridgeNative.savedValue('screenshot-settings.json', 'settings')).toMatchObject({ previewTimeoutSeconds: 10 });
    expect(await createScreenshotSettingsStore('missing-settings.json').load()).toMatchObject({ intervalMinutes: 5, blurEnabled: true });
  });

  it('preferences push the effective screenshot settings into the service', () => {
    h.service.applyPreferences({ enabled: false, intervalMinutes: 15, blurEnabled: true, showPreview: false, overlayPreview: false });
    expect(h.service.getSettings()).toEqual({ enabled: false, intervalMinutes: 15, blurEnabled: true, showPreview: false, useOverlayPreview: false, previewTimeoutSeconds: 10 });
    // The saved local settings arriving late do not undo the pushed ones.
    h.service.applyLocalSettings({ enabled: true, intervalMinutes: 1, blurEnabled: false, showPreview: true, useOverlayPreview: true, previewTimeoutSeconds: 10 });
    expect(h.service.getSettings().intervalMinutes).toBe(15);
  });
});

// The overlay window's commands as recorded calls; actions are delivered like the bridge would.
class FakeOverlay implements OverlayNative {
  readonly calls: [string, ...unknown[]][] = [];
  showFails = false;
  private handlers = new Set<(payload: OverlayActionEvent) => void>();
  setDualOverlayData(items: OverlayItem[], countdown: number) {
    this.calls.push(['set_dual_overlay_data', items.map((i) => `${i.capture_type}:${i.client_uid}:${i.title ?? ''}`), countdown]);
    return Promise.resolve(null);
  }
  show() {
    this.calls.push(['show_screenshot_overlay']);
    return this.showFails ? Promise.reject(new Error('no display')) : Promise.resolve(null);
  }
  updateCountdown(countdown: number) {
    this.calls.push(['update_overlay_countdown', countdown]);
    return Promise.reject(new Error('ignored'));
  }
  clear() {
    this.calls.push(['clear_overlay_data']);
    return Promise.resolve(null);
  }
  close() {
    this.calls.push(['close_screenshot_overlay']);
    return Promise.resolve(null);
  }
  onAction(handler: (payload: OverlayActionEvent) => void) {
    this.handlers.add(handler);
    return () => this.handlers.delete(handler);
  }
  act(payload: OverlayActionEvent) {
    for (const handler of this.handlers) handler(payload);
  }
  names() {
    return this.calls.map((c) => c[0]);
  }
  get listeners() {
    return this.handlers.size;
  }
}

// The webcam service as the screenshot preview sees it: a photo that may take a while.
class FakeCam implements CamPreviewPort {
  enabled = true;
  capturing = false;
  photo: PendingCamCapturePreview | null = null;
  readonly approved: boolean[] = [];
  readonly skipped: boolean[] = [];
  captureMs = 300;
  isEnabled() {
    return this.enabled;
  }
  isCapturingState() {
    return this.capturing;
  }
  getPendingCamCapture() {
    return this.photo?.status === 'pending' ? this.photo : null;
  }
  captureNow() {
    this.capturing = true;
    return new Promise<unknown>((resolve) =>
      setTimeout(() => {
        this.capturing = false;
        this.photo = { capture: { client_uid: 'cam-1', image_data: 'UklGRcam', mime_type: 'image/webp' }, countdown: 7, status: 'pending', generation: 1 };
        resolve(this.photo);
      }, this.captureMs),
    );
  }
  approveCurrentPreview(fromOverlay: boolean) {
    this.approved.push(fromOverlay);
    if (this.photo) this.photo.status = 'approved';
    return Promise.resolve();
  }
  skipCurrentPreview(fromOverlay: boolean) {
    this.skipped.push(fromOverlay);
    if (this.photo) this.photo.status = 'skipped';
    return Promise.resolve();
  }
}

describe('preview in the overlay window', () => {
  let overlay: FakeOverlay;
  let cam: FakeCam;

  beforeEach(async () => {
    vi.useFakeTimers({ now: T0 });
    h.service.stop();
    overlay = new FakeOverlay();
    cam = new FakeCam();
    h = await createHarness({ overlay, cam });
    for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
    h.service.updateSettings({ showPreview: true, useOverlayPreview: true });
    h.service.start(42);
  });

  const capture = async () => {
    const done = h.service.captureAndProcess();
    await vi.advanceTimersByTimeAsync(0);
    return done;
  };
  const logged = (text: string) =>
    vi.mocked(console.info).mock.calls.some((c) => String(c[0]).includes(text)) ||
    vi.mocked(console.warn).mock.calls.some((c) => String(c[0]).includes(text));

  it('waits for the webcam photo, shows both with its countdown and uploads both when it ends', async () => {
    const done = capture();
    await vi.advanceTimersByTimeAsync(300);
    await done;
    expect(overlay.calls.slice(0, 2)).toEqual([
      ['set_dual_overlay_data', ['screenshot:uid-1:Screenshot Preview', 'cam_capture:cam-1:Webcam Capture Preview'], 7],
      ['show_screenshot_overlay'],
    ]);
    await vi.advanceTimersByTimeAsync(7000);
    expect(h.uploads.map((u) => u.capture.client_uid)).toEqual(['uid-1']);
    expect(cam.approved).toEqual([true]);
    expect(overlay.calls.filter((c) => c[0] === 'update_overlay_countdown').map((c) => c[1])).toEqual([6, 5, 4, 3, 2, 1, 0]);
    // The photo was still pending when the screenshot closed: the window stays for it.
    expect(logged('Cam capture preview/capture still active, keeping overlay open')).toBe(true);
    await vi.advanceTimersByTimeAsync(2000); // backup timer: nothing left
    expect(h.uploads).toHaveLength(1);
  });

  it('a photo slower than 4 s is not waited for; without a webcam the preview counts the own timeout', async () => {
    cam.captureMs = 6000;
    const done = capture();
    await vi.advanceTimersByTimeAsync(4000);
    await done;
    expect(overlay.calls[0]).toEqual(['set_dual_overlay_data', ['screenshot:uid-1:Screenshot Preview'], 10]);

    await vi.advanceTimersByTimeAsync(20000);
    cam.enabled = false;
    cam.photo = null;
    overlay.calls.length = 0;
    await capture();
    expect(overlay.calls[0]).toEqual(['set_dual_overlay_data', ['screenshot:uid-2:Screenshot Preview'], 10]);
  });

  it('stopping the timer during the webcam wait shows nothing and uploads nothing', async () => {
    const done = capture();
    await vi.advanceTimersByTimeAsync(100);
    h.service.stop();
    await vi.advanceTimersByTimeAsync(500);
    await done;
    expect(overlay.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(15000);
    expect(h.uploads).toHaveLength(0);
  });

  it('the overlay cannot be shown: the capture is uploaded at once', async () => {
    cam.enabled = false;
    overlay.showFails = true;
    await capture();
    expect(logged('Failed to show overlay, falling back to auto-upload:')).toBe(true);
    expect(h.uploads).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(15000);
    expect(h.uploads).toHaveLength(1);
  });

  it.each([
    { name: 'upload by clientUid', payload: { action: 'upload', clientUid: 'uid-1' }, uploads: 1 },
    { name: 'upload by client_uid', payload: { action: 'upload', client_uid: 'uid-1' }, uploads: 1 },
    { name: 'upload without uid', payload: { action: 'upload' }, uploads: 1 },
    { name: 'another capture', payload: { action: 'upload', client_uid: 'other' }, uploads: 0 },
    { name: 'an unknown action', payload: { action: 'later', client_uid: 'uid-1' }, uploads: 0 },
  ])('overlay action: $name', async ({ payload, uploads }) => {
    cam.enabled = false;
    await capture();
    overlay.act(payload);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.uploads).toHaveLength(uploads);
    // The page closes its own window after an action.
    expect(overlay.names()).not.toContain('close_screenshot_overlay');
    await vi.advanceTimersByTimeAsync(12000);
    expect(h.uploads).toHaveLength(1);
  });

  it('skip from the overlay removes the record and its file, skips the photo too, and later actions are ignored', async () => {
    const done = capture();
    await vi.advanceTimersByTimeAsync(300);
    await done;
    overlay.act({ action: 'skip', clientUid: 'uid-1', client_uid: 'uid-1' });
    await vi.advanceTimersByTimeAsync(0);
    expect(await h.queue.getAll()).toHaveLength(0);
    expect(h.native.files.size).toBe(0);
    expect(cam.skipped).toEqual([true]);
    overlay.act({ action: 'upload', clientUid: 'cam-1' });
    await vi.advanceTimersByTimeAsync(12000);
    expect(logged('[Overlay] No pending screenshot, ignoring action')).toBe(true);
    expect(h.uploads).toHaveLength(0);
    expect(overlay.listeners).toBe(1);
  });

  it('a skip before the pending-review record is written leaves neither record nor file', async () => {
    cam.enabled = false;
    const save = h.native.save.bind(h.native);
    h.native.save = (uid, data) => new Promise((resolve) => setTimeout(() => resolve(save(uid, data)), 500));
    await capture();
    const skipped = h.service.skipCurrentPreview();
    await vi.advanceTimersByTimeAsync(600);
    await skipped;
    expect(await h.queue.getAll()).toHaveLength(0);
    expect(h.native.files.size).toBe(0);
    expect(overlay.names().slice(-2)).toEqual(['clear_overlay_data', 'close_screenshot_overlay']);
  });
});

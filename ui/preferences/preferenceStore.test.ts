import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative, type FakeHttpReply } from '../foundation/testing/fakeNative';
import { restartUi } from '../foundation/testing/restart';
import type { Scheduler } from '../foundation/timers';
import type { LocalCamCaptureSettings, LocalIdleSettings, LocalScreenshotSettings, ProjectPreferencesAnswer } from './types';

const BASE = 'https://api.test/api/v1';
const T0 = Date.parse('2026-03-04T10:00:00.000Z');
const DAY = 86_400_000;
let native: FakeNative;
let now: number;
let answers: Record<number, FakeHttpReply | 'down'>;

const localScreenshot: LocalScreenshotSettings = {
  enabled: false,
  intervalMinutes: 15,
  blurEnabled: false,
  showPreview: false,
  useOverlayPreview: false,
  previewTimeoutSeconds: 10,
};
const localIdle: LocalIdleSettings = { enabled: false, thresholdMinutes: 10, behavior: 'auto_pause' };
const localWebcam: LocalCamCaptureSettings = { enabled: false, intervalMinutes: 15, showPreview: false, previewTimeoutSeconds: 10 };

const values = (over: Partial<ProjectPreferencesAnswer['effective_prefs']> = {}) => ({
  screenshots_enabled: true,
  screenshot_interval_minutes: 3,
  screenshots_blur_enabled: null,
  show_preview: null,
  overlay_preview: null,
  cam_captures_enabled: null,
  cam_capture_interval_minutes: null,
  idle_detection_enabled: null,
  idle_timeout_minutes: null,
  ...over,
});
const allNull = {
  screenshots_enabled: null,
  screenshot_interval_minutes: null,
  screenshots_blur_enabled: null,
  show_preview: null,
  overlay_preview: null,
  cam_captures_enabled: null,
  cam_capture_interval_minutes: null,
  idle_detection_enabled: null,
  idle_timeout_minutes: null,
};
const noLocks = {
  screenshotEnabled: false,
  screenshotInterval: false,
  screenshotBlur: false,
  showPreview: false,
  overlayPreview: false,
  camCaptureEnabled: false,
  camCaptureInterval: false,
  idleEnabled: false,
  idleTimeout: false,
};
const ok = (data: unknown): FakeHttpReply => ({ status: 200, json: { data } });

async function load(options: { seeded?: boolean } = {}) {
  const clock: Scheduler = {
    now: () => now,
    setTimeout: (cb, ms) => setTimeout(cb, ms),
    clearTimeout: (h) => clearTimeout(h),
    setInterval: (cb, ms) => setInterval(cb, ms),
    clearInterval: (h) => clearInterval(h),
  };
  const { createPreferenceEnforcementStore } = await import('./preferenceEnforcementStore');
  const { createPreferenceCache } = await import('./preferenceCache');
  const { createServicePreferenceFeed } = await import('./serviceTargets');
  const { createLocalSettingsStores } = await import('../app/compositionRoot');
  const feed = createServicePreferenceFeed();
  const pushed: { screenshot: unknown[]; camCapture: unknown[]; idle: unknown[] } = { screenshot: [], camCapture: [], idle: [] };
  feed.screenshot.subscribe((s) => pushed.screenshot.push(s));
  feed.camCapture.subscribe((s) => pushed.camCapture.push(s));
  feed.idle.subscribe((s) => pushed.idle.push(s));
  const store = createPreferenceEnforcementStore({ cache: createPreferenceCache(clock), scheduler: clock, settingsStores: createLocalSettingsStores(), feed });
  if (options.seeded !== false) store.setLocalSettings(localScreenshot, localIdle, localWebcam);
  return { store, pushed };
}

function seedLocalFiles() {
  native.seedStore('screenshot-settings.json', { settings: localScreenshot });
  native.seedStore('idle-settings.json', { settings: localIdle });
  native.seedStore('cam-capture-settings.json', { settings: localWebcam });
}

beforeEach(async () => {
  now = T0;
  native = new FakeNative();
  await restartUi(native);
  native.localStorage.setItem('api_base_url', BASE);
  answers = {};
  native.httpHandler = (request) => {
    const match = /\/projects\/(\d+)\/effective-preferences$/.exec(new URL(request.url).pathname);
    const reply = match ? answers[Number(match[1])] : undefined;
    if (reply === 'down') throw new Error('Connection refused');
    return reply ?? { status: 404, json: { message: 'No preferences are set for this project.' } };
  };
  seedLocalFiles();
  for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('merging a project answer', () => {
  it.each([
    {
      name: 'enforced, only the interval locked',
      answer: { client_owner_id: 2, is_locked: true, has_enforced_prefs: true, lock_state: { screenshotInterval: true }, effective_prefs: values() },
      source: 'client_enforced',
      locked: true,
      // Unlocked settings: server value, else local; locked: server value.
      screenshot: { enabled: true, intervalMinutes: 3, blurEnabled: false, showPreview: false, overlayPreview: false },
      idle: { enabled: false, timeoutMinutes: 10 },
    },
    {
      name: 'enforced, lock state all false',
      answer: { client_owner_id: 2, is_locked: true, has_enforced_prefs: true, lock_state: noLocks, effective_prefs: values() },
      source: 'api_defaults',
      locked: false,
      screenshot: { enabled: true, intervalMinutes: 3, blurEnabled: false, showPreview: false, overlayPreview: false },
      idle: { enabled: false, timeoutMinutes: 10 },
    },
    {
      name: 'enforced without a lock state: every setting locked, nulls take the defaults',
      answer: { client_owner_id: 3, is_locked: true, has_enforced_prefs: true, effective_prefs: values() },
      source: 'client_enforced',
      locked: true,
      // A locked overlay preview the server leaves null is off.
      screenshot: { enabled: true, intervalMinutes: 3, blurEnabled: true, showPreview: true, overlayPreview: false },
      idle: { enabled: true, timeoutMinutes: 5 },
    },
    {
      name: 'server defaults, not enforced',
      answer: { client_owner_id: 2, is_locked: false, has_enforced_prefs: false, effective_prefs: values() },
      source: 'api_defaults',
      locked: false,
      screenshot: { enabled: true, intervalMinutes: 3, blurEnabled: false, showPreview: false, overlayPreview: false },
      idle: { enabled: false, timeoutMinutes: 10 },
    },
  ])('$name', async ({ answer, source, locked, screenshot, idle }) => {
    answers[1] = ok(answer);
    const { store, pushed } = await load();
    const prefs = await store.loadEffectivePreferences(1);
    const state = store.getState();
    expect(state.source).toBe(source);
    expect(state.status).toBe('ready');
    expect(prefs.screenshot).toEqual({ ...screenshot, isLocked: locked });
    expect(prefs.idle).toEqual({ ...idle, isLocked: locked });
    expect(prefs.camCapture.isLocked).toBe(locked);
    expect(prefs.clientOwnerId).toBe(answer.client_owner_id);
    expect(state.lockState.screenshotInterval).toBe(locked);
    expect(store.isLocked()).toBe(source === 'client_enforced');
    expect(pushed.screenshot.at(-1)).toEqual({
      enabled: screenshot.enabled,
      intervalMinutes: screenshot.intervalMinutes,
      blurEnabled: screenshot.blurEnabled,
      showPreview: screenshot.showPreview,
      useOverlayPreview: screenshot.overlayPreview,
    });
    expect(pushed.idle.at(-1)).toEqual({ enabled: idle.enabled, thresholdMinutes: idle.timeoutMinutes });
    expect(native.savedValue('preference-cache.json', 'project_1')).toEqual({ prefs: answer, cachedAt: new Date(T0).toISOString() });
  });

  it.each([
    ['all-null values', ok({ client_owner_id: null, is_locked: false, has_enforced_prefs: false, effective_prefs: allNull })],
    ['no preferences (404)', { status: 404, json: { message: 'No preferences' } }],
  ])('%s: local settings in force and the cache entry dropped', async (_name, reply) => {
    native.seedStore('preference-cache.json', {
      project_7: { prefs: { client_owner_id: 2, is_locked: true, has_enforced_prefs: true, effective_prefs: values() }, cachedAt: new Date(T0).toISOString() },
    });
    answers[7] = reply;
    const { store } = await load();
    const prefs = await store.loadEffectivePreferences(7);
    expect(store.getState().source).toBe('freelancer');
    expect(prefs.screenshot).toMatchObject({ enabled: false, intervalMinutes: 15, blurEnabled: false, isLocked: false });
    expect(prefs.idle).toMatchObject({ enabled: false, timeoutMinutes: 10 });
    expect(native.savedValue('preference-cache.json', 'project_7')).toBeUndefined();
  });

  it('a failure other than 404 is raised by the API call and turned into the cached path by the store', async () => {
    answers[1] = { status: 500, json: { message: 'boom' } };
    const { getEffectivePreferences } = await import('./projectsApi');
    await expect(getEffectivePreferences(1)).rejects.toMatchObject({ status: 500 });
    const { store } = await load();
    await store.loadEffectivePreferences(1);
    expect(store.getState()).toMatchObject({ source: 'freelancer', status: 'ready', isUsingCachedPrefs: false });
  });
});

describe('what the services hear', () => {
  it('a reload with unchanged values pushes nothing; a changed value is pushed once', async () => {
    const answer = { client_owner_id: 2, is_locked: true, has_enforced_prefs: true, lock_state: { screenshotInterval: true }, effective_prefs: values() };
    answers[1] = ok(answer);
    const { store, pushed } = await load();
    await store.loadEffectivePreferences(1);
    const counts = () => ({ screenshot: pushed.screenshot.length, camCapture: pushed.camCapture.length, idle: pushed.idle.length });
    const settled = counts();
    await store.loadEffectivePreferences(1, { fresh: true });
    store.setLocalSettings(localScreenshot, localIdle, localWebcam);
    expect(counts()).toEqual(settled);

    answers[1] = ok({ ...answer, effective_prefs: values({ screenshot_interval_minutes: 4 }) });
    await store.loadEffectivePreferences(1, { fresh: true });
    expect(counts()).toEqual({ ...settled, screenshot: settled.screenshot + 1 });
    expect(pushed.screenshot.at(-1)).toMatchObject({ intervalMinutes: 4 });
  });
});

describe('offline from the cache', () => {
  const enforced = { client_owner_id: 2, is_locked: true, has_enforced_prefs: true, lock_state: { screenshotInterval: true }, effective_prefs: values() };

  it.each([
    [6, 'client_enforced', 3, true],
    [8, 'freelancer', 15, false],
  ])('cached %i days ago gives %s', async (days, source, interval, usingCache) => {
    native.seedStore('preference-cache.json', { project_1: { prefs: enforced, cachedAt: new Date(T0 - days * DAY).toISOString() } });
    answers[1] = 'down';
    const { store } = await load();
    const prefs = await store.loadEffectivePreferences(1);
    expect(store.getState()).toMatchObject({ source, status: 'ready', isUsingCachedPrefs: usingCache });
    expect(prefs.screenshot.intervalMinutes).toBe(interval);
    // An expired entry is gone; a fresh one is kept as it was.
    expect(native.savedValue('preference-cache.json', 'project_1') === undefined).toBe(!usingCache);
  });
});

describe('user changes within the locks', () => {
  const answer = { client_owner_id: 2, is_locked: true, has_enforced_prefs: true, lock_state: { screenshotInterval: true }, effective_prefs: values() };

  it('a locked change is ignored; an unlocked one is saved for the project and survives a reload', async () => {
    answers[1] = ok(answer);
    const { store, pushed } = await load();
    await store.loadEffectivePreferences(1);

    await store.updateTemporarySettings({ intervalMinutes: 10 });
    expect(store.getEffectivePrefs().screenshot.intervalMinutes).toBe(3);

    await store.updateTemporarySettings({ blurEnabled: true }, { thresholdMinutes: 15 });
    expect(store.getEffectivePrefs().screenshot.blurEnabled).toBe(true);
    expect(pushed.idle.at(-1)).toEqual({ enabled: false, thresholdMinutes: 15 });
    const saved = native.savedValue('freelancer-project-preferences.json', 'project_1') as { prefs: { screenshot: { blurEnabled: boolean; isLocked: boolean } } };
    expect(saved.prefs.screenshot).toMatchObject({ blurEnabled: true, isLocked: false });

    // A new process: the saved adjustment comes back on top of the server's answer, the lock stays.
    await restartUi(native);
    native.localStorage.setItem('api_base_url', BASE);
    const again = await load();
    const prefs = await again.store.loadEffectivePreferences(1);
    expect(prefs.screenshot).toMatchObject({ blurEnabled: true, intervalMinutes: 3, isLocked: true });
    expect(prefs.idle.timeoutMinutes).toBe(15);
    expect(again.store.getState().source).toBe('client_enforced');

    // Own mode is untouched by the project's adjustment.
    again.store.resetEffectivePreferences();
    expect(again.store.getEffectivePrefs().screenshot.blurEnabled).toBe(false);
    expect(native.savedValue('screenshot-settings.json', 'settings')).toMatchObject({ blurEnabled: false });
  });

  it('local settings replace only unlocked values while a project is enforced, without a push', async () => {
    answers[1] = ok(answer);
    const { store, pushed } = await load();
    await store.loadEffectivePreferences(1);
    const pushes = pushed.screenshot.length;
    store.setLocalSettings({ ...localScreenshot, intervalMinutes: 1, showPreview: true }, localIdle, localWebcam);
    expect(store.getEffectivePrefs().screenshot).toMatchObject({ intervalMinutes: 3, showPreview: true });
    expect(pushed.screenshot.length).toBe(pushes);
  });

  it('an answer for a project left during the fetch is not applied', async () => {
    let release: (reply: FakeHttpReply) => void = () => undefined;
    answers[2] = ok({ client_owner_id: 2, is_locked: false, has_enforced_prefs: false, effective_prefs: values({ screenshot_interval_minutes: 10 }) });
    const { store } = await load();
    native.httpHandler = (request) => {
      if (request.url.includes('/projects/1/')) return new Promise<FakeHttpReply>((resolve) => (release = resolve));
      return answers[2] as FakeHttpReply;
    };
    const slow = store.loadEffectivePreferences(1);
    await vi.waitFor(() => expect(store.getState().activeProjectId).toBe(1));
    await store.loadEffectivePreferences(2);
    release(ok(answer));
    const first = await slow;
    expect(first.screenshot.isLocked).toBe(true);
    expect(store.getState()).toMatchObject({ activeProjectId: 2, source: 'api_defaults' });
    expect(store.getEffectivePrefs().screenshot.intervalMinutes).toBe(10);
  });
});

describe('first project on a fresh installation', () => {
  it('seeds the local settings from the server values', async () => {
    native.disk.clear();
    await restartUi(native);
    native.localStorage.setItem('api_base_url', BASE);
    answers[2] = ok({
      client_owner_id: 2,
      is_locked: false,
      has_enforced_prefs: false,
      effective_prefs: values({ screenshots_blur_enabled: false, idle_timeout_minutes: 15, cam_captures_enabled: false }),
    });
    const { store, pushed } = await load({ seeded: false });
    expect(store.localSettingsLoaded()).toBe(false);
    await store.loadEffectivePreferences(2);
    expect(native.savedValue('screenshot-settings.json', 'settings')).toEqual({
      enabled: true,
      intervalMinutes: 3,
      blurEnabled: false,
      showPreview: true,
      useOverlayPreview: true,
      previewTimeoutSeconds: 10,
    });
    expect(native.savedValue('idle-settings.json', 'settings')).toEqual({ enabled: true, thresholdMinutes: 15, behavior: 'auto_pause' });
    expect(native.savedValue('cam-capture-settings.json', 'settings')).toEqual({
      enabled: false,
      intervalMinutes: 10,
      showPreview: true,
      previewTimeoutSeconds: 10,
    });
    expect(store.localSettingsLoaded()).toBe(true);
    expect(pushed.camCapture.some((s) => (s as { enabled: boolean }).enabled === false)).toBe(true);
  });

  it('leaves existing local settings alone', async () => {
    answers[2] = ok({ client_owner_id: 2, is_locked: false, has_enforced_prefs: false, effective_prefs: values() });
    const { store } = await load();
    await store.loadEffectivePreferences(2);
    expect(native.savedValue('screenshot-settings.json', 'settings')).toEqual(localScreenshot);
  });
});

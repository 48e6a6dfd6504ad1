import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '../foundation/testing/fakeNative';
import { createNodeHttpTransport, startDevBackend, type DevBackend } from '../foundation/testing/nodeHttpTransport';
import { restartUi } from '../foundation/testing/restart';
import type { AppRuntime } from './compositionRoot';

// The page's services as main.tsx builds them (the composition root), against the local
// backend over real HTTP; only the native store, the desktop commands and the clock's
// polling are stand-ins.
const NORTHWIND = 2;
const DRIVER_APP = 3;

let backend: DevBackend;
let native: FakeNative;
let runtime: AppRuntime | null = null;
const disposers: (() => void)[] = [];

beforeAll(async () => {
  backend = await startDevBackend();
}, 120_000);

afterAll(async () => {
  await backend?.stop();
});

beforeEach(async () => {
  for (const level of ['log', 'debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  await backend.control('POST', '/reset', { seed: true });
  // The page's window, as far as the system events use it (focus changes).
  vi.stubGlobal('window', new EventTarget());
});

afterEach(() => {
  for (const dispose of disposers.splice(0)) dispose();
  runtime = null;
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const OWN = {
  'screenshot-settings.json': { settings: { enabled: false, intervalMinutes: 10, blurEnabled: true, showPreview: true, useOverlayPreview: true, previewTimeoutSeconds: 10 } },
  'idle-settings.json': { settings: { enabled: false, thresholdMinutes: 10, behavior: 'auto_pause' } },
  'cam-capture-settings.json': { settings: { enabled: true, intervalMinutes: 10, showPreview: true, previewTimeoutSeconds: 10 } },
};

async function boot(seed: Record<string, unknown> = OWN): Promise<AppRuntime> {
  native = new FakeNative();
  for (const [file, values] of Object.entries(seed)) native.seedStore(file, values as Record<string, unknown>);
  await restartUi(native);
  const { setBridgeTransport } = await import('../foundation/bridge');
  createNodeHttpTransport(native.transport).install(setBridgeTransport);
  native.localStorage.setItem('api_base_url', backend.apiBaseUrl);
  native.localStorage.setItem('device_id', 'device-wiring');
  const http = await import('../foundation/http');
  const login = await http.http.post<{ data: { token: string } }>('/auth/login', { email: 'ana@example.com', password: 'velmora-demo' });
  const { authStore } = await import('../foundation/authStore');
  await authStore.setToken(login.data.token);
  http.setActiveOrganizationId(NORTHWIND);
  const { composeApp } = await import('./compositionRoot');
  runtime = composeApp({ isMainWindow: true });
  return runtime;
}

function enforce(effective: Record<string, unknown>) {
  return backend.control('PUT', `/projects/${DRIVER_APP}/preferences`, {
    client_owner_id: NORTHWIND,
    is_locked: true,
    has_enforced_prefs: true,
    effective_prefs: effective,
    notify: false,
  });
}

const ENFORCED = {
  screenshots_enabled: true,
  screenshot_interval_minutes: 1,
  screenshots_blur_enabled: false,
  show_preview: false,
  overlay_preview: false,
  cam_captures_enabled: false,
  idle_detection_enabled: true,
  idle_timeout_minutes: 1,
};

describe('the composition root', () => {
  it("an organisation's enforced rules reach the screenshot, idle and webcam services, and a change reaches them while a timer runs", async () => {
    const app = await boot();
    // The user's own settings hold until a project says otherwise.
    await vi.waitFor(() => expect(app.screenshot.service.getSettings()).toMatchObject({ enabled: false, intervalMinutes: 10, blurEnabled: true }));
    expect(app.idle.getSettings()).toMatchObject({ enabled: false, thresholdMinutes: 10 });

    await enforce(ENFORCED);
    const controller = app.createTrackingController();
    disposers.push(() => controller.dispose());
    await controller.start();
    disposers.push(app.installSystemEvents(controller, { showToast: () => undefined }).uninstall);
    controller.setSelection({ clientId: null, clientName: null, projectId: DRIVER_APP, projectName: 'Driver App', taskId: null, taskName: null });
    await controller.handleStart();
    expect(controller.getState().runningEntry).not.toBeNull();
    expect(app.screenshot.service.getSettings()).toMatchObject({ enabled: true, intervalMinutes: 1, blurEnabled: false, showPreview: false, useOverlayPreview: false });
    expect(app.idle.getSettings()).toMatchObject({ enabled: true, thresholdMinutes: 1 });
    expect(app.webcam.service.getSettings().enabled).toBe(false);
    // Idle detection runs although the user's own setting is off.
    await vi.waitFor(() => expect(app.idle.isActive()).toBe(true));

    // The organisation changes its rules mid-run (a reload, as its notification triggers).
    await enforce({ ...ENFORCED, screenshot_interval_minutes: 5, screenshots_blur_enabled: true, idle_timeout_minutes: 3 });
    await app.preferences.loadEffectivePreferences(DRIVER_APP);
    expect(app.screenshot.service.getSettings()).toMatchObject({ intervalMinutes: 5, blurEnabled: true });
    expect(app.idle.getSettings().thresholdMinutes).toBe(3);
    await controller.handleStop();
  }, 60_000);

  it("the tracker's screenshot line follows the settings in force, not only the user's own", async () => {
    const app = await boot();
    const { screenshotViewPort } = await import('../views/tracker/screenshotViewPort');
    const seen: { enabled: boolean; intervalMinutes: number }[] = [];
    disposers.push(screenshotViewPort(app).subscribeSettings((s) => seen.push({ enabled: s.enabled, intervalMinutes: s.intervalMinutes })));
    await vi.waitFor(() => expect(seen.at(-1)).toEqual({ enabled: false, intervalMinutes: 10 }));
    await enforce(ENFORCED);
    await app.preferences.loadEffectivePreferences(DRIVER_APP);
    // The organisation's captures are taken although the user's own setting is off: the line says so.
    expect(seen.at(-1)).toEqual({ enabled: true, intervalMinutes: 1 });
  }, 60_000);

  it("the user's own changes, saved through the store the preferences view uses, reach the services at once; sign-out resets them all", async () => {
    const app = await boot();
    await vi.waitFor(() => expect(app.idle.getSettings().enabled).toBe(false));
    await app.settings.idle.save({ enabled: true, thresholdMinutes: 3, behavior: 'auto_pause' });
    await app.settings.screenshot.save({ ...OWN['screenshot-settings.json'].settings, enabled: true, intervalMinutes: 15, blurEnabled: false });
    expect(app.idle.getSettings()).toMatchObject({ enabled: true, thresholdMinutes: 3 });
    expect(app.screenshot.service.getSettings()).toMatchObject({ enabled: true, intervalMinutes: 15, blurEnabled: false });

    await app.auth.logout();
    expect(native.savedValue('idle-settings.json', 'settings')).toEqual({ enabled: true, thresholdMinutes: 5, behavior: 'auto_pause' });
    expect(native.savedValue('screenshot-settings.json', 'settings')).toMatchObject({ intervalMinutes: 5, blurEnabled: true });
    expect(native.savedValue('cam-capture-settings.json', 'settings')).toMatchObject({ enabled: true, intervalMinutes: 10 });
    expect(app.idle.getSettings()).toMatchObject({ enabled: true, thresholdMinutes: 5 });
  }, 60_000);

  it('"Continue with limited tracking" is one fact for the start check and the running-timer check', async () => {
    const app = await boot();
    const controller = app.createTrackingController();
    disposers.push(() => controller.dispose());
    await controller.start();
    const acknowledged = () => app.systemEvents.limitedTracking.chosen();
    expect(app.tracker.limitedTrackingChosen()).toBe(false);
    expect(acknowledged()).toBe(false);
    app.limitedTracking.choose();
    expect(app.tracker.limitedTrackingChosen()).toBe(true);
    expect(acknowledged()).toBe(true);
  }, 60_000);

  it('without a camera, turning webcam photos off saves the own setting and starts the held-back timer', async () => {
    const app = await boot({ ...OWN, 'idle-settings.json': { settings: { enabled: true, thresholdMinutes: 5, behavior: 'auto_pause' } } });
    const { webcamChoice } = await import('../views/tracker/TrackerView');
    const ready = vi.fn();
    app.webcam.permissionManager.onPendingTimerReady(ready);
    // No camera: the start is held back behind the camera card.
    const verdict = await app.webcam.permissionManager.validateTimerStart(DRIVER_APP, null, 'first day');
    expect(verdict.allowed).toBe(false);
    expect(app.webcam.permissionManager.getModalState().isOpen).toBe(true);

    const choice = webcamChoice(app, null);
    expect(choice.kind).toBe('own');
    if (choice.kind === 'own') await choice.turnOff();
    expect(native.savedValue('cam-capture-settings.json', 'settings')).toMatchObject({ enabled: false });
    expect(ready).toHaveBeenCalledWith(expect.objectContaining({ projectId: DRIVER_APP, notes: 'first day' }));
    expect(app.webcam.service.getSettings().enabled).toBe(false);
    expect(webcamChoice(app, 'Northwind')).toEqual({ kind: 'enforced', organisation: 'Northwind' });
  }, 60_000);

  it('logout while a resume is awaited ends the idle polling', async () => {
    const app = await boot({
      ...OWN,
      'idle-settings.json': { settings: { enabled: true, thresholdMinutes: 1, behavior: 'auto_pause' } },
      'cam-capture-settings.json': { settings: { enabled: false, intervalMinutes: 10, showPreview: true, previewTimeoutSeconds: 10 } },
    });
    const controller = app.createTrackingController();
    disposers.push(() => controller.dispose());
    await controller.start();
    const { events, uninstall } = app.installSystemEvents(controller, { showToast: () => undefined });
    disposers.push(uninstall);
    controller.setSelection({ clientId: null, clientName: null, projectId: DRIVER_APP, projectName: 'Driver App', taskId: null, taskName: null });
    await controller.handleStart();
    expect(controller.getState().runningEntry).not.toBeNull();
    await vi.waitFor(() => expect(app.idle.isActive()).toBe(true));
    await events.autoPause('idle');
    expect(controller.getState().shouldAutoResume).toBe(true);
    await vi.waitFor(() => expect(app.idle.isActive()).toBe(true));

    // What the tracker screen's logout cleanup does before sign-out.
    await controller.stop({ reason: 'app_close' });
    controller.setAutoResume({ shouldAutoResume: false, autoResumeContext: null });
    await vi.waitFor(() => expect(app.idle.isActive()).toBe(false));
  }, 60_000);
});

import { randomUUID } from 'node:crypto';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BridgeTransport } from '../foundation/bridge';
import { systemScheduler, type TimerHandle } from '../foundation/timers';
import { FakeNative } from '../foundation/testing/fakeNative';
import { createNodeHttpTransport, startDevBackend, type DevBackend } from '../foundation/testing/nodeHttpTransport';
import { restartUi } from '../foundation/testing/restart';
import type { NetworkPort } from '../tracker/controller';
import type { AppRuntime } from './compositionRoot';

// The page's services as main.tsx builds them (the composition root), against the local
// backend over real HTTP; only the native store, the desktop commands and the clock's
// polling are stand-ins.
const ANA = 1;
const NORTHWIND = 2;
const DRIVER_APP = 3;
const ROUTE_OPTIMISER = 2;
const LOGIN_SCREEN = 5;
const DEVICE = 'device-wiring';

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
  await backend.control('POST', '/api/up').catch(() => undefined);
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

// The camera this machine lacks, as the desktop's webcam commands see it; tests plug it in and out.
interface Camera {
  present: boolean;
}

function withCamera(transport: BridgeTransport, camera: Camera): BridgeTransport {
  return {
    invoke(name, args) {
      if (name === 'check_webcam_access') {
        return Promise.resolve({ available: camera.present, accessible: camera.present, device: camera.present ? '/dev/video0' : null, reason: camera.present ? null : 'No camera device detected.' });
      }
      if (name === 'capture_webcam_native') {
        if (!camera.present) return Promise.reject(new Error('No camera device detected.'));
        return Promise.resolve({ client_uid: randomUUID(), image_data: 'AAAA', width: 2, height: 2, mime_type: 'image/jpeg', captured_at: new Date().toISOString() });
      }
      return transport.invoke(name, args);
    },
  };
}

async function boot(seed: Record<string, unknown> = OWN, camera: Camera = { present: false }): Promise<AppRuntime> {
  native = new FakeNative();
  for (const [file, values] of Object.entries(seed)) native.seedStore(file, values as Record<string, unknown>);
  await restartUi(native);
  const { setBridgeTransport } = await import('../foundation/bridge');
  createNodeHttpTransport(withCamera(native.transport, camera)).install(setBridgeTransport);
  native.localStorage.setItem('api_base_url', backend.apiBaseUrl);
  native.localStorage.setItem('device_id', DEVICE);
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

// The screen's network monitor, switched by the test.
function manualNetwork(initial: boolean): NetworkPort & { set(online: boolean): void } {
  let online = initial;
  const listeners = new Set<() => void>();
  return {
    getState: () => ({ isOnline: online }),
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    checkNow: () => Promise.resolve(),
    set(next) {
      online = next;
      for (const listener of [...listeners]) listener();
    },
  };
}

const NO_CAMERA = {
  ...OWN,
  'cam-capture-settings.json': { settings: { enabled: false, intervalMinutes: 10, showPreview: true, previewTimeoutSeconds: 10 } },
};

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
    await app.preferences.loadEffectivePreferences(DRIVER_APP, { fresh: true });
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

  it('Refresh, once the network is back, confirms a server timer restored while offline', async () => {
    const app = await boot(NO_CAMERA);
    const first = app.createTrackingController({ network: manualNetwork(true) });
    disposers.push(() => first.dispose());
    await first.start();
    first.setSelection({ clientId: null, clientName: null, projectId: DRIVER_APP, projectName: 'Driver App', taskId: null, taskName: null });
    await first.handleStart();
    const id = first.getState().runningEntry?.id;
    expect(id).toBeTypeOf('number');
    first.dispose();

    // The screen opens again while the backend is out of reach: the timer comes back unconfirmed.
    await backend.control('POST', '/api/down');
    const network = manualNetwork(false);
    const controller = app.createTrackingController({ network });
    disposers.push(() => controller.dispose());
    await controller.start();
    expect(controller.getState()).toMatchObject({ runningEntry: { id }, isServerTimerPending: true });

    await backend.control('POST', '/api/up');
    network.set(true);
    const { isOfflineUi } = await import('../tracker/trackingController');
    expect(isOfflineUi(controller.getState())).toBe(true);
    await controller.refreshTimer();
    expect(controller.getState()).toMatchObject({ runningEntry: { id }, isServerTimerPending: false });
    expect(isOfflineUi(controller.getState())).toBe(false);
    await controller.handleStop();
  }, 60_000);

  it('photos a crashed run left "syncing" go back to the queue at start and the next sync sends them', async () => {
    const entry = await backend.control<{ id: number }>('POST', '/time-entries', { user_id: ANA, project_id: DRIVER_APP, device_id: DEVICE });
    await backend.control('POST', `/time-entries/${entry.id}/stop`, {});
    const long = new Date(Date.now() - 10 * 60000).toISOString();
    const uid = randomUUID();
    const photo = { client_uid: uid, time_entry_id: entry.id, project_id: DRIVER_APP, organization_id: NORTHWIND, captured_at: long, image_data: 'AAAA' };
    const app = await boot({
      ...NO_CAMERA,
      'tracker-cam-capture-queue.json': {
        cam_captures_queue: [{ ...photo, width: 2, height: 2, mime_type: 'image/jpeg', status: 'syncing', retry_count: 0, sync_started_at: long, created_at: long, updated_at: long }],
      },
    });
    await vi.waitFor(async () => expect((await app.webcam.queue.getAll()).map((p) => p.status)).toEqual(['queued']));
    const controller = app.createTrackingController({ network: manualNetwork(true) });
    disposers.push(() => controller.dispose());
    await controller.start();
    await controller.runSync({ silent: true });
    expect(await backend.control('GET', `/tables/cam_captures?client_uid=${uid}`)).toHaveLength(1);
    expect(await app.webcam.queue.getAll()).toEqual([]);
  }, 60_000);

  it("a restored timer owed a capture gets its webcam photo from the page's webcam service, and the screenshot line hears of it", async () => {
    const startedAt = new Date(Date.now() - 40 * 60000).toISOString();
    const recent = new Date(Date.now() - 60000).toISOString();
    const entry = await backend.control<{ id: number }>('POST', '/time-entries', { user_id: ANA, project_id: DRIVER_APP, started_at: startedAt, device_id: DEVICE });
    const app = await boot(
      {
        ...OWN,
        'screenshot-settings.json': { settings: { ...OWN['screenshot-settings.json'].settings, enabled: true, showPreview: false, useOverlayPreview: false } },
        'tracker-timer-state.json': {
          running_timer: {
            serverId: entry.id,
            clientUid: null,
            source: 'server',
            projectId: DRIVER_APP,
            projectName: 'Driver App',
            clientId: null,
            clientName: null,
            taskId: null,
            taskName: null,
            notes: '',
            startedAt,
            savedAt: recent,
            wasLoggedOut: false,
            lastActivityAt: recent,
            lastScreenshotAt: startedAt,
          },
        },
      },
      { present: true },
    );
    const { screenshotViewPort } = await import('../views/tracker/screenshotViewPort');
    const heard: string[] = [];
    disposers.push(screenshotViewPort(app).subscribeWebcam((event) => heard.push(event.type)));
    const controller = app.createTrackingController({ network: manualNetwork(true) });
    disposers.push(() => controller.dispose());
    await controller.start();
    expect(controller.getState().runningEntry?.id).toBe(entry.id);
    // The overdue capture comes 2 s after the reconciliation.
    await vi.waitFor(async () => expect(await backend.control('GET', `/tables/cam_captures?time_entry_id=${entry.id}`)).toHaveLength(1), { timeout: 15_000 });
    expect(heard).toEqual(expect.arrayContaining(['cam_capture_complete', 'cam_capture_uploaded']));
    await controller.handleStop();
  }, 60_000);

  it('camera granted while a start waited: the toast, the whole selection of the held-back start, then the start 400 ms later', async () => {
    const camera = { present: false };
    const app = await boot(OWN, camera);
    const controller = app.createTrackingController({ network: manualNetwork(true) });
    disposers.push(() => controller.dispose());
    await controller.start();
    const { createCatalogueModel } = await import('../views/tracker/catalogueModel');
    const { chooseFromCatalogue, startPendingTimer, PENDING_START_DELAY_MS } = await import('../views/tracker/TrackerView');
    // The screen's lists over the controller's selection, as the tracker screen joins them.
    const catalogue = createCatalogueModel({
      selection: {
        get: () => {
          const s = controller.getState();
          return { clientId: s.selectedClientId, clientName: s.selectedClientName, projectId: s.selectedProjectId, projectName: s.selectedProjectName, taskId: s.selectedTaskId, taskName: s.selectedTaskName };
        },
        set: (next) => controller.setSelection(next),
        running: () => null,
        locked: () => controller.getState().runningEntry !== null,
      },
      isOnline: () => true,
      onCapChange: () => undefined,
    });
    await catalogue.runClientFlow(false);
    await catalogue.selectClient(catalogue.getState().clients.find((c) => c.name.startsWith('Northwind'))?.id ?? null);
    await catalogue.selectProject(DRIVER_APP);
    await catalogue.selectTask(LOGIN_SCREEN);
    controller.setNotes('camera day');
    // No camera: the start is held back for Driver App · Login screen.
    await controller.handleStart();
    expect(controller.getState().runningEntry).toBeNull();
    // Meanwhile the user looks at another project.
    await catalogue.selectProject(ROUTE_OPTIMISER);
    controller.setNotes('');

    const toasts: unknown[] = [];
    const timers: { run: () => void; ms: number }[] = [];
    const scheduler = { ...systemScheduler, setTimeout: (run: () => void, ms: number) => (timers.push({ run, ms }), 0 as unknown as TimerHandle) };
    let handled: Promise<void> = Promise.resolve();
    disposers.push(
      app.webcam.permissionManager.onPendingTimerReady((pending) => {
        handled = startPendingTimer(
          { controller, choose: (projectId, taskId) => chooseFromCatalogue(catalogue, controller, projectId, taskId), showToast: (t) => toasts.push(t), scheduler },
          pending,
        );
      }),
    );
    camera.present = true;
    await app.webcam.permissionManager.checkPendingTimer({ probeCamera: true });
    await handled;
    expect(toasts).toEqual([{ type: 'success', text: 'Camera access granted! Starting timer...', durationMs: 3000 }]);
    expect(controller.getState()).toMatchObject({
      selectedProjectId: DRIVER_APP,
      selectedProjectName: 'Driver App',
      selectedTaskId: LOGIN_SCREEN,
      selectedTaskName: 'Login screen',
      notes: 'camera day',
      runningEntry: null,
    });
    expect(timers.map((t) => t.ms)).toEqual([PENDING_START_DELAY_MS]);
    timers[0]?.run();
    await vi.waitFor(() => expect(controller.getState().runningEntry).toMatchObject({ project_id: DRIVER_APP, task_id: LOGIN_SCREEN, notes: 'camera day' }));
    await controller.handleStop();
  }, 60_000);

  it('one Start asks for the project preferences once, and the enforcement note is logged once while the timer runs', async () => {
    await enforce(ENFORCED);
    const app = await boot(NO_CAMERA);
    const controller = app.createTrackingController({ network: manualNetwork(true) });
    disposers.push(() => controller.dispose());
    await controller.start();
    controller.setSelection({ clientId: null, clientName: null, projectId: DRIVER_APP, projectName: 'Driver App', taskId: null, taskName: null });
    await backend.control('DELETE', '/requests');
    await controller.handleStart();
    expect(controller.getState().runningEntry).not.toBeNull();
    // Every state change (each keystroke in the notes) checks the enforcement again.
    for (const text of ['a', 'ab', 'abc', 'abcd']) controller.setNotes(text);
    await vi.waitFor(() => expect(app.idle.isActive()).toBe(true));
    const asked = await backend.control<unknown[]>('GET', `/requests?method=GET&path=${encodeURIComponent(`/projects/${DRIVER_APP}/effective-preferences`)}`);
    expect(asked).toHaveLength(1);
    const noted = vi.mocked(console.info).mock.calls.filter((args) => args.map(String).join(' ').includes('[CrashRecovery] Enforcement already loaded for project'));
    expect(noted).toHaveLength(1);
    // A reload the server asks for is never answered from an earlier read.
    await app.preferences.loadEffectivePreferences(DRIVER_APP, { fresh: true });
    expect(await backend.control<unknown[]>('GET', `/requests?method=GET&path=${encodeURIComponent(`/projects/${DRIVER_APP}/effective-preferences`)}`)).toHaveLength(2);
    await controller.handleStop();
  }, 60_000);

  it('the reads sign-in makes together (user, clients, allowance) share one request each', async () => {
    const app = await boot(NO_CAMERA);
    const { authApi } = await import('../foundation/authApi');
    const { catalogueApi } = await import('../foundation/catalogueApi');
    await backend.control('DELETE', '/requests');
    await Promise.all([
      ...[1, 2, 3, 4].map(() => authApi.me()),
      ...[1, 2, 3].map(() => catalogueApi.getMyClients()),
      ...[1, 2, 3, 4].map(() => app.screenshot.capStore.refreshOrgQuota(NORTHWIND, 'Northwind Logistics')),
    ]);
    // A fresh answer is reused a moment later too.
    await authApi.me();
    const count = async (path: string) => (await backend.control<unknown[]>('GET', `/requests?method=GET&path=${encodeURIComponent(path)}`)).length;
    expect([await count('/auth/me'), await count('/me/clients'), await count('/me/screenshot-quota')]).toEqual([1, 1, 1]);
  }, 60_000);
});

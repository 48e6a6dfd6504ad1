import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '../foundation/testing/fakeNative';
import { createNodeHttpTransport, startDevBackend, type DevBackend } from '../foundation/testing/nodeHttpTransport';
import { restartUi } from '../foundation/testing/restart';
import type * as Wiring from './trackingController';
import type { NetworkPort } from './controller';

// The real controller, stores, API client and sync engine against the local reference
// backend over real HTTP; only the native store and the online flag are stand-ins.
const NORTHWIND = 2;
const DRIVER_APP = 3;
const DEVICE = 'device-tracker-int';

let backend: DevBackend;
let controller: Wiring.TrackingController | null = null;

interface Row {
  id: number;
  ended_at: string | null;
  client_uid: string | null;
  device_id: string | null;
  [field: string]: unknown;
}

interface RecordedRequest {
  method: string;
  path: string;
  body: Record<string, unknown> | null;
}

beforeAll(async () => {
  backend = await startDevBackend();
}, 120_000);

afterAll(async () => {
  await backend?.stop();
});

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

async function boot(network: NetworkPort) {
  const native = new FakeNative();
  // This machine has no camera: webcam photos off, as a user without one chooses.
  native.seedStore('cam-capture-settings.json', { settings: { enabled: false, intervalMinutes: 10, showPreview: true, previewTimeoutSeconds: 10 } });
  await restartUi(native);
  const { setBridgeTransport } = await import('../foundation/bridge');
  createNodeHttpTransport(native.transport).install(setBridgeTransport);
  native.localStorage.setItem('api_base_url', backend.apiBaseUrl);
  native.localStorage.setItem('device_id', DEVICE);
  const http = await import('../foundation/http');
  const login = await http.http.post<{ data: { token: string } }>('/auth/login', {
    email: 'ana@example.com',
    password: 'velmora-demo',
  });
  const { authStore } = await import('../foundation/authStore');
  await authStore.setToken(login.data.token);
  http.setActiveOrganizationId(NORTHWIND);
  const { composeApp } = await import('../app/compositionRoot');
  const { timerStateStore } = await import('../entries/timerStateStore');
  const { queueStore } = await import('../entries/queueStore');
  controller = composeApp({ isMainWindow: true }).createTrackingController({ network });
  await controller.start();
  controller.setSelection({
    clientId: null,
    clientName: null,
    projectId: DRIVER_APP,
    projectName: 'Driver App',
    taskId: null,
    taskName: null,
  });
  return { controller, timerStateStore, queueStore };
}

beforeEach(async () => {
  for (const level of ['log', 'debug', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  await backend.control('POST', '/api/up').catch(() => undefined);
  await backend.control('POST', '/reset', { seed: true });
});

afterEach(() => {
  controller?.dispose();
  controller = null;
  vi.restoreAllMocks();
});

const rows = () => backend.control<Row[]>('GET', `/tables/time_entries?device_id=${DEVICE}`);
const stopRequests = () =>
  backend.control<RecordedRequest[]>('GET', `/requests?method=POST&path=${encodeURIComponent('/time-entries/*/stop')}`);

describe('tracking controller against the reference backend', () => {
  it('online: start creates a running server entry, stop ends it with reason manual_stop', async () => {
    const { controller, timerStateStore } = await boot(manualNetwork(true));
    controller.setNotes('integration');
    await controller.handleStart();
    const running = controller.getState().runningEntry;
    expect(running).toMatchObject({ project_id: DRIVER_APP, device_id: DEVICE, notes: 'integration' });
    await vi.waitFor(async () => expect((await timerStateStore.load())?.serverId).toBe(running?.id));

    await controller.handleStop();
    expect(controller.getState().runningEntry).toBeNull();
    const [row] = await rows();
    expect(row).toMatchObject({ id: running?.id });
    expect(row?.ended_at).not.toBeNull();
    const [stop] = await stopRequests();
    expect(stop?.body).toMatchObject({ reason: 'manual_stop', notes: 'integration' });
    expect(await timerStateStore.load()).toBeNull();
  }, 30_000);

  it('offline → online: the queued entry is promoted, the timer switches to it, the stop reaches its server id', async () => {
    const network = manualNetwork(false);
    const { controller, timerStateStore, queueStore } = await boot(network);
    await backend.control('POST', '/api/down');
    await controller.handleStart();
    const offline = controller.getState().offlineEntry;
    expect(offline).not.toBeNull();
    expect(await timerStateStore.load()).toMatchObject({ source: 'offline', serverId: null, clientUid: offline?.client_uid });
    expect(await rows()).toEqual([]);

    await backend.control('POST', '/api/up');
    network.set(true);
    await vi.waitFor(() => expect(controller.getState().runningEntry).not.toBeNull(), { timeout: 15_000, interval: 100 });
    const promoted = controller.getState().runningEntry;
    expect(controller.getState().offlineEntry).toBeNull();
    expect(promoted).toMatchObject({ client_uid: offline?.client_uid, started_at: offline?.started_at });

    await controller.handleStop();
    const stops = await stopRequests();
    expect(stops).toHaveLength(1);
    expect(stops[0]?.path).toContain(`/time-entries/${promoted?.id}/stop`);
    expect(stops[0]?.body).toMatchObject({ reason: 'manual_stop' });
    expect(await queueStore.getByClientUid(offline!.client_uid)).toMatchObject({ status: 'synced' });
    const [row] = await rows();
    expect(row?.ended_at).not.toBeNull();
  }, 60_000);
});

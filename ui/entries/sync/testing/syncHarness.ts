// Builds the sync engine over the in-memory store facility and real HTTP to the local
// reference backend, with a settable clock and hooks that alter answers on the way back.
import { vi } from 'vitest';
import type { BridgeTransport } from '../../../foundation/bridge';
import type { NativeHttpRequest, NativeHttpResponse } from '../../../foundation/bridgeTypes';
import { base64ToBytes, bytesToBase64, utf8Decode, utf8Encode } from '../../../foundation/base64';
import { FakeNative } from '../../../foundation/testing/fakeNative';
import { createNodeHttpTransport, type DevBackend } from '../../../foundation/testing/nodeHttpTransport';
import { restartUi } from '../../../foundation/testing/restart';
import type { Scheduler } from '../../../foundation/timers';
import type { SyncMedia } from '../mediaQueues';

export const USER_EMAIL = 'ana@example.com';
export const USER_ID = 1;
// Ana's organisations and one project of each.
export const ORG_OWN = 1;
export const ORG_NORTHWIND = 2;
export const ORG_GLOBEX = 3;
export const PROJECT_OF: Record<number, number> = { [ORG_OWN]: 6, [ORG_NORTHWIND]: 1, [ORG_GLOBEX]: 4 };

export interface Answer {
  status: number;
  json: unknown;
}

// Return undefined to pass the answer on unchanged, 'lose' to make it vanish after the
// server handled the request, or a replacement answer.
export type AnswerHook = (request: { method: string; path: string; body: unknown }, answer: Answer) => Answer | 'lose' | undefined;

export async function login(backend: DevBackend, email = USER_EMAIL): Promise<string> {
  const response = await fetch(`${backend.apiBaseUrl}/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
    body: JSON.stringify({ email, password: 'velmora-demo' }),
  });
  const answer = (await response.json()) as { data?: { token?: string } };
  if (!answer.data?.token) throw new Error(`login failed for ${email}`);
  return answer.data.token;
}

function hooked(inner: BridgeTransport, apiBase: string, hook: () => AnswerHook | null): BridgeTransport {
  return {
    async invoke(name, args) {
      if (name !== 'http:fetch') return inner.invoke(name, args);
      const request = args as NativeHttpRequest;
      const answer = (await inner.invoke(name, args)) as NativeHttpResponse;
      const h = hook();
      if (!h) return answer;
      const path = request.url.startsWith(apiBase) ? request.url.slice(apiBase.length) : request.url;
      const text = utf8Decode(base64ToBytes(answer.body));
      const body: unknown = request.body === null ? null : JSON.parse(utf8Decode(base64ToBytes(request.body))) as unknown;
      let json: unknown;
      try {
        json = text ? (JSON.parse(text) as unknown) : null;
      } catch {
        json = text;
      }
      const out = h({ method: request.method, path, body }, { status: answer.status, json });
      if (out === undefined) return answer;
      if (out === 'lose') throw new Error('Network error: connection reset before the answer arrived');
      return { ...answer, status: out.status, body: bytesToBase64(utf8Encode(JSON.stringify(out.json))) };
    },
  };
}

export interface HarnessOptions {
  isBackendReachable?: () => Promise<boolean>;
  media?: () => SyncMedia;
}

export async function createSyncHarness(backend: DevBackend, start: number, options: HarnessOptions = {}) {
  const native = new FakeNative();
  await restartUi(native);
  const clock = { now: start };
  let hook: AnswerHook | null = null;
  const bridge = await import('../../../foundation/bridge');
  const transport = hooked(createNodeHttpTransport(native.transport), backend.apiBaseUrl, () => hook);
  bridge.setBridgeTransport(transport);

  const { systemScheduler } = await import('../../../foundation/timers');
  const scheduler: Scheduler = { ...systemScheduler, now: () => clock.now };
  await (await import('../../../foundation/apiConfig')).setApiBaseUrl(backend.apiBaseUrl);
  await (await import('../../../foundation/authStore')).authStore.setToken(await login(backend));
  const { http } = await import('../../../foundation/http');
  const reachability = await import('../../../foundation/reachability');
  const isBackendReachable = options.isBackendReachable ?? reachability.isBackendReachable;
  const media = options.media ?? (() => ({}));

  const queueStore = (await import('../../queueStore')).createQueueStore(scheduler);
  const queue = (await import('../../queueService')).createQueueService({ store: queueStore, scheduler, isOnline: () => false });
  const mappings = (await import('../../timeEntryMappingStore')).createTimeEntryMappingStore({ scheduler, queue: queueStore });
  const stopStore = (await import('../../pendingStopStore')).createPendingStopStore(scheduler);
  const stopModule = await import('../../pendingStopService');
  const pendingStops = stopModule.createPendingStopService(stopStore, scheduler);
  const api = (await import('../../timeEntriesApi')).createTimeEntriesApi({ http, scheduler });
  const syncApi = (await import('../timeEntrySyncApi')).createTimeEntrySyncApi(http, api);
  const org = (await import('../orgContext')).httpOrgContext;
  const lane = (await import('../syncLane')).createSyncLane();
  const pass = (await import('../pendingStopSync')).createPendingStopSync({ store: stopStore, api, org, isBackendReachable, media, scheduler });
  const syncService = (await import('../syncService')).createSyncService({
    queue,
    queueStore,
    mappings,
    pendingStops,
    api,
    syncApi,
    org,
    isBackendReachable,
    media,
    scheduler,
    flushPendingStops: pass,
  });
  const manager = (await import('../syncManager')).createSyncManager({
    syncService,
    syncPendingStops: pass,
    lane,
    queue,
    queueStore,
    stopStore,
    mappings,
    syncApi,
    http,
    isBackendReachable,
    media,
    scheduler,
  });
  stopModule.setPendingStopSyncRunner(() => lane.run(pass));

  // An offline entry of one organisation, started and (unless `running`) stopped at the given times.
  async function offlineEntry(orgId: number, startMs: number, endMs: number | null) {
    clock.now = startMs;
    const entry = await queue.enqueueStart({ project_id: PROJECT_OF[orgId]!, organization_id: orgId, notes: `n-${startMs}` });
    if (endMs !== null) await queue.stopEntry(entry.client_uid, null, { mouse: 1, keyboard: 2 }, new Date(endMs).toISOString());
    return (await queueStore.getByClientUid(entry.client_uid))!;
  }

  return {
    native,
    clock,
    http,
    queue,
    queueStore,
    mappings,
    stopStore,
    pendingStops,
    api,
    syncApi,
    syncService,
    manager,
    lane,
    setAnswerHook(next: AnswerHook | null) {
      hook = next;
    },
    offlineEntry,
  };
}

export type SyncHarness = Awaited<ReturnType<typeof createSyncHarness>>;

export interface LoggedRequest {
  id: number;
  method: string;
  path: string;
  headers: Record<string, unknown>;
  body?: unknown;
  status?: number;
}

export async function requests(backend: DevBackend, path: string, method = 'POST'): Promise<LoggedRequest[]> {
  return backend.control<LoggedRequest[]>('GET', `/requests?method=${method}&path=${encodeURIComponent(path)}`);
}

export interface ServerEntry {
  id: number;
  client_uid: string | null;
  started_at: string;
  ended_at: string | null;
  organization_id: number;
  stop_reason?: string | null;
}

export async function serverEntries(backend: DevBackend, options: { all?: boolean } = {}): Promise<ServerEntry[]> {
  const rows = await backend.control<ServerEntry[]>('GET', `/tables/time_entries?user_id=${USER_ID}`);
  // Seeded entries carry no client uid; offline-made ones always do.
  return options.all ? rows : rows.filter((e) => e.client_uid !== null);
}

export function quietConsole(): void {
  vi.spyOn(console, 'debug').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
}

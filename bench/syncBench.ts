// Loaded by sync.bench.mjs.
import { setApiBaseUrl } from '../ui/foundation/apiConfig';
import { authStore } from '../ui/foundation/authStore';
import { http } from '../ui/foundation/http';
import { StoreFiles } from '../ui/foundation/storeCatalog';
import { FakeNative } from '../ui/foundation/testing/fakeNative';
import { createNodeHttpTransport, startDevBackend } from '../ui/foundation/testing/nodeHttpTransport';
import type { QueuedTimeEntry } from '../ui/entries/queueStore';
import { installSyncEngine, syncManager } from '../ui/entries/sync/syncEngine';

const ORGS = [
  { org: 2, project: 1 },
  { org: 3, project: 4 },
];

export async function runSyncBench(count: number) {
  const backend = await startDevBackend();
  const quiet = { log: console.log, warn: console.warn, error: console.error };
  try {
    const login = await fetch(`${backend.apiBaseUrl}/auth/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify({ email: 'ana@example.com', password: 'velmora-demo' }),
    });
    const token = ((await login.json()) as { data: { token: string } }).data.token;
    for (const row of await backend.control<{ id: number }[]>('GET', '/tables/time_entries?user_id=1')) {
      await backend.control('DELETE', `/time-entries/${row.id}`);
    }

    const native = new FakeNative().install();
    const transport = createNodeHttpTransport(native.transport).install();
    await setApiBaseUrl(backend.apiBaseUrl);
    await authStore.setToken(token);
    http.setActiveOrganizationId(2);
    installSyncEngine();

    // One-minute entries, one after another, ending an hour ago.
    const first = Date.now() - (count * 2 + 60) * 60_000;
    const entries: QueuedTimeEntry[] = [];
    for (let i = 0; i < count; i += 1) {
      const { org, project } = ORGS[i % ORGS.length]!;
      const start = new Date(first + i * 120_000).toISOString();
      entries.push({
        client_uid: `bench-${i}-${Math.random().toString(36).slice(2)}`,
        project_id: project,
        organization_id: org,
        task_id: null,
        started_at: start,
        source_timezone: null,
        stopped_at: new Date(first + i * 120_000 + 60_000).toISOString(),
        notes: null,
        is_billable: false,
        source: 'desktop',
        device_id: 'bench-device',
        status: 'queued',
        last_error: null,
        retry_count: 0,
        created_at: start,
        updated_at: start,
      });
    }
    native.seedStore(StoreFiles.offlineQueue, { time_entries_queue: entries });

    console.log = () => undefined;
    console.warn = () => undefined;
    const before = transport.sent.length;
    const started = performance.now();
    const result = await syncManager.forceSync();
    const wallMs = performance.now() - started;
    Object.assign(console, quiet);

    const sent = transport.sent.slice(before);
    const byPath: Record<string, number> = {};
    for (const r of sent) {
      const path = `${r.method} ${new URL(r.url).pathname.replace(/^\/api\/v1/, '').replace(/\/\d+\//, '/{id}/')}`;
      byPath[path] = (byPath[path] ?? 0) + 1;
    }
    const onServer = (await backend.control<{ client_uid: string | null }[]>('GET', '/tables/time_entries?user_id=1')).length;
    return {
      entries: count,
      success: result.success,
      timeEntriesSynced: result.timeEntriesSynced,
      onServer,
      requests: sent.length,
      requestsByPath: byPath,
      wallMs: Math.round(wallMs),
      storeCalls: native.storeCalls.length,
    };
  } finally {
    Object.assign(console, quiet);
    await backend.stop();
  }
}

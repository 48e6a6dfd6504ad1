import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative, type FakeHttpReply } from './testing/fakeNative';
import { restartUi } from './testing/restart';
import type { Scheduler } from './timers';
import { chooseClient } from './catalogueFlow';
import type * as Api from './catalogueApi';

const BASE = 'https://api.test/api/v1';
const T0 = Date.parse('2025-03-04T10:00:00.000Z');
const HOUR = 3600_000;
let native: FakeNative;
let now: number;
let clock: Scheduler;
let routes: Record<string, FakeHttpReply>;

// Two clients of organisation 2 and one of organisation 3.
const clients = [
  { id: 10, name: 'Northwind East', organization_id: 2 },
  { id: 11, name: 'Northwind West', organization_id: 2 },
  { id: 12, name: 'Globex', organization_id: 3 },
];
const project = (id: number, org: number, created: string) => ({ id: String(id), name: `P${id}`, organization_id: String(org), created_at: created });
const task = (id: number, projectId: number, title: string) => ({ id: String(id), project_id: String(projectId), title });

function serve(extra: Record<string, FakeHttpReply> = {}) {
  routes = {
    '/me/clients': { status: 200, json: { data: clients } },
    '/clients/10/projects': { status: 200, json: { data: [project(1, 2, '2024-01-01')] } },
    '/clients/11/projects': { status: 200, json: { data: [project(2, 2, '2024-06-01')] } },
    '/clients/12/projects': { status: 200, json: { data: [project(3, 3, '2024-02-01')] } },
    '/projects/1/tasks': { status: 200, json: { data: [task(100, 1, 'Zeta'), task(101, 1, 'Alpha')] } },
    '/projects/2/tasks': { status: 200, json: { data: [task(200, 2, 'Beta')] } },
    '/projects/3/tasks': { status: 500, json: { message: 'boom' } },
    '/sync/bootstrap': { status: 200, json: { data: { projects: [project(7, 4, '2024-01-01'), project(8, 4, '2024-05-01')], tasks: [task(70, 7, 'Write')] } } },
    ...extra,
  };
  native.httpHandler = (request) => routes[new URL(request.url).pathname.replace('/api/v1', '')] ?? { status: 404, json: { message: 'Not found' } };
}

async function load() {
  const { systemScheduler } = await import('./timers');
  clock = { ...systemScheduler, now: () => now };
  const api = (await import('./catalogueApi')).catalogueApi;
  const deepCache = (await import('./deepCache')).createDeepCache({ api, scheduler: clock });
  const bootstrapCache = (await import('./bootstrapCache')).createBootstrapCache(clock);
  const clientCache = (await import('./clientCache')).createClientCache(clock);
  const selectionStore = (await import('./clientSelectionStore')).createClientSelectionStore(clock);
  const flowModule = await import('./catalogueFlow');
  const setOrg = vi.fn();
  const flow = flowModule.createCatalogueFlow({ api, deepCache, bootstrapCache, clientCache, selectionStore, setActiveOrganizationId: setOrg });
  return { api, deepCache, bootstrapCache, clientCache, selectionStore, flow, setOrg };
}

beforeEach(async () => {
  globalThis.indexedDB = new IDBFactory();
  now = T0;
  native = new FakeNative();
  await restartUi(native);
  native.localStorage.setItem('api_base_url', BASE);
  serve();
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('catalogue API', () => {
  it.each([
    [403, [], '[ClientsApi] 403 = user is not a freelancer account type'],
    [404, [], '[ClientsApi] 404 = endpoint not found (check backend routes)'],
    [500, null, null],
  ])('getMyClients failing with %i', async (status, expected, explanation) => {
    serve({ '/me/clients': { status, json: { message: 'No' } } });
    const { api } = await load();
    if (expected === null) await expect(api.getMyClients()).rejects.toMatchObject({ status });
    else expect(await api.getMyClients()).toEqual(expected);
    expect(console.error).toHaveBeenCalledWith(`[ClientsApi] Failed to fetch clients: status=${status}, message=No`);
    if (explanation) expect(console.error).toHaveBeenCalledWith(explanation);
  });

  it('reads only array answers and never fails a task list', async () => {
    serve({ '/me/clients': { status: 200, json: { data: { id: 1 } } } });
    const { api } = await load();
    expect(await api.getMyClients()).toEqual([]);
    expect(await api.getTasks(3)).toEqual([]);
    expect(console.error).toHaveBeenCalledWith('[Tasks] load failed status=500 message=boom');
    expect(await api.getTasks(2)).toEqual([task(200, 2, 'Beta')]);
    expect(console.info).toHaveBeenCalledWith('[Tasks] load success count=1');
  });
});

describe('deep cache', () => {
  it('offers the union of the projects of two clients of one organisation, with numeric ids', async () => {
    const { deepCache, flow } = await load();
    await deepCache.syncHierarchy();
    expect(console.error).not.toHaveBeenCalledWith(expect.stringContaining('Failed to fetch data for client'), expect.anything());
    const loaded = (await flow.cachedClients()).items;
    for (const client of [clients[0]!, clients[1]!]) {
      const read = await flow.cachedClientProjects(client, loaded);
      expect(read.source).toBe('deep-cache');
      expect(read.items.map((p) => p.id)).toEqual([2, 1]);
    }
    expect((await deepCache.getTasks('1')).map((t) => [t.id, t.project_id])).toEqual([[100, 1], [101, 1]]);
    expect(console.info).toHaveBeenCalledWith('[DeepCache] Cached 3 projects');
  });

  it('is never emptied by a refresh that found nothing, and goes on past a failing client', async () => {
    const { deepCache } = await load();
    await deepCache.syncHierarchy();
    serve({ '/me/clients': { status: 200, json: { data: [] } } });
    await deepCache.syncHierarchy();
    expect(await deepCache.getClients()).toHaveLength(3);
    expect(await deepCache.getProjects()).toHaveLength(3);
    serve({ '/clients/10/projects': { status: 500, json: { message: 'down' } } });
    await deepCache.syncHierarchy();
    expect(console.error).toHaveBeenCalledWith('[DeepCache] Failed to fetch data for client 10:', expect.anything());
    expect((await deepCache.getProjects()).map((p) => p.id).sort()).toEqual([2, 3]);
  });

  it('aborts and raises when the clients cannot be fetched', async () => {
    serve({ '/me/clients': { status: 500, json: { message: 'down' } } });
    const { deepCache } = await load();
    await expect(deepCache.syncHierarchy()).rejects.toMatchObject({ status: 500 });
    expect(console.error).toHaveBeenCalledWith('[DeepCache] Hierarchy sync failed:', expect.anything());
  });
});

describe('read order', () => {
  it('clients: the client cache serves when the deep cache is empty; a failing server falls back to the caches', async () => {
    const { flow, clientCache } = await load();
    expect(await flow.cachedClients()).toEqual({ items: [], source: 'none' });
    const online = await flow.fetchClients(null);
    expect(online.source).toBe('server');
    expect(await clientCache.loadClients()).toEqual(clients);
    expect((await flow.cachedClients()).source).toBe('client-cache');
    serve({ '/me/clients': { status: 500, json: { message: 'down' } } });
    expect(await flow.fetchClients(null, { fresh: true })).toEqual({ items: clients, source: 'client-cache' });
  });

  it('a 403 from /me/clients gives an empty client list and the project-first lists', async () => {
    serve({ '/me/clients': { status: 403, json: { message: 'Only freelancer accounts have linked clients.' } } });
    const { flow } = await load();
    expect(await flow.fetchClients(null)).toEqual({ items: [], source: 'server' });
    expect((await flow.projectFirstProjects(true)).items.map((p) => p.id)).toEqual(['8', '7']);
  });

  it('a server answer of zero projects does not overwrite the cached projects of that client', async () => {
    const { flow, clientCache } = await load();
    await flow.fetchClientProjects(clients[0]!, null);
    serve({ '/clients/10/projects': { status: 200, json: { data: [] } } });
    expect((await flow.fetchClientProjects(clients[0]!, null)).items).toEqual([]);
    expect((await clientCache.loadClientProjects(10))?.map((p) => p.id)).toEqual(['1']);
  });

  it('tasks: sorted by title from the server; offline the deep cache, then the bootstrap cache', async () => {
    const { flow, deepCache } = await load();
    expect((await flow.fetchTasks(1)).items.map((t) => t.title)).toEqual(['Alpha', 'Zeta']);
    await flow.projectFirstProjects(true);
    expect(await flow.cachedTasks(7)).toEqual({ items: [task(70, 7, 'Write')], source: 'bootstrap-cache' });
    await deepCache.syncHierarchy();
    expect((await flow.cachedTasks(1)).items.map((t) => t.title)).toEqual(['Alpha', 'Zeta']);
    serve({ '/projects/1/tasks': { status: 500, json: { message: 'down' } } });
    expect(await flow.fetchTasks(1)).toMatchObject({ source: 'deep-cache', items: [{ title: 'Alpha' }, { title: 'Zeta' }] });
  });

  it('a bootstrap cache saved eight days ago is still used offline, reported as stale', async () => {
    const { flow } = await load();
    await flow.projectFirstProjects(true);
    expect(console.info).toHaveBeenCalledWith('[BootstrapCache] Saved bootstrap data to cache');
    now += 8 * 24 * HOUR;
    serve({ '/sync/bootstrap': { status: 500, json: { message: 'down' } } });
    for (const online of [false, true]) {
      expect(await flow.projectFirstProjects(online)).toMatchObject({ source: 'bootstrap-cache', items: [{ id: '8' }, { id: '7' }] });
    }
    expect(console.info).toHaveBeenCalledWith('[BootstrapCache] Cache is stale (192h old)');
  });
});

describe('restoring the selection', () => {
  const c = clients as Api.Client[];

  it.each([
    ['keeps the selected client', { selectedClientId: 11, stored: null }, 11, null],
    ['keeps the running entry\'s client', { runningClientId: 12, stored: null }, 12, null],
    ['takes the stored client', { stored: { clientId: 12 } }, 12, null],
    ['replaces a stored client no longer linked by the first, with no project', { stored: { clientId: 99 } }, 10, 10],
    ['takes the first client without any selection', {}, 10, 10],
  ])('%s', (_name, context, expected, stored) => {
    const choice = chooseClient(c, context as Parameters<typeof chooseClient>[1]);
    expect(choice.client?.id).toBe(expected);
    expect(choice.store?.clientId ?? null).toBe(stored);
    if (choice.store) expect(choice.store).toMatchObject({ projectId: null, projectName: null });
  });

  it('stores the replacement client, then the first project, and sets the project\'s organisation', async () => {
    const { flow, selectionStore, setOrg } = await load();
    await selectionStore.save({ clientId: 99, clientName: 'Gone', projectId: 5, projectName: 'Old' });
    const client = await flow.restoreClientSelection(c);
    expect(client?.id).toBe(10);
    expect(await selectionStore.load()).toMatchObject({ clientId: 10, projectId: null, savedAt: new Date(T0).toISOString() });
    const projects = [{ id: 1, name: 'P1', organization_id: 2 }, { id: 2, name: 'P2', organization_id: 2 }];
    expect((await flow.restoreProjectSelection(projects))?.id).toBe(1);
    expect(await selectionStore.load()).toMatchObject({ clientId: 10, projectId: 1, projectName: 'P1' });
    expect(setOrg).toHaveBeenCalledWith(2);
    expect((await flow.restoreProjectSelection(projects, { runningProjectId: 2 }))?.id).toBe(2);
    expect((await selectionStore.load())?.projectId).toBe(1);
  });

  it('updateProject without a stored selection only warns', async () => {
    const { selectionStore } = await load();
    await selectionStore.updateProject(1, 'P1');
    expect(console.warn).toHaveBeenCalledWith('[ClientSelection] Cannot update project - no client selected');
    expect(await selectionStore.load()).toBeNull();
    expect(console.info).toHaveBeenCalledWith('[ClientSelection] No persisted selection found');
  });
});

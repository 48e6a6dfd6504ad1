import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative, type FakeHttpReply } from '../../foundation/testing/fakeNative';
import { restartUi } from '../../foundation/testing/restart';
import type { TrackerSelection } from '../../tracker/types';

// The catalogue model over the real catalogue flow, caches and selection store, with the
// backend answered by the fake native HTTP facility.

const BASE = 'https://api.test/api/v1';
let native: FakeNative;
let routes: Record<string, FakeHttpReply>;

const clients = [
  { id: 10, name: 'Northwind', organization_id: 2, organization_name: 'Northwind Ltd', screenshots_cap: 100, screenshots_used: 85, screenshots_remaining: 15 },
  { id: 11, name: 'Globex', organization_id: 3 },
];
const project = (id: number, org: number, created: string) => ({ id, name: `P${id}`, organization_id: org, created_at: created });
const task = (id: number, projectId: number, title: string) => ({ id, project_id: projectId, title });

function serve(extra: Record<string, FakeHttpReply> = {}) {
  routes = {
    '/me/clients': { status: 200, json: { data: clients } },
    '/clients/10/projects': { status: 200, json: { data: [project(1, 2, '2024-01-01'), project(2, 2, '2024-06-01')] } },
    '/clients/11/projects': { status: 200, json: { data: [project(3, 3, '2024-02-01')] } },
    '/projects/1/tasks': { status: 200, json: { data: [task(100, 1, 'Zeta'), task(101, 1, 'Alpha')] } },
    '/projects/2/tasks': { status: 200, json: { data: [task(200, 2, 'Beta')] } },
    '/projects/3/tasks': { status: 200, json: { data: [task(300, 3, 'Gamma')] } },
    '/projects/8/tasks': { status: 200, json: { data: [task(80, 8, 'Ledger')] } },
    '/sync/bootstrap': { status: 200, json: { data: { projects: [project(7, 4, '2024-01-01'), project(8, 4, '2024-05-01')], tasks: [task(70, 7, 'Write')] } } },
    ...extra,
  };
  native.httpHandler = (request) => routes[new URL(request.url).pathname.replace('/api/v1', '')] ?? { status: 404, json: { message: 'Not found' } };
}

const EMPTY: TrackerSelection = { clientId: null, clientName: null, projectId: null, projectName: null, taskId: null, taskName: null };

async function setup(options: { online?: boolean; running?: { clientId: number | null; projectId: number | null } | null } = {}) {
  let online = options.online ?? true;
  let selection: TrackerSelection = { ...EMPTY };
  const { createCatalogueModel } = await import('./catalogueModel');
  const { clientSelectionStore } = await import('../../foundation/clientSelectionStore');
  const { trackingContextStore } = await import('../../foundation/trackingContextStore');
  const { clientCache } = await import('../../foundation/clientCache');
  const { bootstrapCache } = await import('../../foundation/bootstrapCache');
  const http = await import('../../foundation/http');
  const model = createCatalogueModel({
    selection: {
      get: () => selection,
      set: (next) => (selection = next),
      running: () => options.running ?? null,
      locked: () => false,
    },
    isOnline: () => online,
  });
  return {
    model,
    selection: () => selection,
    setOnline: (next: boolean) => (online = next),
    clientSelectionStore,
    trackingContextStore,
    clientCache,
    bootstrapCache,
    http,
  };
}

const settle = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
};

beforeEach(async () => {
  globalThis.indexedDB = new IDBFactory();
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

describe('client flow', () => {
  it('first sign-in with two clients: first client and its newest project chosen, context not written', async () => {
    const t = await setup();
    await t.model.runClientFlow(false);
    await t.model.loadClientProjects(false);
    await settle();
    const state = t.model.getState();
    expect(state.clientSelectionMode).toBe(true);
    expect(state.clientsLoading).toBe(false);
    expect(state.clientProjects.map((p) => p.id)).toEqual([2, 1]);
    expect(t.selection()).toMatchObject({ clientId: 10, clientName: 'Northwind', projectId: 2, projectName: 'P2' });
    expect(state.tasks.map((task) => task.title)).toEqual(['Beta']);
    expect(await t.clientSelectionStore.load()).toMatchObject({ clientId: 10, projectId: 2 });
    expect(t.http.getActiveOrganizationId()).toBe(2);
    // Only a choice by the user writes the tracking context.
    expect(await t.trackingContextStore.load()).toBeNull();
  });

  it.each([
    ['a client no longer offered', { clientId: 99, clientName: 'Gone', projectId: 5, projectName: 'Old' }, 10, 2],
    ['the second client and its project', { clientId: 11, clientName: 'Globex', projectId: 3, projectName: 'P3' }, 11, 3],
    ['the first client with its older project', { clientId: 10, clientName: 'Northwind', projectId: 1, projectName: 'P1' }, 10, 1],
  ])('stored selection of %s', async (_what, stored, clientId, projectId) => {
    const t = await setup();
    await t.clientSelectionStore.save(stored);
    await t.model.runClientFlow(false);
    await t.model.loadClientProjects(false);
    await settle();
    expect(t.selection()).toMatchObject({ clientId, projectId });
    expect(await t.clientSelectionStore.load()).toMatchObject({ clientId, projectId });
  });

  it('the running entry wins over the stored selection', async () => {
    const t = await setup({ running: { clientId: 11, projectId: 3 } });
    await t.clientSelectionStore.save({ clientId: 10, clientName: 'Northwind', projectId: 1, projectName: 'P1' });
    await t.model.runClientFlow(false);
    await t.model.loadClientProjects(false);
    await settle();
    expect(t.selection()).toMatchObject({ clientId: 11, projectId: 3 });
  });

  it('offline with cached clients: client mode from the cache and the cached projects', async () => {
    const t = await setup();
    await t.model.runClientFlow(false);
    await t.model.loadClientProjects(false);
    await settle();

    native.httpHandler = () => ({ status: 0 });
    const again = await setup({ online: false });
    await again.model.runClientFlow(false);
    await again.model.loadClientProjects(false);
    await settle();
    expect(again.model.getState()).toMatchObject({ clientSelectionMode: true });
    expect(again.model.getState().clients.map((c) => c.id)).toEqual([10, 11]);
    expect(again.model.getState().clientProjects.map((p) => p.id)).toEqual([2, 1]);
    expect(again.selection()).toMatchObject({ clientId: 10, projectId: 2 });
  });

  it('an empty client answer after a good one keeps the cache, and means project-first mode', async () => {
    const t = await setup();
    await t.model.runClientFlow(false);
    serve({ '/me/clients': { status: 200, json: { data: [] } } });
    const result = await t.model.runClientFlow(true);
    expect(result.selectionMode).toBe(false);
    expect(t.model.getState().clientSelectionMode).toBe(false);
    expect((await t.clientCache.loadClients())?.map((c) => c.id)).toEqual([10, 11]);
  });

  it('offline with nothing cached: project-first mode', async () => {
    const t = await setup({ online: false });
    const result = await t.model.runClientFlow(false);
    expect(result).toMatchObject({ selectionMode: false, selectedClientId: null });
    expect(t.model.getState().clientsLoading).toBe(false);
  });
});

describe('project-first (legacy) flow', () => {
  beforeEach(() => serve({ '/me/clients': { status: 200, json: { data: [] } } }));

  it('lists bootstrap projects newest first; choosing one writes the context without a client', async () => {
    const t = await setup();
    await t.model.runClientFlow(false);
    await t.model.loadProjects(false);
    expect(t.model.getState().clientSelectionMode).toBe(false);
    expect(t.model.getState().projects.map((p) => p.id)).toEqual([8, 7]);
    expect(t.model.getState().usingCachedData).toBe(false);

    await t.model.selectProject(8);
    expect(t.selection()).toMatchObject({ clientId: null, projectId: 8, projectName: 'P8', taskId: null });
    expect(await t.trackingContextStore.load()).toMatchObject({ organizationId: 4, projectId: 8, clientId: null, taskId: null });
    expect(t.model.getState().tasks.map((x) => x.title)).toEqual(['Ledger']);

    await t.model.selectTask(80);
    expect(t.selection()).toMatchObject({ taskId: 80, taskName: 'Ledger' });
    expect(await t.trackingContextStore.load()).toMatchObject({ projectId: 8, taskId: 80, taskName: 'Ledger' });
  });

  it('a failing bootstrap falls back to its cache and says so; offline tasks come from it too', async () => {
    const t = await setup();
    await t.model.loadProjects(false);
    serve({ '/me/clients': { status: 200, json: { data: [] } }, '/sync/bootstrap': { status: 500, json: { message: 'down' } } });
    await t.model.loadProjects(true);
    expect(t.model.getState()).toMatchObject({ usingCachedData: true });
    expect(t.model.getState().projects.map((p) => p.id)).toEqual([8, 7]);

    t.setOnline(false);
    await t.model.selectProject(7);
    expect(t.model.getState().tasks.map((x) => x.title)).toEqual(['Write']);
  });
});

describe('selection handlers and races', () => {
  it('choosing another client clears project and task and stores the client alone', async () => {
    const t = await setup();
    await t.model.runClientFlow(false);
    await t.model.loadClientProjects(false);
    await settle();
    await t.model.selectProject(1);
    await t.model.selectTask(101);
    expect(await t.trackingContextStore.load()).toMatchObject({ projectId: 1, clientId: 10, taskId: 101 });

    await t.model.selectClient(11);
    await settle();
    // The new client's first project is chosen by the projects load, not by the user.
    expect(t.selection()).toMatchObject({ clientId: 11, projectId: 3, taskId: null });
    expect(await t.clientSelectionStore.load()).toMatchObject({ clientId: 11, projectId: 3 });
  });

  it('a task answer for a project that is no longer selected is dropped', async () => {
    let release: (reply: FakeHttpReply) => void = () => undefined;
    const t = await setup();
    await t.model.runClientFlow(false);
    await t.model.loadClientProjects(false);
    await settle();
    const handler = native.httpHandler;
    native.httpHandler = (request) =>
      request.url.endsWith('/projects/1/tasks?assigned_only=1') || request.url.includes('/projects/1/tasks')
        ? new Promise<FakeHttpReply>((resolve) => (release = resolve))
        : handler(request);
    const slow = t.model.selectProject(1);
    await settle();
    await t.model.selectProject(2);
    release({ status: 200, json: { data: [task(100, 1, 'Zeta')] } });
    await slow;
    expect(t.selection().projectId).toBe(2);
    expect(t.model.getState().tasks.map((x) => x.title)).toEqual(['Beta']);
    expect(t.model.getState().tasksLoading).toBe(false);
  });
});

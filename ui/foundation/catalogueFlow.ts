import { bootstrapCache as defaultBootstrapCache } from './bootstrapCache';
import { catalogueApi as defaultApi, type CatalogueApi, type Client, type Project, type Task } from './catalogueApi';
import { clientCache as defaultClientCache } from './clientCache';
import {
  clientSelectionStore as defaultSelectionStore,
  type ClientSelection,
  type ClientSelectionStore,
} from './clientSelectionStore';
import { deepCache as defaultDeepCache, type DeepCache } from './deepCache';
import { setActiveOrganizationId } from './http';

// Where the catalogue lists come from, in the order the tracker view reads them.
// Each list has a cache step (start-up, not on a user refresh), a server step when
// online, and a fallback when the server fails.

export type CatalogueSource = 'deep-cache' | 'client-cache' | 'bootstrap-cache' | 'server' | 'none';

export interface CatalogueRead<T> {
  items: T[];
  source: CatalogueSource;
}

export interface CatalogueSources {
  api: CatalogueApi;
  deepCache: DeepCache;
  clientCache: typeof defaultClientCache;
  bootstrapCache: typeof defaultBootstrapCache;
  selectionStore: ClientSelectionStore;
  setActiveOrganizationId: (id: number) => void;
}

const newestFirst = <T extends { created_at?: string }>(list: T[]): T[] =>
  [...list].sort((a, b) => (b.created_at ?? '').localeCompare(a.created_at ?? ''));

const byTitle = (list: Task[]): Task[] => [...list].sort((a, b) => String(a.title).localeCompare(String(b.title)));

export function createCatalogueFlow(overrides: Partial<CatalogueSources> = {}) {
  const s: CatalogueSources = {
    api: defaultApi,
    deepCache: defaultDeepCache,
    clientCache: defaultClientCache,
    bootstrapCache: defaultBootstrapCache,
    selectionStore: defaultSelectionStore,
    setActiveOrganizationId: (id) => setActiveOrganizationId(id),
    ...overrides,
  };

  async function cachedClients(): Promise<CatalogueRead<Client>> {
    const deep = await s.deepCache.getClients();
    if (deep.length > 0) return { items: deep, source: 'deep-cache' };
    const cached = await s.clientCache.loadClients();
    if (cached && cached.length > 0) return { items: cached, source: 'client-cache' };
    return { items: [], source: 'none' };
  }

  // Deep-cache projects of the client's organisation; the client cache instead when the
  // deep cache holds no projects at all or does not know the client.
  async function cachedClientProjects(client: Client, loadedClients: Client[]): Promise<CatalogueRead<Project>> {
    const all = await s.deepCache.getProjects();
    const known = loadedClients.some((c) => c.id === client.id);
    if (all.length > 0 && known) {
      const own = all.filter((p) => Number(p.organization_id) === Number(client.organization_id));
      return { items: newestFirst(own), source: own.length > 0 ? 'deep-cache' : 'none' };
    }
    const cached = await s.clientCache.loadClientProjects(client.id);
    return cached && cached.length > 0 ? { items: newestFirst(cached), source: 'client-cache' } : { items: [], source: 'none' };
  }

  async function fallbackClientProjects(client: Client): Promise<CatalogueRead<Project>> {
    const own = (await s.deepCache.getProjects()).filter(
      (p) => Number(p.organization_id) === Number(client.organization_id),
    );
    if (own.length > 0) return { items: newestFirst(own), source: 'deep-cache' };
    const cached = await s.clientCache.loadClientProjects(client.id);
    return cached && cached.length > 0 ? { items: newestFirst(cached), source: 'client-cache' } : { items: [], source: 'none' };
  }

  async function bootstrapProjects(): Promise<CatalogueRead<Project>> {
    const cached = await s.bootstrapCache.load();
    const projects = cached && Array.isArray(cached.data.projects) ? cached.data.projects : [];
    return projects.length > 0 ? { items: newestFirst(projects), source: 'bootstrap-cache' } : { items: [], source: 'none' };
  }

  return {
    // Start-up only: what the caches hold.
    cachedClients,

    // Online. `fromCaches` is what the cache step showed (null on a refresh); a failing
    // server leaves that in place, or falls back to the caches when it was empty.
    async fetchClients(fromCaches: Client[] | null, options: { fresh?: boolean } = {}): Promise<CatalogueRead<Client>> {
      try {
        const clients = await s.api.getMyClients(options);
        if (clients.length > 0) await s.clientCache.saveClients(clients);
        return { items: clients, source: 'server' };
      } catch {
        if (fromCaches && fromCaches.length > 0) return { items: fromCaches, source: 'none' };
        return cachedClients();
      }
    },

    cachedClientProjects,

    async fetchClientProjects(client: Client, fromCaches: Project[] | null): Promise<CatalogueRead<Project>> {
      try {
        const projects = newestFirst(await s.api.getClientProjects(client.id));
        // An empty answer never overwrites what was cached for the client.
        if (projects.length > 0) await s.clientCache.saveClientProjects(client.id, projects);
        return { items: projects, source: 'server' };
      } catch {
        if (fromCaches && fromCaches.length > 0) return { items: fromCaches, source: 'none' };
        return fallbackClientProjects(client);
      }
    },

    // Offline only.
    async cachedTasks(projectId: number): Promise<CatalogueRead<Task>> {
      const deep = await s.deepCache.getTasks(projectId);
      if (deep.length > 0) return { items: byTitle(deep), source: 'deep-cache' };
      const cached = await s.bootstrapCache.load();
      const tasks = (cached?.data.tasks ?? []).filter((t) => Number(t.project_id) === Number(projectId));
      return tasks.length > 0 ? { items: byTitle(tasks), source: 'bootstrap-cache' } : { items: [], source: 'none' };
    },

    async fetchTasks(projectId: number): Promise<CatalogueRead<Task>> {
      const tasks = await s.api.loadTasks(projectId);
      if (tasks) return { items: byTitle(tasks), source: 'server' };
      return { items: byTitle(await s.deepCache.getTasks(projectId)), source: 'deep-cache' };
    },

    // Project-first mode. Offline, and when the server fails, the bootstrap cache
    // serves whatever its age.
    async projectFirstProjects(online: boolean): Promise<CatalogueRead<Project>> {
      if (!online) return bootstrapProjects();
      try {
        const data = await s.api.bootstrap();
        const projects = Array.isArray(data?.projects) ? data.projects : [];
        await s.bootstrapCache.save(data);
        return { items: newestFirst(projects), source: 'server' };
      } catch {
        return bootstrapProjects();
      }
    },

    async restoreClientSelection(
      clients: Client[],
      current: { selectedClientId?: number | null; runningClientId?: number | null } = {},
    ): Promise<Client | null> {
      const stored = await s.selectionStore.load();
      const choice = chooseClient(clients, { ...current, stored });
      if (choice.store) await s.selectionStore.save(choice.store);
      return choice.client;
    },

    async restoreProjectSelection(
      projects: Project[],
      current: { selectedProjectId?: number | null; runningProjectId?: number | null } = {},
    ): Promise<Project | null> {
      const stored = await s.selectionStore.load();
      const choice = chooseProject(projects, { ...current, stored });
      if (choice.storeProject && choice.project) {
        await s.selectionStore.updateProject(choice.project.id, choice.project.name);
      }
      if (choice.project) s.setActiveOrganizationId(Number(choice.project.organization_id));
      return choice.project;
    },
  };
}

export interface ClientChoice {
  client: Client | null;
  // A selection to store, when the choice replaced the stored one.
  store: Omit<ClientSelection, 'savedAt'> | null;
}

// Which client to select when a client list arrives.
export function chooseClient(
  clients: Client[],
  context: { selectedClientId?: number | null; runningClientId?: number | null; stored?: ClientSelection | null },
): ClientChoice {
  const find = (id: number | null | undefined) =>
    id === null || id === undefined ? undefined : clients.find((c) => Number(c.id) === Number(id));
  const kept = find(context.selectedClientId) ?? find(context.runningClientId);
  if (kept) return { client: kept, store: null };
  const stored = find(context.stored?.clientId);
  if (stored) return { client: stored, store: null };
  const first = clients[0];
  if (!first) return { client: null, store: null };
  return { client: first, store: { clientId: first.id, clientName: first.name, projectId: null, projectName: null } };
}

export interface ProjectChoice {
  project: Project | null;
  storeProject: boolean;
}

// Which project to select when a client's projects arrive.
export function chooseProject(
  projects: Project[],
  context: { selectedProjectId?: number | null; runningProjectId?: number | null; stored?: ClientSelection | null },
): ProjectChoice {
  const find = (id: number | null | undefined) =>
    id === null || id === undefined ? undefined : projects.find((p) => Number(p.id) === Number(id));
  const found = find(context.selectedProjectId) ?? find(context.runningProjectId) ?? find(context.stored?.projectId);
  if (found) return { project: found, storeProject: false };
  const first = projects[0];
  return first ? { project: first, storeProject: true } : { project: null, storeProject: false };
}

export const catalogueFlow = createCatalogueFlow();

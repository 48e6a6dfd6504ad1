import { openDB, type DBSchema, type IDBPDatabase } from 'idb';
import { catalogueApi as defaultApi, type CatalogueApi, type Client, type Project, type Task } from './catalogueApi';
import { systemScheduler, type Scheduler } from './timers';
import { log } from './logger';

export const DEEP_CACHE_DB = 'tracker-deep-cache';
export const DEEP_CACHE_VERSION = 2;

interface DeepCacheSchema extends DBSchema {
  clients: { key: number; value: Client };
  projects: { key: number; value: Project; indexes: { organization_id: number } };
  tasks: { key: number; value: Task; indexes: { project_id: number } };
}

type StoreName = 'clients' | 'projects' | 'tasks';

export interface DeepCacheDeps {
  api?: CatalogueApi;
  scheduler?: Scheduler;
}

export interface DeepCache {
  syncHierarchy(): Promise<void>;
  getClients(): Promise<Client[]>;
  getProjects(): Promise<Project[]>;
  getTasks(projectId: number | string): Promise<Task[]>;
}

// The whole client → project → task hierarchy in the web view's object database, so the
// tracker can offer a catalogue offline. Projects are found by organisation: the
// database does not record which client a project came from.
export function createDeepCache(deps: DeepCacheDeps = {}): DeepCache {
  const api = deps.api ?? defaultApi;
  const scheduler = deps.scheduler ?? systemScheduler;
  let opening: Promise<IDBPDatabase<DeepCacheSchema>> | null = null;

  function open(): Promise<IDBPDatabase<DeepCacheSchema>> {
    if (!opening) {
      if (!(globalThis as { indexedDB?: IDBFactory }).indexedDB) return Promise.reject(new Error('No object database in this web view'));
      opening = openDB<DeepCacheSchema>(DEEP_CACHE_DB, DEEP_CACHE_VERSION, {
        upgrade(db, _oldVersion, _newVersion, transaction) {
          if (!db.objectStoreNames.contains('clients')) db.createObjectStore('clients', { keyPath: 'id' });
          const projects = db.objectStoreNames.contains('projects')
            ? transaction.objectStore('projects')
            : db.createObjectStore('projects', { keyPath: 'id' });
          if (!projects.indexNames.contains('organization_id')) {
            projects.createIndex('organization_id', 'organization_id', { unique: false });
          }
          const tasks = db.objectStoreNames.contains('tasks')
            ? transaction.objectStore('tasks')
            : db.createObjectStore('tasks', { keyPath: 'id' });
          if (!tasks.indexNames.contains('project_id')) tasks.createIndex('project_id', 'project_id', { unique: false });
        },
      });
      // A failed open is retried by the next call.
      opening.catch(() => {
        opening = null;
      });
    }
    return opening;
  }

  // One transaction: the old content is never visible half-replaced.
  async function replace<N extends StoreName>(name: N, records: DeepCacheSchema[N]['value'][]): Promise<void> {
    const db = await open();
    const tx = db.transaction(name, 'readwrite');
    const store = tx.objectStore(name);
    await store.clear();
    for (const record of records) await store.put(record);
    await tx.done;
  }

  async function readAll<T>(what: string, read: (db: IDBPDatabase<DeepCacheSchema>) => Promise<T[]>): Promise<T[]> {
    try {
      return await read(await open());
    } catch (error) {
      log.error(`[DeepCache] Failed to read ${what}:`, error);
      return [];
    }
  }

  return {
    async syncHierarchy() {
      const started = scheduler.now();
      log.info('[DeepCache] Starting full hierarchy sync...');
      try {
        const clients = await api.getMyClients();
        if (clients.length > 0) await replace('clients', clients);
        const projects: Project[] = [];
        const tasks: Task[] = [];
        for (const client of clients) {
          try {
            const clientProjects = (await api.getClientProjects(client.id)).map((p) => ({
              ...p,
              id: Number(p.id),
              organization_id: Number(p.organization_id),
            }));
            projects.push(...clientProjects);
            for (const project of clientProjects) {
              const projectTasks = await api.getTasks(project.id);
              tasks.push(...projectTasks.map((t) => ({ ...t, id: Number(t.id), project_id: Number(t.project_id) })));
            }
          } catch (error) {
            log.error(`[DeepCache] Failed to fetch data for client ${client.id}:`, error);
          }
        }
        if (projects.length > 0) {
          await replace('projects', projects);
          log.info(`[DeepCache] Cached ${projects.length} projects`);
        }
        if (tasks.length > 0) {
          await replace('tasks', tasks);
          log.info(`[DeepCache] Cached ${tasks.length} tasks`);
        }
      } catch (error) {
        log.error('[DeepCache] Hierarchy sync failed:', error);
        throw error;
      }
      log.info(`[DeepCache] Sync complete in ${scheduler.now() - started}ms`);
    },

    getClients: () => readAll('clients', (db) => db.getAll('clients')),
    getProjects: () => readAll('projects', (db) => db.getAll('projects')),
    getTasks: (projectId) => readAll('tasks', (db) => db.getAllFromIndex('tasks', 'project_id', Number(projectId))),
  };
}

export const deepCache: DeepCache = createDeepCache();

import type { Client, Project } from './catalogueApi';
import { StoreFiles } from './storeCatalog';
import { openStore } from './storeHandle';
import { isoNow, systemScheduler, type Scheduler } from './timers';
import { log } from './logger';

const CLIENTS = 'clients';
const projectsKey = (clientId: number) => `projects_${clientId}`;

interface CachedClients {
  clients: Client[];
  cachedAt: string;
}

interface CachedProjects {
  clientId: number;
  projects: Project[];
  cachedAt: string;
}

// Failures are logged and read as a cache miss.
export function createClientCache(scheduler: Scheduler = systemScheduler) {
  const open = () => openStore(StoreFiles.clientCache);
  return {
    async saveClients(clients: Client[]): Promise<void> {
      try {
        await (await open()).setAndSave(CLIENTS, { clients, cachedAt: isoNow(scheduler) } satisfies CachedClients);
        log.info(`[ClientCache] Saved ${clients.length} clients`);
      } catch (error) {
        log.error('[ClientCache] Failed to save clients:', error);
      }
    },

    async loadClients(): Promise<Client[] | null> {
      try {
        const cached = await (await open()).get<Partial<CachedClients>>(CLIENTS);
        if (!cached || !Array.isArray(cached.clients)) return null;
        log.info(`[ClientCache] Loaded ${cached.clients.length} clients cached at ${String(cached.cachedAt)}`);
        return cached.clients;
      } catch (error) {
        log.error('[ClientCache] Failed to load clients:', error);
        return null;
      }
    },

    async saveClientProjects(clientId: number, projects: Project[]): Promise<void> {
      try {
        await (await open()).setAndSave(projectsKey(clientId), {
          clientId,
          projects,
          cachedAt: isoNow(scheduler),
        } satisfies CachedProjects);
        log.info(`[ClientCache] Saved ${projects.length} projects for client ${clientId}`);
      } catch (error) {
        log.error('[ClientCache] Failed to save projects:', error);
      }
    },

    async loadClientProjects(clientId: number): Promise<Project[] | null> {
      try {
        const cached = await (await open()).get<Partial<CachedProjects>>(projectsKey(clientId));
        if (!cached || !Array.isArray(cached.projects)) return null;
        log.info(`[ClientCache] Loaded ${cached.projects.length} projects for client ${clientId}`);
        return cached.projects;
      } catch (error) {
        log.error('[ClientCache] Failed to load projects:', error);
        return null;
      }
    },

    async clear(): Promise<void> {
      try {
        await (await open()).clearAndSave();
        log.info('[ClientCache] Cleared');
      } catch (error) {
        log.error('[ClientCache] Failed to clear:', error);
      }
    },
  };
}

export const clientCache = createClientCache();

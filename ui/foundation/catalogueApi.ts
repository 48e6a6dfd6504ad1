import { endpoints } from './endpoints';
import { http as defaultHttp, type HttpClient } from './http';
import { errorMessage } from './timers';
import { log } from './logger';

// Catalogue records as the client reads them; other fields are kept as they came.
export interface Client {
  id: number;
  name: string;
  organization_id: number;
  organization_name?: string | null;
  plan_key?: string | null;
  screenshots_cap?: number | null;
  screenshots_remaining?: number | null;
  screenshots_used?: number | null;
  [field: string]: unknown;
}

export interface Project {
  id: number;
  name: string;
  organization_id: number;
  created_at?: string;
  [field: string]: unknown;
}

export interface Task {
  id: number;
  title: string;
  project_id: number;
  [field: string]: unknown;
}

export interface BootstrapData {
  projects: Project[];
  tasks: Task[];
  [field: string]: unknown;
}

export interface CatalogueApi {
  // `fresh`: the user asked for the newest list (Refresh), never an answer shared with earlier reads.
  getMyClients(options?: { fresh?: boolean }): Promise<Client[]>;
  getClientProjects(clientId: number): Promise<Project[]>;
  getTasks(projectId: number): Promise<Task[]>;
  // As getTasks, but nothing instead of an empty list when the load failed.
  loadTasks(projectId: number): Promise<Task[] | null>;
  bootstrap(): Promise<BootstrapData>;
}

function statusOf(error: unknown): number {
  const status = typeof error === 'object' && error !== null ? (error as { status?: unknown }).status : undefined;
  return typeof status === 'number' ? status : 0;
}

function listOf<T>(answer: unknown): T[] {
  const data = typeof answer === 'object' && answer !== null ? (answer as { data?: unknown }).data : undefined;
  return Array.isArray(data) ? (data as T[]) : [];
}

// 403 (not a freelancer account) and 404 (older backend) mean "no linked clients".
function readClientFailure(error: unknown, what: string): [] {
  const status = statusOf(error);
  log.error(`[ClientsApi] Failed to fetch ${what}: status=${status}, message=${errorMessage(error)}`);
  if (status === 403) log.error('[ClientsApi] 403 = user is not a freelancer account type');
  if (status === 404) log.error('[ClientsApi] 404 = endpoint not found (check backend routes)');
  if (status === 403 || status === 404) return [];
  throw error;
}

export function createCatalogueApi(client: HttpClient = defaultHttp): CatalogueApi {
  async function loadTasks(projectId: number): Promise<Task[] | null> {
    log.info(`[Tasks] load start projectId=${projectId}`);
    try {
      const tasks = listOf<Task>(await client.get(endpoints.catalogue.assignedProjectTasks(projectId)));
      log.info(`[Tasks] load success count=${tasks.length}`);
      return tasks;
    } catch (error) {
      log.error(`[Tasks] load failed status=${statusOf(error)} message=${errorMessage(error)}`);
      return null;
    }
  }

  return {
    async getMyClients(options = {}) {
      log.info('[ClientsApi] Fetching linked clients from /me/clients...');
      let answer: unknown;
      try {
        answer = await client.getShared(endpoints.catalogue.myClients, options);
      } catch (error) {
        return readClientFailure(error, 'clients');
      }
      const clients = listOf<Client>(answer);
      log.info(`[ClientsApi] Received ${clients.length} clients`);
      return clients;
    },

    async getClientProjects(clientId) {
      log.info(`[ClientsApi] Fetching projects for client ${clientId}...`);
      let answer: unknown;
      try {
        answer = await client.get(endpoints.catalogue.clientProjects(clientId));
      } catch (error) {
        return readClientFailure(error, 'projects');
      }
      const projects = listOf<Project>(answer);
      log.info(`[ClientsApi] Received ${projects.length} projects for client ${clientId}`);
      return projects;
    },

    loadTasks,

    // A task list that cannot be loaded is shown empty, never as an error.
    async getTasks(projectId) {
      return (await loadTasks(projectId)) ?? [];
    },

    async bootstrap() {
      const answer = await client.get<unknown>(endpoints.catalogue.bootstrap);
      const data = typeof answer === 'object' && answer !== null ? (answer as { data?: unknown }).data : undefined;
      return data as BootstrapData;
    },
  };
}

export const catalogueApi: CatalogueApi = createCatalogueApi();

import { catalogueFlow as defaultFlow, chooseClient, chooseProject } from '../../foundation/catalogueFlow';
import type { Client, Project, Task } from '../../foundation/catalogueApi';
import { clientSelectionStore as defaultSelectionStore, type ClientSelectionStore } from '../../foundation/clientSelectionStore';
import { clearActiveOrganizationId, setActiveOrganizationId } from '../../foundation/http';
import { createPublisher, type Observable } from '../../foundation/observable';
import { trackingContextStore as defaultContextStore, type TrackingContextStore } from '../../foundation/trackingContextStore';
import { errorMessage } from '../../foundation/timers';
import type { TrackerSelection } from '../../tracker/types';
import { log } from '../../foundation/logger';

// The tracker's catalogue: which clients, projects and tasks it offers and which of
// them are selected. Lists come from the caches first and are replaced by the server's
// answers; every asynchronous step reads the selection again when it answers, so a
// late answer never chooses for a selection that has moved on.

export interface CatalogueState {
  projects: Project[];
  tasks: Task[];
  clients: Client[];
  clientProjects: Project[];
  clientSelectionMode: boolean;
  clientsLoading: boolean;
  projectsLoading: boolean;
  tasksLoading: boolean;
  usingCachedData: boolean;
}

export const INITIAL_CATALOGUE: CatalogueState = {
  projects: [],
  tasks: [],
  clients: [],
  clientProjects: [],
  clientSelectionMode: false,
  clientsLoading: true,
  projectsLoading: false,
  tasksLoading: false,
  usingCachedData: false,
};

// The selection lives in the tracking controller; the catalogue reads and writes it there.
export interface SelectionPort {
  get(): TrackerSelection;
  set(next: TrackerSelection): void;
  // The client and project of the entry that is running, if any.
  running(): { clientId: number | null; projectId: number | null } | null;
  // True while a timer runs: the choice is locked to the running entry.
  locked(): boolean;
}

type Flow = Pick<
  typeof defaultFlow,
  | 'cachedClients'
  | 'fetchClients'
  | 'cachedClientProjects'
  | 'fetchClientProjects'
  | 'cachedTasks'
  | 'fetchTasks'
  | 'projectFirstProjects'
>;

export interface CatalogueDeps {
  selection: SelectionPort;
  isOnline: () => boolean;
  flow?: Flow;
  selectionStore?: Pick<ClientSelectionStore, 'load' | 'save' | 'updateProject' | 'clear'>;
  contextStore?: Pick<TrackingContextStore, 'set' | 'load' | 'clear'>;
  setActiveOrganization?: (id: number) => void;
  clearActiveOrganization?: () => void;
  // Called whenever the cap info may have changed (client, list, project).
  onCapChange?: () => void;
}

export interface ClientFlowResult {
  success: boolean;
  selectionMode: boolean;
  selectedClientId: number | null;
}

export interface CatalogueModel extends Observable<CatalogueState> {
  loadProjects(isRefresh: boolean): Promise<void>;
  runClientFlow(isRefresh: boolean): Promise<ClientFlowResult>;
  loadClientProjects(isRefresh: boolean): Promise<number | null>;
  loadTasks(projectId?: number | null): Promise<void>;
  selectClient(id: number | null): Promise<void>;
  selectProject(id: number | null): Promise<void>;
  selectTask(id: number | null): Promise<void>;
  // The organisation of a project the view offers (client list first), when known.
  projectOrganization(projectId: number): number | null | undefined;
}

const same = (a: number | null | undefined, b: number | null | undefined) =>
  a !== null && a !== undefined && b !== null && b !== undefined && Number(a) === Number(b);

const EMPTY_SELECTION: TrackerSelection = {
  clientId: null,
  clientName: null,
  projectId: null,
  projectName: null,
  taskId: null,
  taskName: null,
};

export function createCatalogueModel(deps: CatalogueDeps): CatalogueModel {
  const flow = deps.flow ?? defaultFlow;
  const selectionStore = deps.selectionStore ?? defaultSelectionStore;
  const contextStore = deps.contextStore ?? defaultContextStore;
  const setOrg = deps.setActiveOrganization ?? ((id: number) => setActiveOrganizationId(id));
  const clearOrg = deps.clearActiveOrganization ?? (() => clearActiveOrganizationId());
  const capChanged = () => deps.onCapChange?.();
  const state = createPublisher<CatalogueState>({ ...INITIAL_CATALOGUE });
  const patch = (changes: Partial<CatalogueState>) => state.publish({ ...state.getState(), ...changes });
  const sel = () => deps.selection.get();
  const setSel = (changes: Partial<TrackerSelection>) => deps.selection.set({ ...EMPTY_SELECTION, ...sel(), ...changes });

  // --- clients ---

  async function adoptClients(list: Client[], source: 'cache' | 'server'): Promise<Client | null> {
    patch(source === 'server' ? { clients: list, usingCachedData: false } : { clients: list });
    if (list.length === 0) {
      patch({ clientSelectionMode: false });
      log.info(`[ClientFlow] NO CLIENTS from ${source} → legacy project-first flow`);
      capChanged();
      return null;
    }
    patch({ clientSelectionMode: true });
    const stored = await selectionStore.load();
    const running = deps.selection.running();
    const choice = chooseClient(list, {
      selectedClientId: sel().clientId,
      runningClientId: running?.clientId ?? null,
      stored,
    });
    const client = choice.client;
    if (!client) return null;
    if (choice.store) {
      const target = sel().clientId ?? running?.clientId ?? stored?.clientId ?? null;
      if (target !== null) log.warn(`[ClientFlow] Selected client ${target} not in list, auto-selecting first client`);
      log.info(`[ClientFlow] Auto-selected first client on startup/login: ID ${client.id} (${client.name})`);
      await selectionStore.save(choice.store);
    } else {
      log.info(`[ClientCache] Preserved/Restored client selection: ID ${client.id}`);
    }
    if (!same(sel().clientId, client.id)) {
      // A new client: the project of another client cannot stay selected.
      setSel({ ...EMPTY_SELECTION, clientId: client.id, clientName: client.name });
      patch({ clientProjects: [], tasks: [] });
    } else if (sel().clientName !== client.name) {
      setSel({ clientName: client.name });
    }
    capChanged();
    return client;
  }

  async function runClientFlow(isRefresh: boolean): Promise<ClientFlowResult> {
    if (!isRefresh) patch({ clientsLoading: true });
    let chosen: Client | null = null;
    let success = false;
    try {
      let fromCaches: Client[] | null = null;
      if (!isRefresh) {
        const cached = await flow.cachedClients();
        if (cached.items.length > 0) {
          fromCaches = cached.items;
          chosen = await adoptClients(cached.items, 'cache');
        }
      }
      if (deps.isOnline()) {
        const answer = await flow.fetchClients(fromCaches ?? (isRefresh ? null : []), { fresh: isRefresh });
        if (answer.source === 'server') {
          if (answer.items.length === 0) log.warn('[ClientFlow] Server returned 0 clients - not caching');
          chosen = await adoptClients(answer.items, 'server');
          success = true;
        } else if (!fromCaches) {
          if (answer.items.length > 0) {
            log.info('[ClientFlow] Falling back to cached data:', answer.source);
            chosen = await adoptClients(answer.items, 'cache');
          } else {
            patch({ clientSelectionMode: false });
          }
        }
      } else if (!isRefresh && !fromCaches) {
        patch({ clientSelectionMode: false });
        log.info('[ClientFlow] Offline + no cache → legacy project-first flow');
      } else {
        success = true;
      }
    } catch (error) {
      log.error('[ClientFlow] Failed:', errorMessage(error));
      patch({ clientSelectionMode: false });
    } finally {
      patch({ clientsLoading: false });
    }
    return { success, selectionMode: state.getState().clientSelectionMode, selectedClientId: chosen?.id ?? null };
  }

  // --- client projects ---

  async function chooseFrom(list: Project[], clientId: number): Promise<Project | null> {
    // The client changed while the list was on its way: the answer is not for this choice.
    if (!same(sel().clientId, clientId)) return null;
    const running = deps.selection.running();
    const stored = await selectionStore.load();
    const storedForClient = stored && same(stored.clientId, clientId) ? stored : null;
    const choice = chooseProject(list, {
      selectedProjectId: sel().projectId,
      runningProjectId: running?.projectId ?? null,
      stored: storedForClient,
    });
    const project = choice.project;
    if (!project) return null;
    if (choice.storeProject) {
      const target = sel().projectId ?? running?.projectId ?? storedForClient?.projectId ?? null;
      if (target !== null) log.warn(`[ClientFlow] Project ${target} not in client's list, auto-selecting first project`);
      log.info(`[ClientFlow] Auto-selected first project: ${project.name} (id=${project.id})`);
      await selectionStore.updateProject(project.id, project.name);
    } else {
      log.info(`[ClientCache] Preserved/Restored project selection: ${project.name}, org=${project.organization_id}`);
    }
    setOrg(Number(project.organization_id));
    if (!same(sel().projectId, project.id)) {
      setSel({ projectId: project.id, projectName: project.name, taskId: null, taskName: null });
      void loadTasks(project.id);
    } else if (sel().projectName !== project.name) {
      setSel({ projectName: project.name });
    }
    capChanged();
    return project;
  }

  async function loadClientProjects(isRefresh: boolean): Promise<number | null> {
    const { clients, clientSelectionMode } = state.getState();
    const clientId = sel().clientId;
    const client = clients.find((c) => same(c.id, clientId));
    if (!clientSelectionMode || !client) {
      patch({ clientProjects: [] });
      return null;
    }
    patch({ projectsLoading: true });
    let chosen: Project | null = null;
    try {
      let shown: Project[] | null = null;
      if (!isRefresh) {
        const cached = await flow.cachedClientProjects(client, clients);
        if (cached.items.length > 0 && same(sel().clientId, client.id)) {
          shown = cached.items;
          patch({ clientProjects: cached.items });
          chosen = await chooseFrom(cached.items, client.id);
        }
      }
      if (deps.isOnline()) {
        const answer = await flow.fetchClientProjects(client, shown ?? (isRefresh ? null : []));
        if (answer.source === 'server' && answer.items.length === 0) {
          log.info(`[ClientFlow] Server returned 0 projects for client ${client.id} - NOT caching empty result`);
        }
        if (answer.source !== 'server' && answer.items.length > 0) {
          log.info('[ClientCache] Using cached projects due to server error:', answer.source);
        }
        if (same(sel().clientId, client.id) && (answer.source === 'server' || !shown)) {
          patch({ clientProjects: answer.items });
          chosen = (await chooseFrom(answer.items, client.id)) ?? chosen;
        }
      }
    } catch (error) {
      log.error('[ClientFlow] Failed to load client projects:', errorMessage(error));
      patch({ clientProjects: [] });
    } finally {
      patch({ projectsLoading: false });
    }
    return chosen?.id ?? null;
  }

  // --- tasks ---

  async function loadTasks(projectId?: number | null): Promise<void> {
    const explicit = projectId !== undefined;
    const target = explicit ? projectId : sel().projectId;
    if (target === null || target === undefined) {
      patch({ tasks: [], tasksLoading: false });
      return;
    }
    if (!explicit && !same(target, sel().projectId)) {
      log.info(`[Tasks] Race condition detected: projectId=${target} != selectedProjectId=${String(sel().projectId)}, skipping`);
      return;
    }
    patch({ tasksLoading: true });
    let tasks: Task[];
    try {
      tasks = deps.isOnline() ? (await flow.fetchTasks(target)).items : (await flow.cachedTasks(target)).items;
    } catch (error) {
      log.error('[Tasks] load failed:', errorMessage(error));
      tasks = [];
    }
    // An answer for a project that is no longer selected is dropped.
    if (!same(target, sel().projectId)) return;
    patch({ tasks, tasksLoading: false });
  }

  // --- legacy projects ---

  async function loadProjects(isRefresh: boolean): Promise<void> {
    const online = deps.isOnline();
    if (!online) log.info('[LoadData] Offline - attempting to load from cache');
    const answer = await flow.projectFirstProjects(online);
    if (online && answer.source !== 'server') log.info('[LoadData] Bootstrap request failed, falling back to cache');
    if (!online && answer.source === 'none') log.info('[LoadData] No cache available while offline');
    if (answer.source === 'bootstrap-cache') log.info(`[LoadData] Loaded ${answer.items.length} projects from cache`);
    patch({ projects: answer.items, usingCachedData: answer.source === 'bootstrap-cache' });
    if (isRefresh) capChanged();
  }

  // --- selection handlers ---

  async function selectClient(id: number | null): Promise<void> {
    if (deps.selection.locked()) return;
    const client = state.getState().clients.find((c) => same(c.id, id)) ?? null;
    setSel({ ...EMPTY_SELECTION, clientId: client?.id ?? null, clientName: client?.name ?? null });
    patch({ tasks: [], clientProjects: [] });
    clearOrg();
    capChanged();
    if (client) await selectionStore.save({ clientId: client.id, clientName: client.name, projectId: null, projectName: null });
    else await selectionStore.clear();
    if (client) await loadClientProjects(false);
  }

  async function selectProject(id: number | null): Promise<void> {
    if (deps.selection.locked()) return;
    const { clientSelectionMode, clientProjects, projects } = state.getState();
    const list = clientSelectionMode ? clientProjects : projects;
    const project = list.find((p) => same(p.id, id)) ?? null;
    patch({ tasks: [] });
    setSel({ projectId: project?.id ?? null, projectName: project?.name ?? null, taskId: null, taskName: null });
    const current = sel();
    if (clientSelectionMode) {
      if (project) {
        await selectionStore.updateProject(project.id, project.name);
        const org = Number(project.organization_id);
        setOrg(org);
        await contextStore.set({
          organizationId: org,
          projectId: project.id,
          projectName: project.name,
          clientId: current.clientId,
          clientName: current.clientName,
          taskId: null,
          taskName: null,
        });
        log.info(`[ClientFlow] Active org set to ${org} (project: ${project.name})`);
        capChanged();
        await loadTasks(project.id);
      } else {
        await selectionStore.updateProject(null, null);
        clearOrg();
        await contextStore.clear('stopped');
        capChanged();
      }
      return;
    }
    if (project) {
      await contextStore.set({
        organizationId: Number(project.organization_id),
        projectId: project.id,
        projectName: project.name,
        clientId: null,
        clientName: null,
        taskId: null,
        taskName: null,
      });
      log.info(`[LegacyFlow] Fetching tasks immediately for project ${project.id}`);
      await loadTasks(project.id);
    } else {
      await contextStore.clear('stopped');
      patch({ tasks: [] });
    }
  }

  async function selectTask(id: number | null): Promise<void> {
    if (deps.selection.locked()) return;
    const task = state.getState().tasks.find((t) => same(t.id, id)) ?? null;
    setSel({ taskId: task?.id ?? null, taskName: task ? String(task.title) : null });
    const projectId = sel().projectId;
    if (projectId === null) return;
    const context = await contextStore.load();
    if (context && same(context.projectId, projectId)) {
      await contextStore.set({ ...context, taskId: task?.id ?? null, taskName: task ? String(task.title) : null });
    }
  }

  return {
    getState: state.getState,
    subscribe: state.subscribe,
    loadProjects,
    runClientFlow,
    loadClientProjects,
    loadTasks,
    selectClient,
    selectProject,
    selectTask,
    projectOrganization(projectId) {
      const { clientProjects, projects } = state.getState();
      const found = clientProjects.find((p) => same(p.id, projectId)) ?? projects.find((p) => same(p.id, projectId));
      return found ? Number(found.organization_id) : undefined;
    },
  };
}

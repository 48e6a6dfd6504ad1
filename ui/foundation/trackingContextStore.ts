import { clearActiveOrganizationId, setActiveOrganizationId } from './http';
import { MirroredStore } from './mirroredStore';
import { StoreFiles } from './storeCatalog';
import { isoNow, systemScheduler, type Scheduler } from './timers';
import { log } from './logger';

// The organisation, client, project and task that tracking runs under,
// kept in "tracker-context.json" and pushed into the API client's organisation id.

export interface TrackingContext {
  organizationId: number;
  projectId: number;
  projectName: string;
  clientId: number | null;
  clientName: string | null;
  taskId: number | null;
  taskName: string | null;
  savedAt: string;
}

export type TrackingContextInput = Omit<TrackingContext, 'savedAt'> & { savedAt?: string };

export type ClearReason = 'stopped' | 'logout';

export const TRACKING_CONTEXT_KEY = 'active_tracking_context';

export interface TrackingContextStore {
  set(context: TrackingContextInput): Promise<void>;
  load(): Promise<TrackingContext | null>;
  restore(): Promise<TrackingContext | null>;
  clear(reason: ClearReason): Promise<void>;
}

export interface TrackingContextDeps {
  store?: MirroredStore;
  scheduler?: Scheduler;
  setOrganizationId?: (id: number) => void;
  clearOrganizationId?: () => void;
}

function asContext(value: unknown): TrackingContext | null {
  if (typeof value !== 'object' || value === null) return null;
  const record = value as Partial<TrackingContext>;
  return typeof record.organizationId === 'number' && typeof record.projectId === 'number'
    ? (record as TrackingContext)
    : null;
}

function ids(context: TrackingContext): string {
  return `orgId=${context.organizationId} projectId=${context.projectId} taskId=${String(context.taskId)} clientId=${String(context.clientId)}`;
}

export function createTrackingContextStore(deps: TrackingContextDeps = {}): TrackingContextStore {
  const scheduler = deps.scheduler ?? systemScheduler;
  const store = deps.store ?? MirroredStore.forFile(StoreFiles.context, scheduler);
  const setOrg = deps.setOrganizationId ?? ((id: number) => setActiveOrganizationId(id, scheduler));
  const clearOrg = deps.clearOrganizationId ?? (() => clearActiveOrganizationId(scheduler));

  function mirrorValue(): TrackingContext | null {
    try {
      return asContext(store.readMirror<unknown>(TRACKING_CONTEXT_KEY));
    } catch {
      return null;
    }
  }

  async function load(): Promise<TrackingContext | null> {
    let context: TrackingContext | null;
    try {
      context = asContext(await store.get<unknown>(TRACKING_CONTEXT_KEY));
    } catch (error) {
      log.error('[OrgCtx] Failed to load context:', error);
      context = mirrorValue();
    }
    if (context) log.info(`[OrgCtx] loaded ${ids(context)}`);
    return context;
  }

  return {
    async set(input) {
      const context: TrackingContext = { ...input, savedAt: isoNow(scheduler) };
      try {
        await store.set(TRACKING_CONTEXT_KEY, context);
      } catch (error) {
        log.error('[OrgCtx] Failed to save context:', error);
      }
      // The choice holds for this run even when the file could not be written.
      setOrg(context.organizationId);
      log.info(
        `[OrgCtx] saved ${ids(context)} projectName=${JSON.stringify(context.projectName)} taskName=${JSON.stringify(context.taskName)}`,
      );
    },

    load,

    async restore() {
      const context = await load();
      if (context) {
        setOrg(context.organizationId);
        log.info(`[OrgCtx] restored orgId=${context.organizationId} to HTTP client`);
      }
      return context;
    },

    async clear(reason) {
      try {
        await store.remove(TRACKING_CONTEXT_KEY);
      } catch (error) {
        log.error('[OrgCtx] Failed to clear context:', error);
      }
      clearOrg();
      log.info(`[OrgCtx] cleared (reason: ${reason})`);
    },
  };
}

export const trackingContextStore: TrackingContextStore = createTrackingContextStore();

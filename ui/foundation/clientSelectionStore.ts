import { createPublisher } from './observable';
import { StoreFiles } from './storeCatalog';
import { openStore } from './storeHandle';
import { withStoreFileLock } from './storeLock';
import { isoNow, systemScheduler, type Scheduler } from './timers';
import { log } from './logger';

export interface ClientSelection {
  clientId: number;
  clientName: string;
  projectId: number | null;
  projectName: string | null;
  savedAt: string;
}

export type ClientSelectionInput = Omit<ClientSelection, 'savedAt'> & { savedAt?: string };

const KEY = 'client_selection';
const FILE = StoreFiles.clientSelection;

function asSelection(value: unknown): ClientSelection | null {
  if (typeof value !== 'object' || value === null) return null;
  return typeof (value as Partial<ClientSelection>).clientId === 'number' ? (value as ClientSelection) : null;
}

export function createClientSelectionStore(scheduler: Scheduler = systemScheduler) {
  const state = createPublisher<ClientSelection | null>(null);
  const open = () => openStore(FILE);

  async function write(selection: ClientSelectionInput): Promise<ClientSelection> {
    const record: ClientSelection = { ...selection, savedAt: isoNow(scheduler) };
    await (await open()).setAndSave(KEY, record);
    state.publish(record);
    return record;
  }

  return {
    getState: state.getState,
    subscribe: state.subscribe,

    save(selection: ClientSelectionInput): Promise<void> {
      return withStoreFileLock(FILE, async () => {
        try {
          const record = await write(selection);
          log.info(`[ClientSelection] Saved selection: client=${record.clientId} project=${String(record.projectId)}`);
        } catch (error) {
          log.error('[ClientSelection] Failed to save selection:', error);
        }
      });
    },

    async load(): Promise<ClientSelection | null> {
      try {
        const selection = asSelection(await (await open()).get<unknown>(KEY));
        if (!selection) log.info('[ClientSelection] No persisted selection found');
        else log.info(`[ClientSelection] Loaded selection: client=${selection.clientId} project=${String(selection.projectId)}`);
        state.publish(selection);
        return selection;
      } catch (error) {
        log.error('[ClientSelection] Failed to load selection:', error);
        return null;
      }
    },

    clear(): Promise<void> {
      return withStoreFileLock(FILE, async () => {
        try {
          await (await open()).deleteAndSave(KEY);
          state.publish(null);
          log.info('[ClientSelection] Cleared selection');
        } catch (error) {
          log.error('[ClientSelection] Failed to clear selection:', error);
        }
      });
    },

    updateProject(projectId: number | null, projectName: string | null): Promise<void> {
      return withStoreFileLock(FILE, async () => {
        try {
          const current = asSelection(await (await open()).get<unknown>(KEY));
          if (!current) {
            log.warn('[ClientSelection] Cannot update project - no client selected');
            return;
          }
          await write({ ...current, projectId, projectName });
          log.info(`[ClientSelection] Updated project: ${String(projectId)}`);
        } catch (error) {
          log.error('[ClientSelection] Failed to update project:', error);
        }
      });
    },
  };
}

export type ClientSelectionStore = ReturnType<typeof createClientSelectionStore>;

export const clientSelectionStore: ClientSelectionStore = createClientSelectionStore();

import type { BootstrapData } from './catalogueApi';
import { StoreFiles } from './storeCatalog';
import { openStore } from './storeHandle';
import { systemScheduler, type Scheduler } from './timers';
import { log } from './logger';

export const BOOTSTRAP_STALE_MS = 604800000;

export interface CachedBootstrap {
  data: BootstrapData;
  timestamp: number;
  isStale: boolean;
}

const DATA = 'bootstrap_data';
const TIMESTAMP = 'bootstrap_timestamp';

// Stale data is handed out like fresh data: offline, an old catalogue beats none.
export function createBootstrapCache(scheduler: Scheduler = systemScheduler) {
  return {
    async save(data: BootstrapData): Promise<void> {
      try {
        const handle = await openStore(StoreFiles.bootstrapCache);
        await handle.setAndSave(DATA, data);
        await handle.setAndSave(TIMESTAMP, scheduler.now());
        log.info('[BootstrapCache] Saved bootstrap data to cache');
      } catch (error) {
        log.error('[BootstrapCache] Failed to save bootstrap data:', error);
      }
    },

    async load(): Promise<CachedBootstrap | null> {
      try {
        const handle = await openStore(StoreFiles.bootstrapCache);
        const data = await handle.get<BootstrapData>(DATA);
        const timestamp = await handle.get<unknown>(TIMESTAMP);
        if (data === undefined || data === null || typeof timestamp !== 'number') {
          log.info('[BootstrapCache] No cached data found');
          return null;
        }
        const age = scheduler.now() - timestamp;
        const isStale = age > BOOTSTRAP_STALE_MS;
        if (isStale) log.info(`[BootstrapCache] Cache is stale (${Math.round(age / 3600000)}h old)`);
        else log.info(`[BootstrapCache] Loaded cached data (${Math.round(age / 60000)}min old)`);
        return { data, timestamp, isStale };
      } catch (error) {
        log.error('[BootstrapCache] Failed to load bootstrap data:', error);
        return null;
      }
    },
  };
}

export const bootstrapCache = createBootstrapCache();

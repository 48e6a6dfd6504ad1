import type { Client } from '../foundation/catalogueApi';
import { createLogger } from '../foundation/logger';
import { openStore } from '../foundation/storeHandle';
import { StoreFiles } from '../foundation/storeCatalog';
import { isoNow, systemScheduler, type Scheduler } from '../foundation/timers';
import type { ScreenshotQuota } from './screenshotApi';
import { CAP_REFUSAL, type ScreenshotCapRecord } from './types';

const log = createLogger('ScreenshotCap');
const KEY = 'screenshot_cap_data';

type CapMap = Record<string, ScreenshotCapRecord>;

export interface CapStoreDeps {
  file?: string;
  scheduler?: Scheduler;
  getMyClients?: () => Promise<Client[]>;
  getQuota?: (organizationId?: number | null) => Promise<ScreenshotQuota | null>;
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// Each organisation's screenshot allowance. Every write runs on one chain, so a
// decrement and a refresh that overlap cannot lose each other's change.
export function createScreenshotCapStore(deps: CapStoreDeps = {}) {
  const file = deps.file ?? StoreFiles.screenshotCap;
  const scheduler = deps.scheduler ?? systemScheduler;
  let chain: Promise<unknown> = Promise.resolve();

  function serial<T>(operation: () => Promise<T>): Promise<T> {
    const run = chain.then(operation, operation);
    chain = run.catch(() => undefined);
    return run;
  }

  async function readAll(): Promise<CapMap> {
    const value = await (await openStore(file)).get<CapMap>(KEY);
    return value && typeof value === 'object' ? value : {};
  }

  async function getAll(): Promise<CapMap> {
    try {
      return await readAll();
    } catch (error) {
      log.error('Failed to read cap data:', error);
      return {};
    }
  }

  async function get(organizationId: number): Promise<ScreenshotCapRecord | null> {
    return (await getAll())[String(organizationId)] ?? null;
  }

  function update(record: Omit<ScreenshotCapRecord, 'lastUpdated'> & { lastUpdated?: string }): Promise<void> {
    return serial(async () => {
      try {
        const all = await readAll();
        const stored: ScreenshotCapRecord = { ...record, lastUpdated: isoNow(scheduler) };
        all[String(record.organizationId)] = stored;
        await (await openStore(file)).setAndSave(KEY, all);
        log.info('Updated cap data:', {
          organizationId: stored.organizationId,
          planKey: stored.planKey,
          cap: stored.screenshotsCap,
          remaining: stored.screenshotsRemaining,
        });
      } catch (error) {
        log.error('Failed to update cap data:', error);
      }
    });
  }

  async function canCapture(organizationId: number): Promise<{ allowed: boolean; reason?: string }> {
    try {
      const record = (await readAll())[String(organizationId)];
      if (!record) {
        log.info(`No cap data for org ${organizationId} - allowing capture`);
        return { allowed: true };
      }
      if (String(record.planKey ?? '').toLowerCase() === 'enterprise' || record.screenshotsCap === null) {
        return { allowed: true };
      }
      if (typeof record.screenshotsRemaining === 'number' && record.screenshotsRemaining <= 0) {
        return { allowed: false, reason: CAP_REFUSAL };
      }
      return { allowed: true };
    } catch (error) {
      log.error('Cap check failed, allowing capture:', error);
      return { allowed: true };
    }
  }

  function decrementRemaining(organizationId: number): Promise<void> {
    return serial(async () => {
      try {
        const all = await readAll();
        const record = all[String(organizationId)];
        if (!record || typeof record.screenshotsRemaining !== 'number' || record.screenshotsRemaining <= 0) return;
        all[String(organizationId)] = {
          ...record,
          screenshotsRemaining: record.screenshotsRemaining - 1,
          screenshotsUsed: (record.screenshotsUsed ?? 0) + 1,
          lastUpdated: isoNow(scheduler),
        };
        await (await openStore(file)).setAndSave(KEY, all);
      } catch (error) {
        log.error('Failed to decrement remaining:', error);
      }
    });
  }

  function clear(): Promise<void> {
    return serial(async () => {
      try {
        await (await openStore(file)).deleteAndSave(KEY);
      } catch (error) {
        log.error('Failed to clear cap data:', error);
      }
    });
  }

  function fromQuota(organizationId: number, name: string | null | undefined, quota: ScreenshotQuota) {
    return {
      organizationId,
      organizationName: name || 'Organization',
      planKey: quota.plan_key,
      screenshotsCap: num(quota.user_cap),
      screenshotsRemaining: num(quota.remaining),
      screenshotsUsed: num(quota.user_used) ?? 0,
    };
  }

  async function refreshFromClientsApi(): Promise<void> {
    try {
      const clients = deps.getMyClients ? await deps.getMyClients() : [];
      if (clients.length > 0) {
        for (const c of clients) await update(recordFromClient(c));
        return;
      }
      const quota = deps.getQuota ? await deps.getQuota() : null;
      if (quota) await update(fromQuota(0, 'Organization', quota));
    } catch (error) {
      log.error('Failed to refresh from API:', error);
    }
  }

  async function refreshOrgQuota(organizationId: number, organizationName?: string | null): Promise<ScreenshotCapRecord | null> {
    try {
      const quota = deps.getQuota ? await deps.getQuota(organizationId) : null;
      if (!quota) return null;
      await update(fromQuota(organizationId, organizationName, quota));
      return await get(organizationId);
    } catch (error) {
      log.warn('Failed to refresh organisation quota:', error);
      return null;
    }
  }

  return { update, get, getAll, canCapture, decrementRemaining, clear, refreshFromClientsApi, refreshOrgQuota };
}

export function recordFromClient(c: Client): Omit<ScreenshotCapRecord, 'lastUpdated'> {
  return {
    organizationId: Number(c.organization_id),
    organizationName: c.organization_name || 'Organization',
    planKey: c.plan_key ?? '',
    screenshotsCap: num(c.screenshots_cap),
    screenshotsRemaining: num(c.screenshots_remaining),
    screenshotsUsed: num(c.screenshots_used) ?? 0,
  };
}

export type ScreenshotCapStore = ReturnType<typeof createScreenshotCapStore>;

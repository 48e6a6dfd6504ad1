import { createLogger } from '../foundation/logger';
import { StoreFiles } from '../foundation/storeCatalog';
import { openStore } from '../foundation/storeHandle';
import { isoNow, systemScheduler, type Scheduler } from '../foundation/timers';
import type { EffectivePreferences, ProjectPreferencesAnswer } from './types';

// The offline copy of each project's server answer (7 days) and the user's own per-project
// adjustments. Failures only warn: a miss is always a safe answer.

export const PREFERENCE_CACHE_MAX_AGE_MS = 604800000;

export interface CachedProjectPreferences {
  prefs: ProjectPreferencesAnswer;
  cachedAt: string;
}

export interface SavedProjectAdjustments {
  prefs: EffectivePreferences;
  savedAt: string;
}

export interface PreferenceCache {
  save(projectId: number, answer: ProjectPreferencesAnswer): Promise<void>;
  // A fresh entry, or null (an expired one is deleted).
  load(projectId: number): Promise<ProjectPreferencesAnswer | null>;
  clear(projectId: number): Promise<void>;
  saveAdjustments(projectId: number, prefs: EffectivePreferences): Promise<void>;
  loadAdjustments(projectId: number): Promise<EffectivePreferences | null>;
}

const logger = createLogger('PreferenceStore');
const key = (projectId: number) => `project_${projectId}`;

export function createPreferenceCache(scheduler: Scheduler = systemScheduler): PreferenceCache {
  const cacheFile = () => openStore(StoreFiles.preferenceCache);
  const adjustmentsFile = () => openStore(StoreFiles.freelancerProjectPreferences);
  return {
    async save(projectId, answer) {
      try {
        const entry: CachedProjectPreferences = { prefs: answer, cachedAt: isoNow(scheduler) };
        await (await cacheFile()).setAndSave(key(projectId), entry);
        logger.info(`Cached preferences for project ${projectId}`);
      } catch (error) {
        logger.warn('Failed to cache preferences:', error);
      }
    },
    async load(projectId) {
      try {
        const handle = await cacheFile();
        const entry = await handle.get<Partial<CachedProjectPreferences>>(key(projectId));
        if (!entry || typeof entry !== 'object' || !entry.prefs) return null;
        const cachedAt = Date.parse(String(entry.cachedAt));
        if (!Number.isFinite(cachedAt) || scheduler.now() - cachedAt > PREFERENCE_CACHE_MAX_AGE_MS) {
          logger.info(`Cache expired for project ${projectId}`);
          await handle.deleteAndSave(key(projectId));
          return null;
        }
        return entry.prefs;
      } catch (error) {
        logger.warn('Failed to load cached preferences:', error);
        return null;
      }
    },
    async clear(projectId) {
      try {
        const handle = await cacheFile();
        if (!(await handle.has(key(projectId)))) return;
        await handle.deleteAndSave(key(projectId));
        logger.info(`Cleared cached preferences for project ${projectId} (now unlocked/local)`);
      } catch (error) {
        logger.warn('Failed to clear cached preferences:', error);
      }
    },
    async saveAdjustments(projectId, prefs) {
      try {
        const unlocked: EffectivePreferences = {
          screenshot: { ...prefs.screenshot, isLocked: false },
          camCapture: { ...prefs.camCapture, isLocked: false },
          idle: { ...prefs.idle, isLocked: false },
          clientOwnerId: prefs.clientOwnerId,
        };
        const entry: SavedProjectAdjustments = { prefs: unlocked, savedAt: isoNow(scheduler) };
        await (await adjustmentsFile()).setAndSave(key(projectId), entry);
        logger.info(`Saved freelancer preferences for project ${projectId}`);
      } catch (error) {
        logger.warn('Failed to save freelancer project preferences:', error);
      }
    },
    async loadAdjustments(projectId) {
      try {
        const entry = await (await adjustmentsFile()).get<Partial<SavedProjectAdjustments>>(key(projectId));
        if (!entry || typeof entry !== 'object' || !entry.prefs || typeof entry.prefs !== 'object') return null;
        return entry.prefs;
      } catch (error) {
        logger.warn('Failed to load freelancer project preferences:', error);
        return null;
      }
    },
  };
}

import { createLogger } from '../foundation/logger';
import { systemScheduler, type Scheduler } from '../foundation/timers';
import { clientPreferenceRecord, createClientPreferenceDb, type ClientPreferenceDb, type ClientPreferenceRecord } from './clientPreferenceDb';
import type { PreferenceEnforcementStore } from './preferenceEnforcementStore';
import type { LocalCamCaptureSettings, LocalIdleSettings, LocalScreenshotSettings } from './types';

// Follows the selected client: a client whose enforced preferences were seen before gets
// them back at once (also offline); any other client starts from the user's own settings.
//
// A client's record is written when a fresh server answer arrives for the project in use
// while that client is selected: an answer with enforced preferences replaces the record,
// any other answer deletes it, so a client that stops enforcing is not enforced from memory.

export const CLIENT_RECORD_MAX_AGE_MS = 2592000000;

export interface OfflineClientPreferencesDeps {
  store: PreferenceEnforcementStore;
  db?: ClientPreferenceDb;
  scheduler?: Scheduler;
  getCurrentClientId(): number | null;
  getCurrentProjectId(): number | null;
  getLocalSettings(): {
    screenshot: LocalScreenshotSettings | null;
    idle: LocalIdleSettings | null;
    webcam?: LocalCamCaptureSettings | null;
  };
}

export interface OfflineClientPreferences {
  initialize(): Promise<void>;
  setClient(clientId: number | null): Promise<void>;
  dispose(): Promise<void>;
}

const logger = createLogger('OfflineClientPreferences');

export function createOfflineClientPreferences(deps: OfflineClientPreferencesDeps): OfflineClientPreferences {
  const db = deps.db ?? createClientPreferenceDb();
  const scheduler = deps.scheduler ?? systemScheduler;
  let initialized = false;
  let lastClientId: number | null | undefined;

  async function read(clientId: number): Promise<ClientPreferenceRecord | null> {
    try {
      return await db.get(clientId);
    } catch (error) {
      logger.warn('Failed to read client preferences:', error);
      return null;
    }
  }

  function resetToLocal(): void {
    const { screenshot, idle, webcam } = deps.getLocalSettings();
    if (screenshot && idle) deps.store.setLocalSettings(screenshot, idle, webcam ?? undefined);
    deps.store.resetEffectivePreferences();
  }

  async function rehydrate(clientId: number | null): Promise<void> {
    lastClientId = clientId;
    if (clientId === null) {
      resetToLocal();
      return;
    }
    const record = await read(clientId);
    if (!record?.has_enforced_prefs) {
      resetToLocal();
      return;
    }
    logger.info(`Applying stored preferences of client ${clientId}`);
    const { screenshot, idle, webcam } = deps.getLocalSettings();
    if (screenshot && idle) deps.store.setLocalSettings(screenshot, idle, webcam ?? undefined);
    if (record.is_locked) await deps.store.loadEffectivePreferences(deps.getCurrentProjectId() ?? 0);
  }

  const offAnswers = deps.store.onServerAnswer((projectId, answer) => {
    const clientId = deps.getCurrentClientId();
    if (clientId === null || projectId !== deps.getCurrentProjectId()) return;
    const write = answer?.has_enforced_prefs
      ? db.put(clientPreferenceRecord(clientId, answer, scheduler.now()))
      : db.delete(clientId);
    write.catch((error: unknown) => logger.warn('Failed to store client preferences:', error));
  });

  return {
    async initialize() {
      if (initialized) return;
      initialized = true;
      try {
        const removed = await db.deleteOlderThan(scheduler.now() - CLIENT_RECORD_MAX_AGE_MS);
        if (removed > 0) logger.info(`Removed ${removed} expired client preference records`);
      } catch (error) {
        logger.warn('Failed to remove expired client preferences:', error);
      }
      await rehydrate(deps.getCurrentClientId());
    },
    async setClient(clientId) {
      if (!initialized || clientId === lastClientId) return;
      await rehydrate(clientId);
    },
    async dispose() {
      offAnswers();
      try {
        await db.clear();
      } catch (error) {
        logger.warn('Failed to clear client preferences:', error);
      }
      resetToLocal();
    },
  };
}

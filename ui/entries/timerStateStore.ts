import { MirroredStore } from '../foundation/mirroredStore';
import { StoreFiles } from '../foundation/storeCatalog';
import { withStoreFileLock } from '../foundation/storeLock';
import { isoNow, systemScheduler, type Scheduler } from '../foundation/timers';
import { createPublisher, type Observable } from '../foundation/observable';
import { log } from '../foundation/logger';

export type TimerSource = 'server' | 'offline';

export interface TimerState {
  serverId: number | null;
  clientUid: string | null;
  source: TimerSource;
  projectId: number;
  projectName: string | null;
  clientId: number | null;
  clientName: string | null;
  taskId: number | null;
  taskName: string | null;
  notes: string;
  startedAt: string;
  savedAt: string;
  wasLoggedOut: boolean;
  lastActivityAt?: string;
  lastScreenshotAt?: string;
  mouse_count?: number;
  keyboard_count?: number;
  closedAt?: string;
}

// What a caller hands to save: the store stamps the rest.
export type TimerStateInput = Omit<TimerState, 'savedAt' | 'wasLoggedOut'> & {
  savedAt?: string;
  wasLoggedOut?: boolean;
};

export type RuntimeStateChanges = Partial<
  Pick<TimerState, 'lastActivityAt' | 'lastScreenshotAt' | 'mouse_count' | 'keyboard_count' | 'notes'>
>;

export interface LastStopInfo {
  reason: string;
  timestamp: string;
}

export type ClearReason = 'stopped' | 'logout';

export interface TimerStateStore extends Observable<TimerState | null> {
  save(state: TimerStateInput): Promise<void>;
  load(): Promise<TimerState | null>;
  clear(reason: ClearReason): Promise<void>;
  getRecoverableState(): Promise<TimerState | null>;
  updateRuntimeState(changes: RuntimeStateChanges): Promise<void>;
  markClosing(): Promise<void>;
  saveLastStopReason(reason: string): Promise<void>;
  getLastStopInfo(): Promise<LastStopInfo | null>;
  clearLastStopReason(): Promise<void>;
}

const RUNNING = 'running_timer';
const LAST_STOP = 'last_stop_info';
const RUNTIME_FIELDS = ['lastActivityAt', 'lastScreenshotAt', 'mouse_count', 'keyboard_count', 'notes'] as const;
const FILE = StoreFiles.timerState;

function asTimerState(value: unknown): TimerState | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as TimerState) : null;
}

function asLastStopInfo(value: unknown): LastStopInfo | null {
  if (typeof value !== 'object' || value === null) return null;
  const record = value as Partial<LastStopInfo>;
  return typeof record.reason === 'string' ? (record as LastStopInfo) : null;
}

export function createTimerStateStore(scheduler: Scheduler = systemScheduler): TimerStateStore {
  const store = MirroredStore.forFile(FILE, scheduler);
  const state = createPublisher<TimerState | null>(null);
  // Every write to this file is serialised: a runtime update that read the record
  // before a clear must not write it back afterwards and revive a stopped timer.
  const locked = <T>(operation: () => Promise<T>) => withStoreFileLock(FILE, operation);

  async function readRecord(): Promise<TimerState | null> {
    return asTimerState(await store.get<unknown>(RUNNING));
  }

  function mirrorRecord(): TimerState | null {
    try {
      return asTimerState(store.readMirror<unknown>(RUNNING));
    } catch {
      return null;
    }
  }

  async function requireHandle() {
    const handle = await store.open();
    if (!handle) throw new Error(`Store ${FILE} is not available`);
    return handle;
  }

  // Store only: the mirror keeps the record as `save` last wrote it.
  async function rewriteInStore(change: (current: TimerState) => TimerState): Promise<TimerState | null> {
    const current = await readRecord();
    if (!current) return null;
    const handle = await requireHandle();
    const next = change(current);
    await handle.setAndSave(RUNNING, next);
    state.publish(next);
    return next;
  }

  async function load(): Promise<TimerState | null> {
    try {
      const record = await readRecord();
      if (record) {
        log.info('[TimerPersist] Loaded timer state:', {
          serverId: record.serverId,
          source: record.source,
          wasLoggedOut: record.wasLoggedOut,
          savedAt: record.savedAt,
        });
      } else {
        log.info('[TimerPersist] No persisted timer state found');
      }
      state.publish(record);
      return record;
    } catch (error) {
      log.error('[TimerPersist] Failed to load timer state:', error);
      return mirrorRecord();
    }
  }

  function clear(reason: ClearReason): Promise<void> {
    return locked(async () => {
      try {
        if (reason === 'logout') {
          // Marked first, so a record left behind by an interrupted clear is never recovered.
          const current = await readRecord();
          if (current) await store.set(RUNNING, { ...current, wasLoggedOut: true });
        }
        await store.remove(RUNNING);
        state.publish(null);
        log.info(`[TimerPersist] Cleared timer state (reason: ${reason})`);
      } catch (error) {
        log.error('[TimerPersist] Failed to clear timer state:', error);
      }
    });
  }

  return {
    getState: state.getState,
    subscribe: state.subscribe,

    save(input) {
      return locked(async () => {
        try {
          const record: TimerState = { ...input, savedAt: isoNow(scheduler), wasLoggedOut: false };
          log.info('[TimerPersist] Saved timer state:', {
            serverId: record.serverId,
            projectId: record.projectId,
            source: record.source,
          });
          await store.set(RUNNING, record);
          state.publish(record);
        } catch (error) {
          log.error('[TimerPersist] Failed to save timer state:', error);
        }
      });
    },

    load,
    clear,

    async getRecoverableState() {
      const record = await load();
      if (!record) return null;
      if (record.wasLoggedOut) {
        log.info('[TimerPersist] State exists but was from logout, not recovering');
        await clear('stopped');
        return null;
      }
      log.info('[TimerPersist] Found recoverable timer state');
      return record;
    },

    updateRuntimeState(changes) {
      return locked(async () => {
        try {
          const picked: RuntimeStateChanges = {};
          for (const field of RUNTIME_FIELDS) {
            if (Object.hasOwn(changes, field)) Object.assign(picked, { [field]: changes[field] });
          }
          const next = await rewriteInStore((current) => ({ ...current, ...picked, savedAt: isoNow(scheduler) }));
          if (next) log.info(`[TimerPersist] Updated runtime state: ${Object.keys(picked).join(', ')}`);
        } catch (error) {
          log.error('[TimerPersist] Failed to update runtime state:', error);
        }
      });
    },

    markClosing() {
      return locked(async () => {
        try {
          const now = isoNow(scheduler);
          const next = await rewriteInStore((current) => ({ ...current, closedAt: now, savedAt: now }));
          if (next) log.info(`[TimerPersist] Marked app as closing at: ${now}`);
        } catch (error) {
          log.error('[TimerPersist] Failed to mark closing:', error);
        }
      });
    },

    saveLastStopReason(reason) {
      return locked(async () => {
        try {
          const handle = await requireHandle();
          await handle.setAndSave(LAST_STOP, { reason, timestamp: isoNow(scheduler) } satisfies LastStopInfo);
          log.info(`[TimerPersist] Saved last stop reason: ${reason}`);
        } catch (error) {
          log.error('[TimerPersist] Failed to save last stop reason:', error);
        }
      });
    },

    async getLastStopInfo() {
      try {
        const handle = await requireHandle();
        return asLastStopInfo(await handle.get<unknown>(LAST_STOP));
      } catch (error) {
        log.error('[TimerPersist] Failed to load last stop info:', error);
        return null;
      }
    },

    clearLastStopReason() {
      return locked(async () => {
        try {
          const handle = await requireHandle();
          await handle.deleteAndSave(LAST_STOP);
        } catch (error) {
          log.error('[TimerPersist] Failed to clear last stop reason:', error);
        }
      });
    },
  };
}

export const timerStateStore: TimerStateStore = createTimerStateStore();

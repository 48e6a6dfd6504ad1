import { queueService as defaultQueue } from '../../entries/queueService';
import { timeEntriesApi as defaultApi } from '../../entries/timeEntriesApi';
import { timerStateStore as defaultTimerState } from '../../entries/timerStateStore';
import { systemScheduler, type Scheduler, type TimerHandle } from '../../foundation/timers';
import { log } from '../../foundation/logger';

// Notes typed during a running timer are kept where the running entry lives, so a crash
// or a restart does not lose them; the stop sends them again anyway.

export const NOTES_AUTOSAVE_MS = 1000;

export interface ActiveEntry {
  serverId: number | null;
  clientUid: string | null;
}

export interface NotesPersistenceDeps {
  // The entry running now: a server id, or the client uid of an offline entry.
  active: () => ActiveEntry | null;
  scheduler?: Scheduler;
  timerState?: { updateRuntimeState(changes: { notes: string }): Promise<void> };
  queue?: { updateNotes(clientUid: string, notes: string | null): Promise<void> };
  api?: { update(id: number, changes: { notes: string | null }): Promise<unknown> };
}

export interface NotesPersistence {
  changed(notes: string): void;
  blurred(notes: string): Promise<void>;
  dispose(): void;
}

export function createNotesPersistence(deps: NotesPersistenceDeps): NotesPersistence {
  const scheduler = deps.scheduler ?? systemScheduler;
  const timerState = deps.timerState ?? defaultTimerState;
  const queue = deps.queue ?? defaultQueue;
  const api = deps.api ?? defaultApi;
  let timer: TimerHandle | null = null;

  const cancel = () => {
    if (timer !== null) scheduler.clearTimeout(timer);
    timer = null;
  };

  async function saveLocal(entry: ActiveEntry, notes: string): Promise<void> {
    try {
      await timerState.updateRuntimeState({ notes });
    } catch (error) {
      log.error('[NotesPersist] Failed to save notes:', error);
    }
    if (entry.serverId === null && entry.clientUid) {
      try {
        await queue.updateNotes(entry.clientUid, notes);
        log.info('[NotesPersist] Updated offline queue notes');
      } catch (error) {
        log.error('[NotesPersist] Failed to update offline queue notes:', error);
      }
    }
  }

  return {
    changed(notes) {
      cancel();
      if (!deps.active()) return;
      timer = scheduler.setTimeout(() => {
        timer = null;
        // The entry may have stopped during the wait.
        const entry = deps.active();
        if (!entry) return;
        log.info('[NotesPersist] Auto-saving notes...');
        void saveLocal(entry, notes);
      }, NOTES_AUTOSAVE_MS);
    },

    async blurred(notes) {
      const entry = deps.active();
      if (!entry) return;
      cancel();
      await saveLocal(entry, notes);
      if (entry.serverId !== null) {
        try {
          await api.update(entry.serverId, { notes });
          log.info('[NotesPersist] Notes synced to server for running timer');
        } catch (error) {
          log.error('[NotesPersist] Failed to sync notes to server:', error);
        }
      }
    },

    dispose: cancel,
  };
}

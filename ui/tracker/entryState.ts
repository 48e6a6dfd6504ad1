import { createLogger } from '../foundation/logger';
import type { QueuedTimeEntry } from '../entries/queueStore';
import type { TimeEntry } from '../entries/timeEntriesApi';
import type { ControllerCore } from './core';
import type { TrackingState } from './types';

// The active entry. The only place where `runningEntry`/`offlineEntry` change, and where a
// promoted entry's twin in the offline queue is closed with it: whatever ends a server
// entry that began offline (a stop, a remote stop, a takeover, logout) ends the twin too,
// or a restart would bring the timer back from its original start.

const log = createLogger('');

// A start that fell back to the offline queue after a network-like failure: the server may
// have created the entry with only its answer lost.
export interface UnansweredStart {
  clientUid: string;
  clickedAtMs: number;
  projectId: number;
}

// What the sync orchestrator may do to the active entry; it cannot end a server entry or
// start one, and a promotion it reports is ignored once a stop has begun.
export interface EntrySyncPort {
  offlineUid(): string | null;
  stopsBegun(): number;
  followPromoted(clientUid: string, entry: TimeEntry, stopsBefore: number): boolean;
  dropOffline(clientUid: string, patch?: Partial<TrackingState>): boolean;
  unansweredStart(): UnansweredStart | null;
  settleUnansweredStart(clientUid: string): void;
  stoppedHere(serverId: number): Promise<boolean>;
}

export interface EntryState {
  showServerEntry(entry: TimeEntry, patch?: Partial<TrackingState>): void;
  showUnconfirmedServerEntry(entry: TimeEntry, patch?: Partial<TrackingState>): void;
  showOfflineEntry(entry: QueuedTimeEntry, patch?: Partial<TrackingState>): void;
  // Clears the server entry when it is still the one shown (or none is), and closes its twin.
  endServerEntry(entry: Pick<TimeEntry, 'id' | 'client_uid'>, endedAt: string, patch?: Partial<TrackingState>): Promise<void>;
  endOfflineEntry(clientUid: string, patch?: Partial<TrackingState>): void;
  closeTwin(entry: Pick<TimeEntry, 'id' | 'client_uid'>, endedAt: string): Promise<void>;
  beginStop(): void;
  endStop(): void;
  stopsBegun(): number;
  markUnansweredStart(start: UnansweredStart): void;
  // Whether this device has ended the server entry: in this run, by a stop not yet confirmed,
  // or through its promoted twin. Such an entry is never taken for a lost start's.
  stoppedHere(serverId: number): Promise<boolean>;
  sync: EntrySyncPort;
}

export function createEntryState(core: ControllerCore): EntryState {
  const { deps } = core;
  let stops = 0;
  // Several starts may go unanswered before the server is reached again; each is settled.
  const unanswered = new Map<string, UnansweredStart>();
  const oldestUnanswered = (): UnansweredStart | null =>
    [...unanswered.values()].sort((a, b) => a.clickedAtMs - b.clickedAtMs)[0] ?? null;
  // Server id → client_uid of the queue entry it was promoted from.
  const twins = new Map<number, string>();
  // Server ids this run has ended.
  const ended = new Set<number>();

  async function stoppedHere(serverId: number): Promise<boolean> {
    if (ended.has(serverId)) return true;
    const service = deps.pendingStopService;
    const readStops = service.getUnsettled
      ? () => service.getUnsettled!()
      : service.getPending
        ? () => service.getPending!()
        : () => Promise.resolve([]);
    const [stops, queued] = await Promise.all([readStops(), deps.queueService.getPendingEntries()]);
    return (
      stops.some((p) => p.server_time_entry_id === serverId) ||
      queued.some((e) => e.server_id === serverId && e.stopped_at !== null)
    );
  }

  async function closeTwin(entry: Pick<TimeEntry, 'id' | 'client_uid'>, endedAt: string): Promise<void> {
    const uid = twins.get(entry.id) ?? entry.client_uid ?? null;
    if (!uid) return;
    try {
      const twin = await deps.queueStore.getByClientUid(uid);
      if (!twin || twin.server_id !== entry.id || twin.stopped_at) return;
      await deps.queueStore.update(uid, { stopped_at: endedAt, status: 'synced' });
      twins.delete(entry.id);
    } catch (error) {
      log.warn('[ManualStop] Could not close the queue entry of the promoted timer:', error);
    }
  }

  const state: EntryState = {
    showServerEntry(entry, patch = {}) {
      core.update({ ...patch, runningEntry: entry, offlineEntry: null, isServerTimerPending: false });
    },
    showUnconfirmedServerEntry(entry, patch = {}) {
      core.update({ ...patch, runningEntry: entry, offlineEntry: null, isServerTimerPending: true });
    },
    showOfflineEntry(entry, patch = {}) {
      core.update({ ...patch, offlineEntry: entry, runningEntry: null, isServerTimerPending: false });
    },
    async endServerEntry(entry, endedAt, patch = {}) {
      ended.add(entry.id);
      await closeTwin(entry, endedAt);
      const shown = core.getState().runningEntry;
      if (shown === null || shown.id === entry.id) {
        core.update({ ...patch, runningEntry: null, isServerTimerPending: false });
      } else if (Object.keys(patch).length > 0) {
        core.update(patch);
      }
    },
    endOfflineEntry(clientUid, patch = {}) {
      const shown = core.getState().offlineEntry;
      if (shown === null || shown.client_uid === clientUid) core.update({ ...patch, offlineEntry: null });
      else if (Object.keys(patch).length > 0) core.update(patch);
    },
    closeTwin,
    beginStop() {
      stops += 1;
      core.update({ stopLock: true });
    },
    endStop() {
      core.update({ stopLock: false });
    },
    stopsBegun: () => stops,
    markUnansweredStart(start) {
      unanswered.set(start.clientUid, start);
    },
    stoppedHere,
    sync: {
      offlineUid: () => core.getState().offlineEntry?.client_uid ?? null,
      stopsBegun: () => stops,
      followPromoted(clientUid, entry, stopsBefore) {
        const s = core.getState();
        if (stops !== stopsBefore || s.stopLock || s.offlineEntry?.client_uid !== clientUid) return false;
        twins.set(entry.id, clientUid);
        unanswered.delete(clientUid);
        core.update({ runningEntry: entry, offlineEntry: null, isServerTimerPending: false });
        return true;
      },
      dropOffline(clientUid, patch = {}) {
        if (core.getState().offlineEntry?.client_uid !== clientUid) return false;
        core.update({ ...patch, offlineEntry: null, runningEntry: null });
        return true;
      },
      unansweredStart: oldestUnanswered,
      settleUnansweredStart(clientUid) {
        unanswered.delete(clientUid);
      },
      stoppedHere,
    },
  };
  return state;
}

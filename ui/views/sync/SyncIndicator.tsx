// The sync indicator of the tracker's status bar.
//
//   import { SyncIndicator } from '../sync/SyncIndicator';
//   <SyncIndicator />                       // the app's sync manager, own notices
//   <SyncIndicator onNotice={showNotice} /> // the view shows the notices (5000 ms)
//
// It refreshes the sync state when mounted and every 30 s, follows the manager's
// state, and offers "Sync Now", "Retry failed", "Clear failed" and the timer-conflict
// review. Everything it needs can be injected (manager, conflict calls, scheduler).
import { useEffect, useRef, useState } from 'react';
import { systemScheduler, type Scheduler, type TimerHandle } from '../../foundation/timers';
import { syncManager as defaultManager } from '../../entries/sync/syncEngine';
import type { SyncManager, SyncState, SyncStatus } from '../../entries/sync/syncManager';
import { queueStore, type QueuedTimeEntry } from '../../entries/queueStore';
import { timeEntriesApi, type TimeEntriesApi, type TimeEntry, type TimerConflict } from '../../entries/timeEntriesApi';
import { failureMessage } from '../../entries/timeEntryFailures';
import { describeConflict, type ConflictText } from './conflictDescription';
import './syncIndicator.css';
import { log } from '../../foundation/logger';

export const REFRESH_INTERVAL_MS = 30000;
export const CLEAR_ARM_MS = 5000;
export const NOTICE_MS = 5000;

export type NoticeKind = 'info' | 'success' | 'warning' | 'error';
export interface SyncNotice {
  message: string;
  kind: NoticeKind;
}

export type SyncIndicatorManager = Pick<
  SyncManager,
  'getState' | 'subscribe' | 'refreshState' | 'forceSync' | 'retryRecoverableFailures' | 'deleteTerminalFailures'
>;

export interface SyncIndicatorProps {
  manager?: SyncIndicatorManager;
  // `getById` reads the server entry a conflict overlaps, to say what "Accept trimmed" keeps.
  conflicts?: Pick<TimeEntriesApi, 'listTimerConflicts' | 'resolveTimerConflict'> & Partial<Pick<TimeEntriesApi, 'getById'>>;
  // The offline entry of a conflict, for its project, task and times.
  localEntry?: (clientUid: string) => Promise<QueuedTimeEntry | null>;
  scheduler?: Scheduler;
  // When given, the view shows the notices; otherwise the indicator shows them itself.
  onNotice?: (notice: SyncNotice) => void;
}

const LABELS: Record<SyncStatus, string> = {
  synced: 'Synced',
  syncing: 'Syncing...',
  pending: 'Sync pending',
  offline: 'Offline',
  error: 'Sync error',
};

export function SyncIndicator({
  manager = defaultManager,
  conflicts = timeEntriesApi,
  localEntry = (clientUid) => queueStore.getByClientUid(clientUid),
  scheduler = systemScheduler,
  onNotice,
}: SyncIndicatorProps) {
  const [state, setState] = useState<SyncState>(() => manager.getState());
  const [notice, setNotice] = useState<SyncNotice | null>(null);
  const [clearArmed, setClearArmed] = useState(false);
  const [clearing, setClearing] = useState(false);
  const [panelOpen, setPanelOpen] = useState(false);
  const [conflictList, setConflictList] = useState<{ conflict: TimerConflict; text: ConflictText }[]>([]);
  const [resolving, setResolving] = useState(false);
  const noticeTimer = useRef<TimerHandle | null>(null);
  const armTimer = useRef<TimerHandle | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    void manager.refreshState();
    const unsubscribe = manager.subscribe((next) => {
      log.info(`[SyncUI] State update: status=${next.status}, pending=${next.pendingCounts.total}`);
      if (mounted.current) setState(next);
    });
    const interval = scheduler.setInterval(() => manager.refreshState(), REFRESH_INTERVAL_MS, { screenOnly: true });
    return () => {
      mounted.current = false;
      unsubscribe();
      scheduler.clearInterval(interval);
      if (noticeTimer.current !== null) scheduler.clearTimeout(noticeTimer.current);
      if (armTimer.current !== null) scheduler.clearTimeout(armTimer.current);
    };
  }, [manager, scheduler]);

  function show(message: string, kind: NoticeKind): void {
    if (!mounted.current) return;
    if (onNotice) {
      onNotice({ message, kind });
      return;
    }
    setNotice({ message, kind });
    if (noticeTimer.current !== null) scheduler.clearTimeout(noticeTimer.current);
    noticeTimer.current = scheduler.setTimeout(() => {
      noticeTimer.current = null;
      if (mounted.current) setNotice(null);
    }, NOTICE_MS);
  }

  const counts = state.pendingCounts;
  const syncing = state.status === 'syncing';

  async function syncNow(): Promise<void> {
    if (manager.getState().isSyncing) {
      log.info('[SyncUI] Force sync ignored: already syncing or no state');
      return;
    }
    show('Sync started...', 'info');
    try {
      const result = await manager.forceSync();
      if (result.error === 'Offline - cannot sync') {
        show('Offline - cannot sync', 'warning');
      } else if (result.success) {
        const n = result.screenshotsSynced + result.camCapturesSynced + result.timeEntriesSynced + result.pendingStopsSynced;
        show(n === 0 ? 'All synced' : `Synced ${n} items`, 'success');
      } else {
        show(result.error || 'Sync failed', 'warning');
      }
    } catch (error) {
      show(failureMessage(error) || 'Sync failed', 'warning');
    }
  }

  async function retryFailed(): Promise<void> {
    try {
      const n = await manager.retryRecoverableFailures();
      if (n > 0) show(`Queued ${n} failed items for retry`, 'info');
      else show('No retryable terminal failures found', 'warning');
    } catch (error) {
      log.error('[SyncUI] Retry of failed items failed:', error);
    }
  }

  async function clearFailed(): Promise<void> {
    if (clearing) return;
    if (!clearArmed) {
      setClearArmed(true);
      show('Click Clear failed again within 5 seconds to remove unrecoverable local media', 'warning');
      armTimer.current = scheduler.setTimeout(() => {
        armTimer.current = null;
        if (mounted.current) setClearArmed(false);
      }, CLEAR_ARM_MS);
      return;
    }
    if (armTimer.current !== null) scheduler.clearTimeout(armTimer.current);
    armTimer.current = null;
    setClearArmed(false);
    setClearing(true);
    try {
      const n = await manager.deleteTerminalFailures();
      if (n > 0) show(`Removed ${n} unrecoverable local item${n === 1 ? '' : 's'}`, 'success');
      else show('No unrecoverable local items found', 'info');
    } catch {
      show('Failed to clear unrecoverable local items', 'error');
    } finally {
      if (mounted.current) setClearing(false);
    }
  }

  async function togglePanel(): Promise<void> {
    if (panelOpen) {
      setPanelOpen(false);
      return;
    }
    setPanelOpen(true);
    try {
      const list = await conflicts.listTimerConflicts();
      const rows = await Promise.all(list.map(async (conflict) => ({ conflict, text: await explain(conflict) })));
      if (mounted.current) setConflictList(rows);
    } catch {
      show('Could not load timer conflicts', 'error');
    }
  }

  // Best effort: a row still shows what it can when the offline entry or the overlapped
  // server entry cannot be read.
  async function explain(conflict: TimerConflict): Promise<ConflictText> {
    const otherId = conflict.conflicting_time_entry_id;
    const [local, other] = await Promise.all([
      localEntry(conflict.client_uid).catch(() => null),
      typeof otherId === 'number' && conflicts.getById
        ? conflicts.getById(otherId).catch((): TimeEntry | null => null)
        : Promise.resolve(null),
    ]);
    return describeConflict({ conflict, local, other, nowMs: scheduler.now() });
  }

  async function resolve(conflict: TimerConflict, resolution: 'accept_trimmed' | 'discard'): Promise<void> {
    if (resolving) return;
    setResolving(true);
    try {
      await conflicts.resolveTimerConflict(conflict.id, resolution);
      if (mounted.current) setConflictList((list) => list.filter((row) => row.conflict.id !== conflict.id));
      await manager.refreshState();
      show(resolution === 'accept_trimmed' ? 'Offline timer accepted without overlap' : 'Offline timer discarded', 'success');
    } catch (error) {
      show(failureMessage(error) || 'Could not resolve timer conflict', 'error');
    } finally {
      if (mounted.current) setResolving(false);
    }
  }

  // Stops that keep failing are never dropped: they count among the failed items until sent.
  const failedStops = counts.failedStops + counts.failedEntries;
  const failed = counts.permanentFailures + failedStops;
  const recovery = counts.authenticationBlocked + counts.dependencyBlocked + failed;

  return (
    <div className="sync-indicator" data-status={state.status}>
      <span className={`sync-indicator__dot sync-indicator__dot--${state.status}`} aria-hidden="true" />
      {syncing && <span className="sync-indicator__spinner" role="progressbar" aria-label="Syncing" />}
      <span className="sync-indicator__label">
        {LABELS[state.status]}
        {counts.total > 0 && !syncing ? ` (${counts.total})` : ''}
      </span>
      {counts.total > 0 && state.isOnline && (
        <button
          type="button"
          className="sync-indicator__button"
          title="Force sync all pending data now"
          disabled={syncing}
          onClick={() => void syncNow()}
        >
          Sync Now
        </button>
      )}
      {(counts.authenticationBlocked > 0 || failedStops > 0) && (
        <button
          type="button"
          className="sync-indicator__button"
          title={failedStops > 0 ? 'Send the failed timers and timer stops now and retry recoverable failed media' : 'Retry recoverable failed media'}
          onClick={() => void retryFailed()}
        >
          Retry failed
        </button>
      )}
      {counts.permanentFailures > 0 && (
        <button
          type="button"
          className={`sync-indicator__button${clearArmed ? ' sync-indicator__button--armed' : ''}`}
          title="Remove unrecoverable local media from the queue"
          disabled={clearing}
          onClick={() => void clearFailed()}
        >
          {clearing ? 'Clearing...' : clearArmed ? 'Confirm clear' : 'Clear failed'}
        </button>
      )}
      {recovery > 0 && (
        <span className="sync-indicator__recovery" title="Items requiring recovery">
          {counts.authenticationBlocked > 0 && `Auth ${counts.authenticationBlocked} `}
          {counts.dependencyBlocked > 0 && `Waiting ${counts.dependencyBlocked} `}
          {failed > 0 && `Failed ${failed}`}
        </span>
      )}
      {counts.timerConflicts > 0 && (
        <button type="button" className="sync-indicator__button" title="Review offline timer conflicts" onClick={() => void togglePanel()}>
          Review timers ({counts.timerConflicts})
        </button>
      )}
      {panelOpen && (
        <div className="sync-indicator__panel" role="region" aria-label="Timer conflicts">
          {conflictList.length === 0 ? (
            <p className="sync-indicator__empty">No pending timer conflicts.</p>
          ) : (
            <ul className="sync-indicator__conflicts">
              {conflictList.map(({ conflict, text }) => (
                <li key={conflict.id} className="sync-indicator__conflict">
                  <div className="sync-indicator__conflict-text">
                    <strong className="sync-indicator__conflict-title">{text.title}</strong>
                    <span className="sync-indicator__conflict-span">{text.span}</span>
                    <span className="sync-indicator__conflict-overlap">{text.overlap}</span>
                    <span className="sync-indicator__conflict-keeps">{text.keeps}</span>
                  </div>
                  <div className="sync-indicator__conflict-actions">
                    <button
                      type="button"
                      className="sync-indicator__button"
                      disabled={resolving}
                      onClick={() => void resolve(conflict, 'accept_trimmed')}>
                      Accept trimmed
                    </button>
                    <button
                      type="button"
                      className="sync-indicator__button"
                      disabled={resolving}
                      onClick={() => void resolve(conflict, 'discard')}>
                      Discard
                    </button>
                  </div>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      {notice && (
        <div className={`sync-indicator__notice sync-indicator__notice--${notice.kind}`} role="status">
          {notice.message}
        </div>
      )}
    </div>
  );
}

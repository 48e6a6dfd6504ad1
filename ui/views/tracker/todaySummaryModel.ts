import { timeEntriesApi as defaultApi, type TodaySummary } from '../../entries/timeEntriesApi';
import { createPublisher, type Observable } from '../../foundation/observable';
import { systemScheduler, type Scheduler } from '../../foundation/timers';
import { log } from '../../foundation/logger';

// Today's total: the server's report when it answers, else what the offline queue holds.

export const SUMMARY_REFRESH_MS = 60000;

export interface TodaySummaryDeps {
  isOnline: () => boolean;
  // The local calculation from the offline queue (throws when it cannot be made).
  calculateLocal: () => Promise<TodaySummary>;
  fetchServer?: () => Promise<TodaySummary>;
  scheduler?: Scheduler;
}

// The summary and when it arrived: a server total counts a running entry up to that moment.
export interface FetchedSummary {
  summary: TodaySummary;
  fetchedAt: number;
}

// Seconds to add to the summary's total for an active timer (its elapsed seconds count from
// `startedAtMs`). A total the server counted the running entry in grows by the clock's own
// turnovers since the fetch, so it moves with the clock instead of up to a second behind it.
export function todayExtraSeconds(
  view: FetchedSummary | null,
  timer: { active: boolean; hasServerEntry: boolean; elapsed: number; startedAtMs: number; now: number },
): number {
  if (!timer.active) return 0;
  if (!(view?.summary.is_currently_running === true && timer.hasServerEntry)) return timer.elapsed;
  if (Number.isNaN(timer.startedAtMs)) return Math.max(0, Math.floor((timer.now - view.fetchedAt) / 1000));
  const elapsedAtFetch = Math.max(0, Math.floor((view.fetchedAt - timer.startedAtMs) / 1000));
  return Math.max(0, timer.elapsed - elapsedAtFetch);
}

export interface TodaySummaryModel extends Observable<FetchedSummary | null> {
  refresh(): Promise<void>;
}

export function createTodaySummaryModel(deps: TodaySummaryDeps): TodaySummaryModel {
  const fetchServer = deps.fetchServer ?? (() => defaultApi.getTodaySummary());
  const scheduler = deps.scheduler ?? systemScheduler;
  const state = createPublisher<FetchedSummary | null>(null);
  const publish = (summary: TodaySummary) => state.publish({ summary, fetchedAt: scheduler.now() });
  let generation = 0;

  return {
    getState: state.getState,
    subscribe: state.subscribe,
    async refresh() {
      // Overlapping refreshes: only the latest one may publish.
      const mine = ++generation;
      if (deps.isOnline()) {
        try {
          const summary = await fetchServer();
          if (mine === generation) publish(summary);
          return;
        } catch (error) {
          log.error('[TodaySummary] Failed to fetch today summary from API, falling back to local calculation:', error);
        }
      }
      try {
        const summary = await deps.calculateLocal();
        if (mine === generation) publish(summary);
      } catch (error) {
        // The last summary stays on screen.
        log.error('[TodaySummary] Failed to calculate offline summary:', error);
      }
    },
  };
}

// "<h>h <m>m" from an hour on, else "<m>m <s>s".
export function formatTotal(totalSeconds: number): string {
  const seconds = Math.max(0, Math.floor(totalSeconds));
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  return h > 0 ? `${h}h ${m}m` : `${m}m ${s}s`;
}

import type { TodaySummary } from '../../entries/timeEntriesApi';

// Until the offline calculation joins, the last summary stays on screen.
export function calculateLocalSummary(timezone: string | null): Promise<TodaySummary> {
  void timezone;
  return Promise.reject(new Error('Offline summary not available'));
}

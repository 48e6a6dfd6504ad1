import { describe, expect, it } from 'vitest';
import type { TodaySummary } from '../../entries/timeEntriesApi';
import { todayExtraSeconds, type FetchedSummary } from './todaySummaryModel';

const START = Date.parse('2026-03-04T09:00:00.000Z');
const fetched = (countsRunning: boolean, atMs: number): FetchedSummary => ({
  summary: { total_seconds: 600, is_currently_running: countsRunning } as TodaySummary,
  fetchedAt: START + atMs,
});

describe('seconds added to the today total', () => {
  it.each([
    // [case, summary, active, server entry, now (ms after the start), expected]
    ['no timer', fetched(true, 5_000), false, true, 9_000, 0],
    ['a total without the running entry: all elapsed seconds', fetched(false, 5_000), true, true, 9_400, 9],
    ['an offline timer: all elapsed seconds', fetched(true, 5_000), true, false, 9_400, 9],
    // Fetched at 5.9 s (the server counted 5 s): at 9.4 s the clock shows 9, the total 600 + 4.
    ['counted by the server: the clock turnovers since the fetch', fetched(true, 5_900), true, true, 9_400, 4],
    ['counted, right after the fetch', fetched(true, 5_900), true, true, 5_950, 0],
  ] as const)('%s', (_name, view, active, hasServerEntry, nowMs, expected) => {
    const now = START + nowMs;
    const elapsed = Math.floor((now - START) / 1000);
    expect(todayExtraSeconds(view, { active, hasServerEntry, elapsed, startedAtMs: START, now })).toBe(expected);
  });

  it('keeps the total moving with the clock: both turn over in the same second', () => {
    const view = fetched(true, 5_900);
    const shown: [number, number][] = [];
    for (let nowMs = 6_000; nowMs <= 12_000; nowMs += 100) {
      const elapsed = Math.floor(nowMs / 1000);
      shown.push([elapsed, 600 + todayExtraSeconds(view, { active: true, hasServerEntry: true, elapsed, startedAtMs: START, now: START + nowMs })]);
    }
    // The server's 5 s become the clock's seconds: total − counted part = 595 at every moment.
    expect(shown.every(([clock, total]) => total - clock === 595)).toBe(true);
  });
});

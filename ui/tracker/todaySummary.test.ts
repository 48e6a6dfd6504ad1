import { describe, expect, it } from 'vitest';
import { calculateLocalTodaySummary, type LocalSummaryEntry } from './todaySummary';

// Entries around midnight UTC of 2025-03-10, so the zone decides which day each is on.
const entries: LocalSummaryEntry[] = [
  // 2025-03-09 22:30Z → 23:00Z (30 min)
  { project_id: 1, project_name: 'Website', started_at: '2025-03-09T22:30:00.000Z', stopped_at: '2025-03-09T23:00:00.000Z', mouse_count: 10, keyboard_count: 20 },
  // 2025-03-10 01:00Z → 02:15Z (75 min)
  { project_id: 1, project_name: 'Website', started_at: '2025-03-10T01:00:00.000Z', stopped_at: '2025-03-10T02:15:00.000Z', mouse_count: 30, keyboard_count: 40 },
  // 2025-03-10 12:00Z → 12:20Z via ended_at, no project name
  { project_id: 2, started_at: '2025-03-10T12:00:00.000Z', ended_at: '2025-03-10T12:20:00.000Z' },
];

const NOW_MS = Date.parse('2025-03-10T13:00:00.000Z');

describe('local today summary', () => {
  it.each([
    // UTC: 10 March holds the 75-minute and 20-minute entries.
    { zone: 'UTC', date: '2025-03-10', total: 95 * 60, count: 2, formatted: '1h 35m' },
    // New York (UTC−4 on 10 March after the switch to summer time): 22:30Z and 01:00Z are still 9 March; only 12:00Z is the 10th.
    { zone: 'America/New_York', date: '2025-03-10', total: 20 * 60, count: 1, formatted: '0h 20m' },
    // Tokyo (UTC+9): 22:30Z on the 9th is 07:30 on the 10th; 12:00Z is 21:00 on the 10th.
    { zone: 'Asia/Tokyo', date: '2025-03-10', total: (30 + 75 + 20) * 60, count: 3, formatted: '2h 5m' },
    // Kiritimati (UTC+14): 13:00Z is already 11 March; only 12:00Z (02:00 on the 11th) counts.
    { zone: 'Pacific/Kiritimati', date: '2025-03-11', total: 20 * 60, count: 1, formatted: '0h 20m' },
    // No zone and an unknown zone both mean UTC.
    { zone: null, date: '2025-03-10', total: 95 * 60, count: 2, formatted: '1h 35m' },
    { zone: 'Mars/Olympus', date: '2025-03-10', total: 95 * 60, count: 2, formatted: '1h 35m' },
  ])('$zone → $date, $formatted', ({ zone, date, total, count, formatted }) => {
    const summary = calculateLocalTodaySummary({ entries, timeZone: zone, nowMs: NOW_MS, screenshotsCount: 4, camCapturesCount: 1 });
    expect(summary).toMatchObject({
      date,
      total_seconds: total,
      formatted_total_time: formatted,
      entries_count: count,
      completed_entries_count: count,
      is_currently_running: false,
      screenshots_count: 4,
      cam_captures_count: 1,
    });
  });

  it('sums per project, names unnamed projects and scores activity', () => {
    const summary = calculateLocalTodaySummary({ entries, timeZone: 'Asia/Tokyo', nowMs: NOW_MS, screenshotsCount: 0, camCapturesCount: 0 });
    expect(summary.projects).toEqual([
      { project_id: 1, project_name: 'Website', duration_seconds: 105 * 60, formatted_time: '1h 45m' },
      { project_id: 2, project_name: 'Project #2', duration_seconds: 20 * 60, formatted_time: '0h 20m' },
    ]);
    expect(summary).toMatchObject({ mouse_count: 40, keyboard_count: 60 });
    // 100 inputs over 125 minutes → round(100 / 125 × 10) = 8
    expect(summary.activity_score).toBe(8);
  });

  it('an entry without a stop counts as running; an end before the start counts as zero', () => {
    const summary = calculateLocalTodaySummary({
      entries: [
        { project_id: 1, started_at: '2025-03-10T10:00:00.000Z', stopped_at: null },
        { project_id: 1, started_at: '2025-03-10T11:00:00.000Z', stopped_at: '2025-03-10T10:59:00.000Z', mouse_count: 5 },
      ],
      timeZone: 'UTC',
      nowMs: NOW_MS,
      screenshotsCount: 0,
      camCapturesCount: 0,
    });
    expect(summary).toMatchObject({
      total_seconds: 0,
      entries_count: 2,
      completed_entries_count: 1,
      is_currently_running: true,
      activity_score: 50,
    });
  });
});

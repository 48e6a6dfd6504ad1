import type { TodaySummary, TodaySummaryProject } from '../entries/timeEntriesApi';

// Today's totals computed from the offline queue when the server's summary is out of reach.

export interface LocalSummaryEntry {
  project_id: number;
  project_name?: string | null;
  started_at: string;
  stopped_at?: string | null;
  ended_at?: string | null;
  mouse_count?: number | null;
  keyboard_count?: number | null;
}

export interface LocalSummaryInput {
  // The offline queue's pending entries (queued or failed, already stopped).
  entries: readonly LocalSummaryEntry[];
  // The user's time zone; "UTC" when absent or unknown.
  timeZone: string | null | undefined;
  nowMs: number;
  screenshotsCount: number;
  camCapturesCount: number;
}

function validZone(zone: string | null | undefined): string {
  if (!zone) return 'UTC';
  try {
    new Intl.DateTimeFormat('en-US', { timeZone: zone });
    return zone;
  } catch {
    return 'UTC';
  }
}

// The calendar date (YYYY-MM-DD) of an instant in a time zone.
export function dateInZone(ms: number, timeZone: string): string {
  const parts = new Intl.DateTimeFormat('en-US', {
    timeZone,
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
  }).formatToParts(new Date(ms));
  const part = (type: string) => parts.find((p) => p.type === type)?.value ?? '';
  return `${part('year')}-${part('month')}-${part('day')}`;
}

// "<h>h <m>m", the offline summary's time format.
export function formatHoursMinutes(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  return `${Math.floor(total / 3600)}h ${Math.floor((total % 3600) / 60)}m`;
}

export function calculateLocalTodaySummary(input: LocalSummaryInput): TodaySummary {
  const zone = validZone(input.timeZone);
  const today = dateInZone(input.nowMs, zone);
  const todays = input.entries.filter((entry) => {
    const start = Date.parse(entry.started_at);
    return !Number.isNaN(start) && dateInZone(start, zone) === today;
  });

  let total = 0;
  let mouse = 0;
  let keyboard = 0;
  let completed = 0;
  let running = false;
  const projects = new Map<number, { name: string; seconds: number }>();
  for (const entry of todays) {
    mouse += entry.mouse_count ?? 0;
    keyboard += entry.keyboard_count ?? 0;
    const stop = entry.stopped_at || entry.ended_at;
    if (!stop) {
      running = true;
      continue;
    }
    completed += 1;
    const seconds = Math.max(0, Math.floor((Date.parse(stop) - Date.parse(entry.started_at)) / 1000)) || 0;
    total += seconds;
    const project = projects.get(entry.project_id) ?? {
      name: entry.project_name || `Project #${entry.project_id}`,
      seconds: 0,
    };
    project.seconds += seconds;
    projects.set(entry.project_id, project);
  }

  const inputs = mouse + keyboard;
  const activityScore = inputs > 0 ? Math.min(100, Math.round((inputs / Math.max(1, total / 60)) * 10)) : 0;
  const projectList: TodaySummaryProject[] = [...projects].map(([id, p]) => ({
    project_id: id,
    project_name: p.name,
    duration_seconds: p.seconds,
    formatted_time: formatHoursMinutes(p.seconds),
  }));

  return {
    date: today,
    total_seconds: total,
    formatted_total_time: formatHoursMinutes(total),
    entries_count: todays.length,
    completed_entries_count: completed,
    is_currently_running: running,
    screenshots_count: input.screenshotsCount,
    cam_captures_count: input.camCapturesCount,
    mouse_count: mouse,
    keyboard_count: keyboard,
    activity_score: activityScore,
    projects: projectList,
  };
}

// What a timer conflict means to the person who has to settle it: which offline timer,
// when (local times), what it overlaps, and what "Accept trimmed" would keep.
import type { QueuedTimeEntry } from '../../entries/queueStore';
import type { TimeEntry, TimerConflict } from '../../entries/timeEntriesApi';

export interface ConflictFacts {
  conflict: TimerConflict;
  // The offline entry in conflict, when this device still has it.
  local: QueuedTimeEntry | null;
  // The server entry it overlaps, when the server names one and it can be read.
  other: TimeEntry | null;
  nowMs: number;
}

export interface ConflictText {
  title: string;
  span: string;
  overlap: string;
  keeps: string;
}

const MIN_KEPT_MS = 1000;

const pad = (n: number) => String(n).padStart(2, '0');
const clock = (ms: number) => {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
};
const dayFormat = new Intl.DateTimeFormat('en-GB', { weekday: 'short', day: 'numeric', month: 'short' });
const sameDay = (a: number, b: number) => new Date(a).toDateString() === new Date(b).toDateString();

// "16:54", or "Sat 12 Dec 16:54" for another day than today.
export function localTime(ms: number, nowMs: number): string {
  return sameDay(ms, nowMs) ? clock(ms) : `${dayFormat.format(new Date(ms))} ${clock(ms)}`;
}

const clockSeconds = (ms: number) => `${clock(ms)}:${pad(new Date(ms).getSeconds())}`;

// The end is written without its day when it falls on the start's day; spans of a
// couple of minutes show seconds, or both ends would read the same.
function range(startMs: number, endMs: number, nowMs: number): string {
  if (endMs - startMs < 120_000 && sameDay(startMs, endMs)) {
    const day = sameDay(startMs, nowMs) ? '' : `${dayFormat.format(new Date(startMs))} `;
    return `${day}${clockSeconds(startMs)} – ${clockSeconds(endMs)}`;
  }
  const end = sameDay(startMs, endMs) ? clock(endMs) : localTime(endMs, nowMs);
  return `${localTime(startMs, nowMs)} – ${end}`;
}

export function duration(ms: number): string {
  const seconds = Math.max(0, Math.round(ms / 1000));
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  if (h > 0) return `${h}h ${pad(m)}m`;
  if (m > 0) return `${m}m`;
  return `${seconds}s`;
}

const time = (text: string | null | undefined): number | null => {
  if (!text) return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
};

const text = (value: unknown): string | null => (typeof value === 'string' && value.trim() !== '' ? value : null);

function projectOf(entry: TimeEntry): string | null {
  const project = text(entry.project?.name);
  const task = entry.task as { title?: unknown } | null | undefined;
  const taskTitle = text(task?.title);
  if (!project) return null;
  return taskTitle ? `${project} / ${taskTitle}` : project;
}

function titleOf(local: QueuedTimeEntry | null): string {
  const project = text(local?.project_name);
  if (!project) return 'Offline timer';
  const task = text(local?.task_name);
  return task ? `${project} / ${task}` : project;
}

// The longest part of [start, end) that the other entry leaves free; ties go to the later
// part, as the server decides.
export function keptSpan(start: number, end: number, otherStart: number, otherEnd: number): [number, number] | null {
  const parts: [number, number][] = [
    [start, Math.min(end, otherStart)],
    [Math.max(start, otherEnd), end],
  ];
  let best: [number, number] | null = null;
  for (const [a, b] of parts) {
    if (b - a < MIN_KEPT_MS) continue;
    if (!best || b - a >= best[1] - best[0]) best = [a, b];
  }
  return best;
}

export function describeConflict({ conflict, local, other, nowMs }: ConflictFacts): ConflictText {
  const start = time(conflict.client_started_at) ?? time(local?.started_at);
  const recordedEnd = time(text(conflict.client_ended_at)) ?? time(local?.stopped_at);
  // A timer that was still running offline is closed when it is accepted.
  const end = recordedEnd ?? nowMs;
  const title = titleOf(local);

  if (start === null) {
    return {
      title,
      span: 'Time not known on this device',
      overlap: overlapText(conflict, other, nowMs),
      keeps: 'Accept trimmed keeps only the time no other entry covers',
    };
  }

  const running = recordedEnd === null && local !== null && local.stopped_at === null;
  let span: string;
  if (recordedEnd !== null) span = `${range(start, end, nowMs)} (${duration(end - start)})`;
  else if (running) span = `${localTime(start, nowMs)} – still running (${duration(end - start)} so far)`;
  else span = `From ${localTime(start, nowMs)}, end not known on this device`;

  let keeps = 'Accept trimmed keeps only the time no other entry covers';
  const otherStart = time(other?.started_at);
  if (other && otherStart !== null) {
    const otherEnd = time(other.ended_at) ?? Number.POSITIVE_INFINITY;
    const kept = keptSpan(start, end, otherStart, otherEnd);
    keeps = kept
      ? `Accept trimmed keeps ${range(kept[0], kept[1], nowMs)} (${duration(kept[1] - kept[0])})`
      : 'Accept trimmed keeps nothing: all of it is already recorded';
  }
  return { title, span, overlap: overlapText(conflict, other, nowMs), keeps };
}

function overlapText(conflict: TimerConflict, other: TimeEntry | null, nowMs: number): string {
  const otherStart = time(other?.started_at);
  const name = other ? projectOf(other) : null;
  const what = name ? `"${name}"` : 'an entry';
  if (other && otherStart !== null) {
    const otherEnd = time(other.ended_at);
    return otherEnd === null
      ? `Overlaps ${what} running since ${localTime(otherStart, nowMs)}`
      : `Overlaps ${what} recorded ${range(otherStart, otherEnd, nowMs)}`;
  }
  switch (conflict.conflict_type) {
    case 'overlaps_running_timer':
      return 'Overlaps a timer that is running on the server';
    case 'overlaps_existing_entry':
      return 'Overlaps time already recorded on the server';
    default: {
      const words = (conflict.conflict_type || 'conflict').replace(/[_-]+/g, ' ').trim();
      return `${words.charAt(0).toUpperCase()}${words.slice(1)}`;
    }
  }
}

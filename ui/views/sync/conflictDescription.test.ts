import { describe, expect, it } from 'vitest';
import type { QueuedTimeEntry } from '../../entries/queueStore';
import type { TimeEntry, TimerConflict } from '../../entries/timeEntriesApi';
import { describeConflict } from './conflictDescription';

// Local times on one day, so the expectations read the same in every time zone.
const at = (h: number, m: number, day = 13) => new Date(2026, 11, day, h, m).toISOString();
const NOW = Date.parse(at(18, 0));

const conflict = (over: Partial<TimerConflict> = {}): TimerConflict => ({
  id: 1,
  client_uid: 'u-1',
  conflict_type: 'overlaps_existing_entry',
  client_started_at: at(16, 0),
  ...over,
});
const other = (start: string, end: string | null, name = 'Fleet Dashboard') =>
  ({ id: 9, started_at: start, ended_at: end, project: { name }, task: { title: 'Review' } }) as unknown as TimeEntry;
const local = (over: Partial<QueuedTimeEntry> = {}) =>
  ({ client_uid: 'u-1', project_name: 'Driver App', task_name: null, started_at: at(16, 0), stopped_at: at(17, 0), ...over }) as QueuedTimeEntry;

describe('describeConflict', () => {
  it.each([
    {
      what: 'an entry over the start: keeps the later part',
      facts: { conflict: conflict({ client_ended_at: at(17, 0) }), local: local(), other: other(at(15, 0), at(16, 20)) },
      text: ['Driver App', '16:00 – 17:00 (1h 00m)', 'Overlaps "Fleet Dashboard / Review" recorded 15:00 – 16:20', 'Accept trimmed keeps 16:20 – 17:00 (40m)'],
    },
    {
      what: 'a timer running since the middle: keeps the part before it',
      facts: {
        conflict: conflict({ conflict_type: 'overlaps_running_timer', client_ended_at: at(17, 0) }),
        local: local(),
        other: other(at(16, 40), null),
      },
      text: ['Driver App', '16:00 – 17:00 (1h 00m)', 'Overlaps "Fleet Dashboard / Review" running since 16:40', 'Accept trimmed keeps 16:00 – 16:40 (40m)'],
    },
    {
      what: 'an entry over all of it: keeps nothing',
      facts: { conflict: conflict({ client_ended_at: at(17, 0) }), local: local(), other: other(at(15, 0), at(17, 30)) },
      text: ['Driver App', '16:00 – 17:00 (1h 00m)', 'Overlaps "Fleet Dashboard / Review" recorded 15:00 – 17:30', 'Accept trimmed keeps nothing: all of it is already recorded'],
    },
    {
      what: 'an offline timer still running, from yesterday, overlapped entry unknown',
      facts: {
        conflict: conflict({ client_started_at: at(23, 30, 12), conflict_type: 'overlaps_running_timer' }),
        local: local({ started_at: at(23, 30, 12), stopped_at: null, task_name: 'Maps' }),
        other: null,
      },
      text: ['Driver App / Maps', 'Sat 12 Dec 23:30 – still running (18h 30m so far)', 'Overlaps a timer that is running on the server', 'Accept trimmed keeps only the time no other entry covers'],
    },
    {
      what: 'an unknown type from the server, no local entry',
      facts: { conflict: conflict({ conflict_type: 'outside_working_hours', client_ended_at: at(16, 0, 13).replace(/:00\.000Z$/, ':45.000Z') }), local: null, other: null },
      text: ['Offline timer', '16:00:00 – 16:00:45 (45s)', 'Outside working hours', 'Accept trimmed keeps only the time no other entry covers'],
    },
  ])('$what', ({ facts, text }) => {
    const t = describeConflict({ ...facts, nowMs: NOW });
    expect([t.title, t.span, t.overlap, t.keeps]).toEqual(text);
    expect(Object.values(t).join(' ')).not.toMatch(/\d{4}-\d{2}-\d{2}T|_/);
  });
});

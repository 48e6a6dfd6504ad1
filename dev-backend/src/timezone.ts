/** Offset of `tz` from UTC at instant `ms`, in milliseconds (positive east of Greenwich). */
function offsetMs(tz: string, ms: number): number {
  const parts = new Intl.DateTimeFormat("en-US", {
    timeZone: tz, hourCycle: "h23", year: "numeric", month: "2-digit", day: "2-digit",
    hour: "2-digit", minute: "2-digit", second: "2-digit",
  }).formatToParts(new Date(ms));
  const get = (t: string) => Number(parts.find((p) => p.type === t)!.value);
  const asUtc = Date.UTC(get("year"), get("month") - 1, get("day"), get("hour"), get("minute"), get("second"));
  return asUtc - Math.floor(ms / 1000) * 1000;
}

function localMidnightUtc(tz: string, y: number, m: number, d: number): number {
  const guess = Date.UTC(y, m, d);
  // Two passes settle days on which the offset changes (daylight saving).
  let t = guess - offsetMs(tz, guess);
  t = guess - offsetMs(tz, t);
  return t;
}

/** The calendar day containing `now` in `tz`: its date text and its [start, end) as UTC ISO texts. */
export function zonedDayBounds(tz: string, now: Date): { date: string; start: string; end: string } {
  const local = new Date(now.getTime() + offsetMs(tz, now.getTime()));
  const y = local.getUTCFullYear();
  const m = local.getUTCMonth();
  const d = local.getUTCDate();
  const start = localMidnightUtc(tz, y, m, d);
  const next = new Date(Date.UTC(y, m, d + 1));
  const end = localMidnightUtc(tz, next.getUTCFullYear(), next.getUTCMonth(), next.getUTCDate());
  const date = `${y}-${String(m + 1).padStart(2, "0")}-${String(d).padStart(2, "0")}`;
  return { date, start: new Date(start).toISOString(), end: new Date(end).toISOString() };
}

import type { FastifyInstance, FastifyRequest } from "fastify";
import type { DB } from "./db.js";
import { nowIso } from "./db.js";
import {
  ApiError, type AppContext, badRequest, type Body, boolField, bodyObject, deviceIdHeader, intField, isValidTimeZone,
  orgScope, pathId, requireUser, strField, timeField, timezoneField, type UserRow,
} from "./http.js";
import { accessibleProject, type ProjectRow } from "./catalogue.js";
import { zonedDayBounds } from "./timezone.js";

export interface EntryRow {
  id: number;
  user_id: number;
  organization_id: number;
  project_id: number;
  task_id: number | null;
  notes: string | null;
  started_at: string;
  ended_at: string | null;
  source: string;
  source_timezone: string | null;
  client_uid: string | null;
  device_id: string | null;
  is_billable: number;
  is_locked: number;
  mouse_count: number;
  keyboard_count: number;
  stop_reason: string | null;
  created_at: string;
  updated_at: string;
}

export const ENTRY_NOT_FOUND = "Time entry not found.";

export function formatHm(seconds: number): string {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  return `${h}h ${m}m`;
}

export function serializeEntry(db: DB, e: EntryRow, callerDevice: string | null = null) {
  const project = db.prepare("SELECT id, name FROM projects WHERE id = ?").get(e.project_id) as { id: number; name: string };
  const task = e.task_id
    ? (db.prepare("SELECT id, title FROM tasks WHERE id = ?").get(e.task_id) as { id: number; title: string } | undefined)
    : undefined;
  const running = e.ended_at === null;
  const seconds = running ? null : Math.max(0, Math.round((Date.parse(e.ended_at!) - Date.parse(e.started_at)) / 1000));
  return {
    id: e.id,
    user_id: e.user_id,
    organization_id: e.organization_id,
    project_id: e.project_id,
    project: project ?? null,
    task_id: e.task_id,
    task: task ?? null,
    notes: e.notes,
    started_at: e.started_at,
    ended_at: e.ended_at,
    is_running: running,
    duration_seconds: seconds,
    duration_hours: seconds === null ? null : Math.round((seconds / 3600) * 100) / 100,
    formatted_duration: seconds === null ? null : formatHm(seconds),
    is_locked: e.is_locked === 1,
    is_billable: e.is_billable === 1,
    source: e.source,
    source_timezone: e.source_timezone,
    client_uid: e.client_uid,
    device_id: e.device_id,
    running_on_this_device: running && callerDevice !== null && e.device_id === callerDevice,
    mouse_count: e.mouse_count,
    keyboard_count: e.keyboard_count,
    stop_reason: e.stop_reason,
    created_at: e.created_at,
    updated_at: e.updated_at,
  };
}

export function runningEntry(db: DB, userId: number): EntryRow | undefined {
  return db.prepare("SELECT * FROM time_entries WHERE user_id = ? AND ended_at IS NULL").get(userId) as EntryRow | undefined;
}

export function ownEntry(db: DB, userId: number, id: number): EntryRow {
  const e = db.prepare("SELECT * FROM time_entries WHERE id = ? AND user_id = ?").get(id, userId) as EntryRow | undefined;
  if (!e) throw new ApiError(404, ENTRY_NOT_FOUND, "time_entry_not_found");
  return e;
}

export const FOREVER = "9999-12-31T23:59:59.999Z";

/** The user's entries whose span meets [start, end); a running entry and an open end both last forever. */
export function overlapping(db: DB, userId: number, start: string, end: string | null): EntryRow[] {
  return db
    .prepare(
      `SELECT * FROM time_entries WHERE user_id = ? AND started_at < ? AND COALESCE(ended_at, ?) > ?
       ORDER BY started_at`,
    )
    .all(userId, end ?? FOREVER, FOREVER, start) as EntryRow[];
}

/** Validates the project (and task) of a new entry against the user's access and the active organisation. */
export function resolveProjectAndTask(
  db: DB, user: UserRow, org: number | null, projectId: number, taskId: number | null,
): ProjectRow {
  const project = accessibleProject(db, user, projectId);
  if (!project) throw badRequest("The selected project does not exist.", "project_not_found");
  if (org !== null && project.organization_id !== org) {
    throw badRequest("The selected project does not exist in your organization.", "project_not_in_organization");
  }
  if (taskId !== null) {
    const t = db.prepare("SELECT 1 FROM tasks WHERE id = ? AND project_id = ?").get(taskId, projectId);
    if (!t) throw badRequest("The selected task does not exist in this project.", "task_not_found");
  }
  return project;
}

export interface NewEntry {
  user_id: number;
  organization_id: number;
  project_id: number;
  task_id: number | null;
  notes: string | null;
  started_at: string;
  ended_at: string | null;
  source_timezone: string | null;
  client_uid: string | null;
  device_id: string | null;
  is_billable: boolean;
  mouse_count?: number;
  keyboard_count?: number;
  stop_reason?: string | null;
  source?: string;
}

export function insertEntry(db: DB, e: NewEntry): EntryRow {
  const now = nowIso();
  const info = db
    .prepare(
      `INSERT INTO time_entries (user_id, organization_id, project_id, task_id, notes, started_at, ended_at, source,
         source_timezone, client_uid, device_id, is_billable, mouse_count, keyboard_count, stop_reason, created_at, updated_at)
       VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
    )
    .run(
      e.user_id, e.organization_id, e.project_id, e.task_id, e.notes, e.started_at, e.ended_at, e.source ?? "desktop",
      e.source_timezone, e.client_uid, e.device_id, e.is_billable ? 1 : 0, e.mouse_count ?? 0, e.keyboard_count ?? 0,
      e.stop_reason ?? null, now, now,
    );
  return db.prepare("SELECT * FROM time_entries WHERE id = ?").get(info.lastInsertRowid) as EntryRow;
}

/** A client clock a little ahead of ours must not produce an entry in the future. */
function clampToNow(iso: string): string {
  const now = nowIso();
  return iso > now ? now : iso;
}

export function stopEntry(db: DB, e: EntryRow, fields: { ended_at?: string | null; reason?: string | null; notes?: string | null; mouse_count?: number | null; keyboard_count?: number | null }): EntryRow {
  const endedAt = clampToNow(fields.ended_at ?? nowIso());
  if (endedAt < e.started_at) throw badRequest("The ended_at field must not be before the entry's started_at.");
  db.prepare(
    `UPDATE time_entries SET ended_at = ?, stop_reason = ?, notes = COALESCE(?, notes),
       mouse_count = COALESCE(?, mouse_count), keyboard_count = COALESCE(?, keyboard_count), updated_at = ?
     WHERE id = ?`,
  ).run(endedAt, fields.reason ?? null, fields.notes ?? null, fields.mouse_count ?? null, fields.keyboard_count ?? null, nowIso(), e.id);
  return db.prepare("SELECT * FROM time_entries WHERE id = ?").get(e.id) as EntryRow;
}

function stopFields(b: Body) {
  return {
    ended_at: timeField(b, "ended_at"),
    reason: strField(b, "reason", { max: 64 }),
    notes: strField(b, "notes", { max: 5000 }),
    mouse_count: intField(b, "mouse_count"),
    keyboard_count: intField(b, "keyboard_count"),
    source_timezone: timezoneField(b, "source_timezone"),
  };
}

export function startEntry(db: DB, user: UserRow, org: number | null, b: Body, headerDevice: string | null): EntryRow {
  const projectId = intField(b, "project_id", { required: true, min: 1 })!;
  const taskId = intField(b, "task_id", { min: 1 });
  const notes = strField(b, "notes", { max: 5000 });
  const tz = timezoneField(b, "source_timezone");
  const startedAt = clampToNow(timeField(b, "started_at") ?? nowIso());
  const deviceId = strField(b, "device_id", { max: 255 }) ?? headerDevice;
  const isBillable = boolField(b, "is_billable") ?? false;
  return db.transaction(() => {
    const project = resolveProjectAndTask(db, user, org, projectId, taskId);
    const running = runningEntry(db, user.id);
    if (running) {
      throw new ApiError(409, "A timer is already running for this user. Stop it before starting a new one.", "timer_already_running", {
        running_entry_id: running.id,
        running_device_id: running.device_id,
      });
    }
    return insertEntry(db, {
      user_id: user.id, organization_id: project.organization_id, project_id: projectId, task_id: taskId,
      notes: notes && notes !== "" ? notes : null, started_at: startedAt, ended_at: null, source_timezone: tz,
      client_uid: null, device_id: deviceId, is_billable: isBillable,
    });
  })();
}

function todaySummary(db: DB, user: UserRow, tzParam: string | undefined) {
  const tz = tzParam || user.timezone || "UTC";
  const { date, start, end } = zonedDayBounds(tz, new Date());
  const entries = db
    .prepare(
      `SELECT * FROM time_entries WHERE user_id = ? AND started_at < ? AND COALESCE(ended_at, ?) > ? ORDER BY started_at`,
    )
    .all(user.id, end, nowIso(), start) as EntryRow[];
  const nowMs = Date.now();
  let total = 0;
  let mouse = 0;
  let keyboard = 0;
  const perProject = new Map<number, { project_id: number; project_name: string; duration_seconds: number }>();
  for (const e of entries) {
    const s = Math.max(Date.parse(e.started_at), Date.parse(start));
    const f = Math.min(e.ended_at ? Date.parse(e.ended_at) : nowMs, Date.parse(end));
    const secs = Math.max(0, Math.floor((f - s) / 1000));
    total += secs;
    mouse += e.mouse_count;
    keyboard += e.keyboard_count;
    const p = perProject.get(e.project_id) ?? {
      project_id: e.project_id,
      project_name: (db.prepare("SELECT name FROM projects WHERE id = ?").get(e.project_id) as { name: string }).name,
      duration_seconds: 0,
    };
    p.duration_seconds += secs;
    perProject.set(e.project_id, p);
  }
  const ids = entries.map((e) => e.id);
  const countIn = (table: string) =>
    ids.length === 0
      ? 0
      : (db.prepare(`SELECT COUNT(*) AS n FROM ${table} WHERE time_entry_id IN (${ids.map(() => "?").join(",")})`).get(...ids) as { n: number }).n;
  // Input events per active minute, scaled so that 60 a minute counts as fully active.
  const minutes = total / 60;
  const activity = minutes > 0 ? Math.min(100, Math.round(((mouse + keyboard) / minutes / 60) * 100)) : 0;
  return {
    date,
    timezone: tz,
    total_seconds: total,
    formatted_total_time: formatHm(total),
    entries_count: entries.length,
    completed_entries_count: entries.filter((e) => e.ended_at !== null).length,
    is_currently_running: entries.some((e) => e.ended_at === null),
    screenshots_count: countIn("screenshots"),
    cam_captures_count: countIn("cam_captures"),
    mouse_count: mouse,
    keyboard_count: keyboard,
    activity_score: activity,
    projects: [...perProject.values()].map((p) => ({ ...p, formatted_time: formatHm(p.duration_seconds) })),
  };
}

export function registerTimeEntries(app: FastifyInstance, ctx: AppContext): void {
  const { db } = ctx;
  const who = (req: FastifyRequest) => {
    const user = requireUser(ctx, req);
    return { user, org: orgScope(ctx, req, user), device: deviceIdHeader(req) };
  };

  app.post("/time-entries", async (req, reply) => {
    const { user, org, device } = who(req);
    const entry = startEntry(db, user, org, bodyObject(req), device);
    reply.code(201);
    return { data: serializeEntry(db, entry, device), message: "Timer started." };
  });

  app.get("/time-entries/running", async (req) => {
    const { user, device } = who(req);
    const e = runningEntry(db, user.id);
    return { data: e ? serializeEntry(db, e, device) : null };
  });

  app.post("/time-entries/force-stop", async (req) => {
    const { user, device } = who(req);
    const f = stopFields(bodyObject(req, false));
    const stopped = db.transaction(() => {
      const e = runningEntry(db, user.id);
      return e ? stopEntry(db, e, { ...f, reason: f.reason ?? "force_stop" }) : null;
    })();
    return {
      data: stopped ? serializeEntry(db, stopped, device) : null,
      stopped: stopped !== null,
      message: stopped ? "Running timer stopped." : "No timer was running.",
    };
  });

  app.get("/time-entries/:id", async (req) => {
    const { user, device } = who(req);
    return { data: serializeEntry(db, ownEntry(db, user.id, pathId(req.params)), device) };
  });

  app.patch("/time-entries/:id", async (req) => {
    const { user, device } = who(req);
    const b = bodyObject(req);
    const id = pathId(req.params);
    if (!("notes" in b)) throw badRequest("Nothing to update: send notes.");
    const notes = strField(b, "notes", { max: 5000 });
    const updated = db.transaction(() => {
      const e = ownEntry(db, user.id, id);
      if (e.is_locked) throw new ApiError(403, "This time entry is locked and can no longer be edited.", "time_entry_locked");
      db.prepare("UPDATE time_entries SET notes = ?, updated_at = ? WHERE id = ?").run(notes, nowIso(), id);
      return ownEntry(db, user.id, id);
    })();
    return { data: serializeEntry(db, updated, device) };
  });

  app.post("/time-entries/:id/stop", async (req) => {
    const { user, device } = who(req);
    const id = pathId(req.params);
    const f = stopFields(bodyObject(req, false));
    const stopped = db.transaction(() => {
      const e = ownEntry(db, user.id, id);
      if (e.ended_at !== null) throw new ApiError(422, "Time entry is not running (already stopped).", "not_running");
      return stopEntry(db, e, f);
    })();
    return { data: serializeEntry(db, stopped, device), message: "Timer stopped." };
  });

  app.get("/reports/today-summary", async (req) => {
    const { user } = who(req);
    const q = req.query as Record<string, string | undefined>;
    if (q.timezone && !isValidTimeZone(q.timezone)) throw badRequest("The timezone parameter must be a valid IANA time zone.");
    return { data: todaySummary(db, user, q.timezone) };
  });
}

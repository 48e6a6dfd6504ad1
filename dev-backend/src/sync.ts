import type { FastifyInstance } from "fastify";
import type { DB } from "./db.js";
import { nowIso } from "./db.js";
import {
  ApiError, type AppContext, badRequest, type Body, boolField, bodyObject, deviceIdHeader, intField, notFound,
  orgScope, pathId, requireUser, strField, stringArrayField, timeField, timezoneField, type UserRow,
} from "./http.js";
import {
  type EntryRow, FOREVER, insertEntry, overlapping, resolveProjectAndTask, runningEntry, serializeEntry,
} from "./timeEntries.js";

interface ConflictRow {
  id: number;
  user_id: number;
  organization_id: number;
  client_uid: string;
  conflict_type: string;
  client_started_at: string;
  client_ended_at: string | null;
  payload_json: string;
  conflicting_time_entry_id: number | null;
  status: "pending" | "resolved" | "discarded";
  resolution: string | null;
  time_entry_id: number | null;
  created_at: string;
  resolved_at: string | null;
}

/** What an offline entry carries, read and checked once for promotion, batch items and conflict payloads. */
interface OfflineEntry {
  client_uid: string;
  project_id: number;
  task_id: number | null;
  started_at: string;
  ended_at: string | null;
  notes: string | null;
  source_timezone: string | null;
  is_billable: boolean;
  device_id: string | null;
  mouse_count: number;
  keyboard_count: number;
  source: string;
}

function readOffline(b: Body, opts: { requireEnd: boolean; fallbackDevice: string | null }): OfflineEntry {
  const clientUid = strField(b, "client_uid", { required: true, max: 255 })!;
  const projectId = intField(b, "project_id", { required: true, min: 1 })!;
  const now = nowIso();
  // A device clock a little ahead of ours must not make an entry start or end in the future.
  const clamp = (t: string | null) => (t !== null && t > now ? now : t);
  const startedAt = clamp(timeField(b, "started_at") ?? now)!;
  const endedAt = clamp(timeField(b, "ended_at", { required: opts.requireEnd }));
  if (endedAt !== null && endedAt < startedAt) throw badRequest("The ended_at field must not be before started_at.");
  return {
    client_uid: clientUid,
    project_id: projectId,
    task_id: intField(b, "task_id", { min: 1 }),
    started_at: startedAt,
    ended_at: endedAt,
    notes: strField(b, "notes", { max: 5000 }),
    source_timezone: timezoneField(b, "source_timezone"),
    is_billable: boolField(b, "is_billable") ?? false,
    device_id: strField(b, "device_id", { max: 255 }) ?? opts.fallbackDevice,
    mouse_count: intField(b, "mouse_count") ?? 0,
    keyboard_count: intField(b, "keyboard_count") ?? 0,
    source: strField(b, "source", { max: 32 }) ?? "desktop",
  };
}

function entryByUid(db: DB, userId: number, uid: string): EntryRow | undefined {
  return db.prepare("SELECT * FROM time_entries WHERE user_id = ? AND client_uid = ?").get(userId, uid) as EntryRow | undefined;
}

function conflictByUid(db: DB, userId: number, uid: string): ConflictRow | undefined {
  return db.prepare("SELECT * FROM timer_conflicts WHERE user_id = ? AND client_uid = ?").get(userId, uid) as ConflictRow | undefined;
}

function conflictError(c: ConflictRow): ApiError {
  return new ApiError(409, "The offline timer overlaps time already recorded on the server.", "timer_conflict", {
    conflict_id: c.id,
  });
}

type Outcome =
  | { kind: "created"; entry: EntryRow }
  | { kind: "existing"; entry: EntryRow }
  | { kind: "conflict"; conflict: ConflictRow };

/**
 * Stores one offline entry exactly once per client_uid. Overlap with time the server already holds
 * becomes a recorded conflict instead of an entry. Must run inside a transaction.
 */
function storeOffline(db: DB, user: UserRow, org: number | null, o: OfflineEntry): Outcome {
  const existing = entryByUid(db, user.id, o.client_uid);
  if (existing) return { kind: "existing", entry: existing };
  const prior = conflictByUid(db, user.id, o.client_uid);
  if (prior) {
    if (prior.status === "resolved" && prior.time_entry_id) {
      const e = db.prepare("SELECT * FROM time_entries WHERE id = ?").get(prior.time_entry_id) as EntryRow | undefined;
      if (e) return { kind: "existing", entry: e };
    }
    return { kind: "conflict", conflict: prior };
  }
  const project = resolveProjectAndTask(db, user, org, o.project_id, o.task_id);
  const clash = overlapping(db, user.id, o.started_at, o.ended_at);
  if (clash.length > 0) {
    const now = nowIso();
    const info = db
      .prepare(
        `INSERT INTO timer_conflicts (user_id, organization_id, client_uid, conflict_type, client_started_at, client_ended_at,
           payload_json, conflicting_time_entry_id, status, created_at)
         VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'pending', ?)`,
      )
      .run(
        user.id, project.organization_id, o.client_uid, clash.some((e) => e.ended_at === null) ? "overlaps_running_timer" : "overlaps_existing_entry",
        o.started_at, o.ended_at, JSON.stringify(o), clash[0].id, now,
      );
    const c = db.prepare("SELECT * FROM timer_conflicts WHERE id = ?").get(info.lastInsertRowid) as ConflictRow;
    return { kind: "conflict", conflict: c };
  }
  const entry = insertEntry(db, {
    user_id: user.id, organization_id: project.organization_id, project_id: o.project_id, task_id: o.task_id,
    notes: o.notes, started_at: o.started_at, ended_at: o.ended_at, source_timezone: o.source_timezone,
    client_uid: o.client_uid, device_id: o.device_id, is_billable: o.is_billable, mouse_count: o.mouse_count,
    keyboard_count: o.keyboard_count, source: o.source,
  });
  return { kind: "created", entry };
}

function serializeConflict(c: ConflictRow) {
  return {
    id: c.id,
    client_uid: c.client_uid,
    conflict_type: c.conflict_type,
    client_started_at: c.client_started_at,
    client_ended_at: c.client_ended_at,
    organization_id: c.organization_id,
    conflicting_time_entry_id: c.conflicting_time_entry_id,
    status: c.status,
    resolution: c.resolution,
    time_entry_id: c.time_entry_id,
    created_at: c.created_at,
    resolved_at: c.resolved_at,
  };
}

/** The longest part of [start, end) not covered by the user's entries; ties go to the later part. */
function longestFreeSpan(db: DB, userId: number, start: string, end: string): [string, string] | null {
  const busy = overlapping(db, userId, start, end).map((e) => [e.started_at, e.ended_at ?? FOREVER] as const);
  let cursor = start;
  let best: [string, string] | null = null;
  const consider = (a: string, b: string) => {
    if (b <= a) return;
    const len = Date.parse(b) - Date.parse(a);
    if (len >= 1000 && (!best || len >= Date.parse(best[1]) - Date.parse(best[0]))) best = [a, b];
  };
  for (const [s, e] of busy) {
    consider(cursor, s < end ? s : end);
    if (e > cursor) cursor = e;
    if (cursor >= end) break;
  }
  if (cursor < end) consider(cursor, end);
  return best;
}

function resolveConflict(db: DB, user: UserRow, c: ConflictRow, resolution: string): ConflictRow {
  const now = nowIso();
  if (resolution === "discard") {
    db.prepare("UPDATE timer_conflicts SET status = 'discarded', resolution = ?, resolved_at = ? WHERE id = ?").run(resolution, now, c.id);
  } else {
    const o = JSON.parse(c.payload_json) as OfflineEntry;
    // A timer that was still running offline is closed at the moment the user accepts it.
    const span = longestFreeSpan(db, user.id, o.started_at, o.ended_at ?? now);
    if (!span) {
      db.prepare("UPDATE timer_conflicts SET status = 'discarded', resolution = ?, resolved_at = ? WHERE id = ?").run(resolution, now, c.id);
    } else {
      const entry = insertEntry(db, {
        user_id: user.id, organization_id: c.organization_id, project_id: o.project_id, task_id: o.task_id, notes: o.notes,
        started_at: span[0], ended_at: span[1], source_timezone: o.source_timezone, client_uid: o.client_uid,
        device_id: o.device_id, is_billable: o.is_billable, mouse_count: o.mouse_count, keyboard_count: o.keyboard_count,
        stop_reason: "conflict_trimmed", source: o.source,
      });
      db.prepare("UPDATE timer_conflicts SET status = 'resolved', resolution = ?, time_entry_id = ?, resolved_at = ? WHERE id = ?")
        .run(resolution, entry.id, now, c.id);
    }
  }
  return db.prepare("SELECT * FROM timer_conflicts WHERE id = ?").get(c.id) as ConflictRow;
}

/** Items are stored one by one so that one bad item never costs the others. */
function errorOf(err: unknown): { message: string; code?: string } {
  if (err instanceof ApiError) return { message: err.message, code: err.code };
  return { message: "Entry could not be stored." };
}

export function registerSync(app: FastifyInstance, ctx: AppContext): void {
  const { db } = ctx;

  app.post("/time-entries/reconcile-offline", async (req, reply) => {
    const user = requireUser(ctx, req);
    const org = orgScope(ctx, req, user);
    const device = deviceIdHeader(req);
    const o = readOffline(bodyObject(req), { requireEnd: false, fallbackDevice: device });
    const out = db.transaction(() => {
      // An open offline timer may only become the running entry when nothing else runs.
      if (o.ended_at === null) {
        const running = runningEntry(db, user.id);
        if (running && running.client_uid === o.client_uid) return { kind: "existing" as const, entry: running };
      }
      return storeOffline(db, user, org, o);
    })();
    if (out.kind === "conflict") throw conflictError(out.conflict);
    reply.code(out.kind === "created" ? 201 : 200);
    return { data: serializeEntry(db, out.entry, device), status: out.kind };
  });

  app.get("/time-entries/sync-conflicts", async (req) => {
    const user = requireUser(ctx, req);
    orgScope(ctx, req, user);
    const q = req.query as Record<string, string | undefined>;
    const all = q.status === "all";
    const rows = db
      .prepare(`SELECT * FROM timer_conflicts WHERE user_id = ? ${all ? "" : "AND status = 'pending'"} ORDER BY id`)
      .all(user.id) as ConflictRow[];
    return { data: rows.map(serializeConflict) };
  });

  app.post("/time-entries/sync-conflicts/:id/resolve", async (req) => {
    const user = requireUser(ctx, req);
    orgScope(ctx, req, user);
    const id = pathId(req.params);
    const b = bodyObject(req);
    const resolution = strField(b, "resolution", { required: true, max: 32 })!;
    if (resolution !== "accept_trimmed" && resolution !== "discard") {
      throw badRequest('The resolution field must be "accept_trimmed" or "discard".');
    }
    const c = db.transaction(() => {
      const c = db.prepare("SELECT * FROM timer_conflicts WHERE id = ? AND user_id = ?").get(id, user.id) as ConflictRow | undefined;
      if (!c) throw notFound("Timer conflict not found.");
      if (c.status !== "pending") {
        if (c.resolution === resolution) return c;
        throw new ApiError(422, `Timer conflict is already ${c.status}.`, "conflict_already_resolved");
      }
      return resolveConflict(db, user, c, resolution);
    })();
    const entry = c.time_entry_id
      ? (db.prepare("SELECT * FROM time_entries WHERE id = ?").get(c.time_entry_id) as EntryRow)
      : null;
    return { data: { conflict: serializeConflict(c), time_entry: entry ? serializeEntry(db, entry) : null } };
  });

  app.post("/sync/time-entries/batch", async (req) => {
    const user = requireUser(ctx, req);
    const org = orgScope(ctx, req, user);
    const device = deviceIdHeader(req);
    const b = bodyObject(req);
    if (!Array.isArray(b.entries)) throw badRequest("The entries field must be an array.");
    if (b.entries.length > 100) throw badRequest("The entries field may not have more than 100 items.");
    const created: { client_uid: string; id: number }[] = [];
    const existing: { client_uid: string; id: number }[] = [];
    const errors: { client_uid: string | null; index: number; error: string; code?: string; conflict_id?: number }[] = [];
    b.entries.forEach((raw: unknown, index: number) => {
      const uid = raw && typeof raw === "object" && typeof (raw as Body).client_uid === "string" ? ((raw as Body).client_uid as string) : null;
      try {
        if (!raw || typeof raw !== "object" || Array.isArray(raw)) throw badRequest("Each entry must be an object.");
        const o = readOffline(raw as Body, { requireEnd: true, fallbackDevice: device });
        const out = db.transaction(() => storeOffline(db, user, org, o))();
        if (out.kind === "created") created.push({ client_uid: o.client_uid, id: out.entry.id });
        else if (out.kind === "existing") existing.push({ client_uid: o.client_uid, id: out.entry.id });
        else if (out.conflict.status === "discarded") {
          // Named in none of the lists: the client asks the reconcile call, whose "discarded"
          // is the contract's one word for an offline timer the user threw away.
          return;
        } else {
          errors.push({
            client_uid: o.client_uid, index,
            error: "The offline timer overlaps time already recorded on the server.",
            code: "timer_conflict",
            conflict_id: out.conflict.id,
          });
        }
      } catch (err) {
        const e = errorOf(err);
        errors.push({ client_uid: uid, index, error: e.message, ...(e.code ? { code: e.code } : {}) });
      }
    });
    return { data: { created, existing, errors }, message: `${created.length} created, ${existing.length} existing, ${errors.length} failed.` };
  });

  app.post("/sync/time-entries/reconcile", async (req) => {
    const user = requireUser(ctx, req);
    orgScope(ctx, req, user);
    const uids = stringArrayField(bodyObject(req), "client_uids", 500);
    const results = uids.map((uid) => {
      const e = entryByUid(db, user.id, uid);
      if (e) return { client_uid: uid, status: "existing", server_id: e.id };
      const c = conflictByUid(db, user.id, uid);
      if (c?.status === "pending") return { client_uid: uid, status: "conflict", conflict_id: c.id };
      if (c?.status === "discarded") return { client_uid: uid, status: "discarded", conflict_id: c.id };
      return { client_uid: uid, status: "not_found" };
    });
    return { status: "success", results };
  });
}

import type { FastifyInstance, FastifyRequest } from "fastify";
import type { DB } from "./db.js";
import { nowIso } from "./db.js";
import {
  ApiError, type AppContext, badRequest, type Body, bodyObject, intField, notFound, orgScope, pathId, requireUser,
  sha256Hex, strField, stringArrayField, timeField, type UserRow,
} from "./http.js";
import { ownEntry } from "./timeEntries.js";

export const MAX_IMAGE_BYTES = 15 * 1024 * 1024;

export interface Quota {
  organization_id: number;
  plan_key: string;
  user_cap: number | null;
  user_used: number;
  org_cap: number | null;
  org_used: number;
  remaining: number | null;
  period_start: string;
}

function monthStart(): string {
  const d = new Date();
  return new Date(Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), 1)).toISOString();
}

/** Screenshot allowance of one user in one organisation for the current calendar month (UTC). */
export function quotaFor(db: DB, userId: number, orgId: number): Quota {
  const org = db.prepare("SELECT plan_key, screenshots_cap FROM organizations WHERE id = ?").get(orgId) as
    | { plan_key: string; screenshots_cap: number | null }
    | undefined;
  const m = db.prepare("SELECT screenshots_cap FROM memberships WHERE user_id = ? AND organization_id = ?").get(userId, orgId) as
    | { screenshots_cap: number | null }
    | undefined;
  const since = monthStart();
  const count = (where: string, ...args: unknown[]) =>
    (db.prepare(`SELECT (SELECT COUNT(*) FROM screenshots WHERE ${where}) + (SELECT COUNT(*) FROM cam_captures WHERE ${where}) AS n`)
      .get(...args, ...args) as { n: number }).n;
  const userUsed = count("user_id = ? AND organization_id = ? AND created_at >= ?", userId, orgId, since);
  const orgUsed = count("organization_id = ? AND created_at >= ?", orgId, since);
  const unlimited = (org?.plan_key ?? "").toLowerCase() === "enterprise";
  const userCap = unlimited ? null : (m?.screenshots_cap ?? null);
  const orgCap = unlimited ? null : (org?.screenshots_cap ?? null);
  const left = [userCap === null ? null : userCap - userUsed, orgCap === null ? null : orgCap - orgUsed].filter(
    (x): x is number => x !== null,
  );
  return {
    organization_id: orgId,
    plan_key: org?.plan_key ?? "unknown",
    user_cap: userCap,
    user_used: userUsed,
    org_cap: orgCap,
    org_used: orgUsed,
    remaining: left.length ? Math.max(0, Math.min(...left)) : null,
    period_start: since,
  };
}

function checkScreenshotQuota(db: DB, userId: number, orgId: number): void {
  const q = quotaFor(db, userId, orgId);
  if (q.user_cap !== null && q.user_used >= q.user_cap) {
    throw new ApiError(402, "You've used all your screenshots for this period. Please contact your admin.", "screenshot_quota_user");
  }
  if (q.org_cap !== null && q.org_used >= q.org_cap) {
    throw new ApiError(402, "Your organization has used all its screenshots for this period.", "screenshot_quota_org");
  }
}

interface MultipartForm {
  fields: Record<string, string>;
  file: { buffer: Buffer; filename: string; mimetype: string } | null;
}

/** Reads a whole multipart form; the one file part is kept in memory (uploads are small images). */
async function readForm(req: FastifyRequest, fileField: string): Promise<MultipartForm> {
  if (!req.isMultipart()) throw badRequest("The request must be multipart/form-data.");
  const fields: Record<string, string> = {};
  let file: MultipartForm["file"] = null;
  try {
    for await (const part of req.parts({ limits: { fileSize: MAX_IMAGE_BYTES, files: 2, fields: 30 } })) {
      if (part.type === "file") {
        const buffer = await part.toBuffer();
        if (part.fieldname === fileField) file = { buffer, filename: part.filename, mimetype: part.mimetype };
      } else {
        fields[part.fieldname] = String(part.value);
      }
    }
  } catch (err) {
    const code = (err as { code?: string }).code ?? "";
    if (code === "FST_REQ_FILE_TOO_LARGE") throw new ApiError(413, "The image is too large.", "payload_too_large");
    throw badRequest("The multipart body could not be read.");
  }
  (req as FastifyRequest & { logBody?: unknown }).logBody = {
    ...fields,
    ...(file ? { [fileField]: { filename: file.filename, mimetype: file.mimetype, size: file.buffer.length } } : {}),
  };
  return { fields, file };
}

interface ShotRow {
  id: number; user_id: number; organization_id: number; time_entry_id: number; client_uid: string; type: string;
  source: string | null; is_final: number; captured_at: string; mime_type: string; file_name: string | null;
  size_bytes: number; sha256: string; created_at: string;
}

function serializeShot(s: ShotRow) {
  return {
    id: s.id, client_uid: s.client_uid, time_entry_id: s.time_entry_id, organization_id: s.organization_id, type: s.type,
    source: s.source, is_final: s.is_final === 1, captured_at: s.captured_at, mime_type: s.mime_type, file_name: s.file_name,
    size_bytes: s.size_bytes, sha256: s.sha256, created_at: s.created_at,
  };
}

interface CamRow {
  id: number; user_id: number; organization_id: number; time_entry_id: number; client_uid: string; captured_at: string;
  mime_type: string; width: number | null; height: number | null; size_bytes: number; sha256: string; created_at: string;
}

function serializeCam(c: CamRow) {
  return {
    id: c.id, client_uid: c.client_uid, time_entry_id: c.time_entry_id, organization_id: c.organization_id,
    captured_at: c.captured_at, mime_type: c.mime_type, width: c.width, height: c.height, size_bytes: c.size_bytes,
    sha256: c.sha256, created_at: c.created_at,
  };
}

const SHOT_COLS = "id, user_id, organization_id, time_entry_id, client_uid, type, source, is_final, captured_at, mime_type, file_name, size_bytes, sha256, created_at";
const CAM_COLS = "id, user_id, organization_id, time_entry_id, client_uid, captured_at, mime_type, width, height, size_bytes, sha256, created_at";

function camByUid(db: DB, userId: number, uid: string): CamRow | undefined {
  return db.prepare(`SELECT ${CAM_COLS} FROM cam_captures WHERE user_id = ? AND client_uid = ?`).get(userId, uid) as CamRow | undefined;
}

interface CamInput { client_uid: string; time_entry_id: number; captured_at: string; mime_type: string; width: number | null; height: number | null; image: Buffer }

/** Stores one webcam photo once per client_uid; inside a transaction. */
function storeCam(db: DB, user: UserRow, c: CamInput): { row: CamRow; existing: boolean } {
  const prior = camByUid(db, user.id, c.client_uid);
  if (prior) return { row: prior, existing: true };
  const entry = ownEntry(db, user.id, c.time_entry_id);
  const info = db
    .prepare(
      `INSERT INTO cam_captures (user_id, organization_id, time_entry_id, client_uid, captured_at, mime_type, width, height,
         size_bytes, sha256, image, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
    )
    .run(user.id, entry.organization_id, entry.id, c.client_uid, c.captured_at, c.mime_type, c.width, c.height,
      c.image.length, sha256Hex(c.image), c.image, nowIso());
  return { row: db.prepare(`SELECT ${CAM_COLS} FROM cam_captures WHERE id = ?`).get(info.lastInsertRowid) as CamRow, existing: false };
}

function decodeBase64Image(v: string): Buffer {
  const text = v.replace(/^data:[^;,]+;base64,/, "");
  if (!/^[A-Za-z0-9+/=\s_-]*$/.test(text)) throw badRequest("The image_data field must be base64.");
  const buf = Buffer.from(text, "base64");
  if (buf.length === 0) throw badRequest("The image_data field is required.");
  if (buf.length > MAX_IMAGE_BYTES) throw badRequest("The image is too large.");
  return buf;
}

function requireImage(file: MultipartForm["file"]): NonNullable<MultipartForm["file"]> {
  if (!file || file.buffer.length === 0) throw badRequest("The image field is required.");
  if (!file.mimetype.startsWith("image/")) throw badRequest("The image field must be an image.");
  return file;
}

export function registerMedia(app: FastifyInstance, ctx: AppContext): void {
  const { db } = ctx;

  app.post("/time-entries/:id/screenshots", async (req, reply) => {
    const user = requireUser(ctx, req);
    orgScope(ctx, req, user);
    const entryId = pathId(req.params);
    const { fields, file } = await readForm(req, "image");
    const clientUid = strField(fields, "client_uid", { required: true, max: 255 })!;
    const out = db.transaction(() => {
      const prior = db.prepare(`SELECT ${SHOT_COLS} FROM screenshots WHERE user_id = ? AND client_uid = ?`).get(user.id, clientUid) as
        | ShotRow
        | undefined;
      if (prior) return { row: prior, existing: true };
      const entry = ownEntry(db, user.id, entryId);
      const image = requireImage(file);
      const capturedAt = timeField(fields, "captured_at", { required: true })!;
      const isFinal = fields.is_final === undefined ? true : fields.is_final === "1" || fields.is_final === "true";
      checkScreenshotQuota(db, user.id, entry.organization_id);
      const info = db
        .prepare(
          `INSERT INTO screenshots (user_id, organization_id, time_entry_id, client_uid, type, source, is_final, captured_at,
             mime_type, file_name, size_bytes, sha256, image, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
        )
        .run(user.id, entry.organization_id, entry.id, clientUid, fields.type || "screen", fields.source || null, isFinal ? 1 : 0,
          capturedAt, image.mimetype, image.filename, image.buffer.length, sha256Hex(image.buffer), image.buffer, nowIso());
      return { row: db.prepare(`SELECT ${SHOT_COLS} FROM screenshots WHERE id = ?`).get(info.lastInsertRowid) as ShotRow, existing: false };
    })();
    reply.code(out.existing ? 200 : 201);
    return {
      data: serializeShot(out.row),
      duplicate: out.existing,
      message: out.existing ? "Screenshot already uploaded." : "Screenshot uploaded.",
      quota: quotaFor(db, user.id, out.row.organization_id),
    };
  });

  app.get("/screenshots/:id/image", async (req, reply) => {
    const user = requireUser(ctx, req);
    const row = db.prepare("SELECT mime_type, image FROM screenshots WHERE id = ? AND user_id = ?").get(pathId(req.params), user.id) as
      | { mime_type: string; image: Buffer }
      | undefined;
    if (!row) throw notFound("Screenshot not found.");
    reply.type(row.mime_type);
    return row.image;
  });

  app.post("/screenshots/reconcile", async (req) => {
    const user = requireUser(ctx, req);
    orgScope(ctx, req, user);
    const uids = stringArrayField(bodyObject(req), "client_uids", 500);
    const results = uids.map((uid) => {
      const s = db.prepare("SELECT id, time_entry_id FROM screenshots WHERE user_id = ? AND client_uid = ?").get(user.id, uid) as
        | { id: number; time_entry_id: number }
        | undefined;
      return s
        ? { client_uid: uid, status: "existing", id: s.id, server_id: s.id, time_entry_id: s.time_entry_id }
        : { client_uid: uid, status: "not_found" };
    });
    return { status: "success", results };
  });

  app.get("/me/screenshot-quota", async (req) => {
    const user = requireUser(ctx, req);
    const headerOrg = orgScope(ctx, req, user);
    const q = req.query as Record<string, string | undefined>;
    let org = headerOrg ?? user.organization_id;
    if (q.organization_id !== undefined) {
      if (!/^\d+$/.test(q.organization_id)) throw badRequest("The organization_id parameter must be a positive integer.");
      org = Number(q.organization_id);
      if (!db.prepare("SELECT 1 FROM memberships WHERE user_id = ? AND organization_id = ?").get(user.id, org)) {
        throw new ApiError(403, "You do not have access to this organization.", "organization_forbidden");
      }
    }
    return { data: quotaFor(db, user.id, org) };
  });

  app.post("/cam-captures/upload", async (req, reply) => {
    const user = requireUser(ctx, req);
    orgScope(ctx, req, user);
    const { fields, file } = await readForm(req, "image");
    const clientUid = strField(fields, "client_uid", { required: true, max: 255 })!;
    const entryId = intField(fields, "time_entry_id", { required: true, min: 1 })!;
    const capturedAt = timeField(fields, "captured_at", { required: true })!;
    const out = db.transaction(() => {
      const prior = camByUid(db, user.id, clientUid);
      if (prior) return { row: prior, existing: true };
      const image = requireImage(file);
      return storeCam(db, user, {
        client_uid: clientUid, time_entry_id: entryId, captured_at: capturedAt, mime_type: image.mimetype,
        width: intField(fields, "width"), height: intField(fields, "height"), image: image.buffer,
      });
    })();
    reply.code(out.existing ? 200 : 201);
    return { data: serializeCam(out.row), duplicate: out.existing, message: out.existing ? "Capture already uploaded." : "Capture uploaded." };
  });

  app.post("/cam-captures/batch-sync", async (req) => {
    const user = requireUser(ctx, req);
    orgScope(ctx, req, user);
    const b = bodyObject(req);
    if (!Array.isArray(b.captures)) throw badRequest("The captures field must be an array.");
    if (b.captures.length > 50) throw badRequest("The captures field may not have more than 50 items.");
    const results = (b.captures as unknown[]).map((raw) => {
      const uid = raw && typeof raw === "object" && typeof (raw as Body).client_uid === "string" ? ((raw as Body).client_uid as string) : null;
      try {
        if (!raw || typeof raw !== "object" || Array.isArray(raw)) throw badRequest("Each capture must be an object.");
        const c = raw as Body;
        const clientUid = strField(c, "client_uid", { required: true, max: 255 })!;
        const prior = camByUid(db, user.id, clientUid);
        if (prior) return { client_uid: clientUid, status: "existing", id: prior.id };
        const input: CamInput = {
          client_uid: clientUid,
          time_entry_id: intField(c, "time_entry_id", { required: true, min: 1 })!,
          captured_at: timeField(c, "captured_at", { required: true })!,
          mime_type: strField(c, "mime_type", { max: 64 }) || "image/webp",
          width: intField(c, "width"),
          height: intField(c, "height"),
          image: decodeBase64Image(strField(c, "image_data", { required: true, max: MAX_IMAGE_BYTES * 2 })!),
        };
        const out = db.transaction(() => storeCam(db, user, input))();
        return { client_uid: clientUid, status: out.existing ? "existing" : "synced", id: out.row.id };
      } catch (err) {
        const message = err instanceof ApiError ? err.message : "Capture could not be stored.";
        return { client_uid: uid, status: "failed", error: message };
      }
    });
    return { status: "success", results, data: results };
  });

  app.post("/cam-captures/reconcile", async (req) => {
    const user = requireUser(ctx, req);
    orgScope(ctx, req, user);
    const uids = stringArrayField(bodyObject(req), "client_uids", 500);
    const results = uids.map((uid) => {
      const c = camByUid(db, user.id, uid);
      return c ? { client_uid: uid, status: "existing", id: c.id, time_entry_id: c.time_entry_id } : { client_uid: uid, status: "not_found" };
    });
    return { status: "success", results };
  });
}

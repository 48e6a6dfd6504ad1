import { createHash, randomBytes } from "node:crypto";
import type { FastifyInstance, FastifyReply, FastifyRequest } from "fastify";
import type { DB } from "./db.js";

/** An error that becomes a JSON answer `{message, code?, conflict_id?}` with its status. */
export class ApiError extends Error {
  constructor(
    public status: number,
    message: string,
    public code?: string,
    public extra: Record<string, unknown> = {},
  ) {
    super(message);
  }
}

export const badRequest = (message: string, code = "validation_failed") => new ApiError(422, message, code);
export const notFound = (message: string) => new ApiError(404, message, "not_found");

export interface UserRow {
  id: number;
  identity_id: number;
  name: string;
  email: string;
  account_type: string;
  simplified_role: string | null;
  roles_json: string;
  organization_id: number;
  timezone: string | null;
  created_at: string;
}

export interface Broadcaster {
  broadcast(channel: string, event: string, data: unknown): number;
}

export interface AppConfig {
  pusherKey: string;
  pusherSecret: string;
  pusherAppId: string;
  update: UpdateConfig;
}

export interface UpdateConfig {
  version: string;
  notes: string;
  pubDate: string;
  keyDir: string;
  artifactPath: string | null;
}

export interface AppContext {
  db: DB;
  config: AppConfig;
  realtime: Broadcaster;
  publicBaseUrl: () => string;
}

export function sha256Hex(s: string | Buffer): string {
  return createHash("sha256").update(s).digest("hex");
}

export function newToken(): string {
  return randomBytes(32).toString("base64url");
}

// ---------- request helpers ----------

export function bearerToken(req: FastifyRequest): string | null {
  const h = req.headers.authorization;
  if (typeof h !== "string") return null;
  const m = /^Bearer\s+(\S+)\s*$/i.exec(h);
  return m ? m[1] : null;
}

export function requireUser(ctx: AppContext, req: FastifyRequest): UserRow {
  const token = bearerToken(req);
  if (!token) throw new ApiError(401, "Unauthenticated.", "unauthenticated");
  const row = ctx.db
    .prepare(
      `SELECT u.* FROM tokens t JOIN users u ON u.id = t.user_id
       WHERE t.token_hash = ? AND t.revoked_at IS NULL`,
    )
    .get(sha256Hex(token)) as UserRow | undefined;
  if (!row) throw new ApiError(401, "Unauthenticated.", "unauthenticated");
  return row;
}

export function isMember(db: DB, userId: number, orgId: number): boolean {
  return !!db.prepare("SELECT 1 FROM memberships WHERE user_id = ? AND organization_id = ?").get(userId, orgId);
}

/** The organisation named by X-Organization-Id, checked against the user's memberships; null when absent. */
export function orgScope(ctx: AppContext, req: FastifyRequest, user: UserRow): number | null {
  const raw = req.headers["x-organization-id"];
  if (raw === undefined || raw === "") return null;
  const text = Array.isArray(raw) ? raw[0] : raw;
  if (!/^\d+$/.test(text.trim())) throw badRequest("X-Organization-Id must be a positive integer.");
  const id = Number(text.trim());
  if (!isMember(ctx.db, user.id, id)) {
    throw new ApiError(403, "You do not have access to this organization.", "organization_forbidden");
  }
  return id;
}

export function deviceIdHeader(req: FastifyRequest): string | null {
  const raw = req.headers["x-device-id"];
  const v = Array.isArray(raw) ? raw[0] : raw;
  return typeof v === "string" && v.trim() !== "" ? v.trim().slice(0, 255) : null;
}

export function pathId(params: unknown, name = "id"): number {
  const v = (params as Record<string, string>)[name];
  if (!/^\d{1,15}$/.test(v ?? "")) throw notFound("Resource not found.");
  return Number(v);
}

// ---------- body field readers: each throws 422 with a message naming the field ----------

export type Body = Record<string, unknown>;

export function bodyObject(req: FastifyRequest, required = true): Body {
  const b = req.body;
  if (b === undefined || b === null) {
    if (required) throw badRequest("The request body must be a JSON object.");
    return {};
  }
  if (typeof b !== "object" || Array.isArray(b)) throw badRequest("The request body must be a JSON object.");
  return b as Body;
}

function present(b: Body, k: string): boolean {
  return b[k] !== undefined && b[k] !== null;
}

export function intField(b: Body, k: string, opts: { required?: boolean; min?: number } = {}): number | null {
  if (!present(b, k)) {
    if (opts.required) throw badRequest(`The ${k} field is required.`);
    return null;
  }
  let v = b[k];
  if (typeof v === "string" && /^-?\d+$/.test(v.trim())) v = Number(v.trim());
  if (typeof v !== "number" || !Number.isSafeInteger(v)) throw badRequest(`The ${k} field must be an integer.`);
  if (v < (opts.min ?? 0)) throw badRequest(`The ${k} field must be at least ${opts.min ?? 0}.`);
  return v;
}

export function strField(b: Body, k: string, opts: { required?: boolean; max?: number } = {}): string | null {
  if (!present(b, k)) {
    if (opts.required) throw badRequest(`The ${k} field is required.`);
    return null;
  }
  const v = b[k];
  if (typeof v !== "string") throw badRequest(`The ${k} field must be a string.`);
  if (opts.required && v.trim() === "") throw badRequest(`The ${k} field is required.`);
  if (v.length > (opts.max ?? 10000)) throw badRequest(`The ${k} field may not be longer than ${opts.max ?? 10000} characters.`);
  return v;
}

export function boolField(b: Body, k: string): boolean | null {
  if (!present(b, k)) return null;
  const v = b[k];
  if (typeof v === "boolean") return v;
  if (v === 1 || v === 0) return v === 1;
  if (v === "1" || v === "0" || v === "true" || v === "false") return v === "1" || v === "true";
  throw badRequest(`The ${k} field must be a boolean.`);
}

/** An ISO 8601 time, normalised to UTC with milliseconds. */
export function timeField(b: Body, k: string, opts: { required?: boolean } = {}): string | null {
  const s = strField(b, k, { required: opts.required, max: 64 });
  if (s === null) return null;
  if (!/^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}/.test(s)) throw badRequest(`The ${k} field must be an ISO 8601 time.`);
  const t = Date.parse(s);
  if (Number.isNaN(t)) throw badRequest(`The ${k} field must be an ISO 8601 time.`);
  return new Date(t).toISOString();
}

export function timezoneField(b: Body, k: string): string | null {
  const s = strField(b, k, { max: 64 });
  if (s === null || s === "") return null;
  if (!isValidTimeZone(s)) throw badRequest(`The ${k} field must be a valid IANA time zone.`);
  return s;
}

export function isValidTimeZone(tz: string): boolean {
  try {
    new Intl.DateTimeFormat("en-US", { timeZone: tz });
    return true;
  } catch {
    return false;
  }
}

export function stringArrayField(b: Body, k: string, max: number): string[] {
  const v = b[k];
  if (!Array.isArray(v)) throw badRequest(`The ${k} field must be an array.`);
  if (v.length > max) throw badRequest(`The ${k} field may not have more than ${max} items.`);
  for (const x of v) {
    if (typeof x !== "string" || x === "" || x.length > 255) throw badRequest(`Every ${k} item must be a non-empty string.`);
  }
  return v as string[];
}

export function paginationMeta(page: number, perPage: number, total: number) {
  return { current_page: page, last_page: Math.max(1, Math.ceil(total / perPage)), per_page: perPage, total };
}

/** Parses JSON bodies leniently about emptiness: the client sends Content-Type JSON on bodiless POSTs. */
export function installBodyParsers(app: FastifyInstance): void {
  app.removeContentTypeParser("application/json");
  app.addContentTypeParser("application/json", { parseAs: "string" }, (_req, body, done) => {
    const text = (body as string).trim();
    if (text === "") return done(null, undefined);
    try {
      done(null, JSON.parse(text));
    } catch {
      done(new ApiError(400, "Malformed JSON body.", "malformed_json"), undefined);
    }
  });
  app.addContentTypeParser("application/x-www-form-urlencoded", { parseAs: "string" }, (_req, body, done) => {
    done(null, Object.fromEntries(new URLSearchParams(body as string)));
  });
}

export function installErrorHandlers(app: FastifyInstance): void {
  app.setErrorHandler((err: unknown, req: FastifyRequest, reply: FastifyReply) => {
    if (err instanceof ApiError) {
      return reply.code(err.status).send({ message: err.message, ...(err.code ? { code: err.code } : {}), ...err.extra });
    }
    const e = err as { statusCode?: number; code?: string; message?: string };
    if (e.statusCode && e.statusCode >= 400 && e.statusCode < 500) {
      let message = e.message || "Bad request.";
      if (e.code === "FST_ERR_CTP_INVALID_MEDIA_TYPE") message = "Unsupported content type.";
      if (e.code === "FST_ERR_CTP_BODY_TOO_LARGE" || e.code === "FST_REQ_FILE_TOO_LARGE") message = "The request body is too large.";
      return reply.code(e.statusCode).send({ message, code: "bad_request" });
    }
    req.log.error({ err }, "unhandled error");
    return reply.code(500).send({ message: "Server error." });
  });
  // An unknown route is the web server's answer, not the API's: no `message`, which the
  // client reads as the API saying a record is gone (and discards what it sent).
  app.setNotFoundHandler((req, reply) => {
    reply.code(404).send({ error: "Not Found", route: `${req.method} ${req.url.split("?")[0]}` });
  });
}

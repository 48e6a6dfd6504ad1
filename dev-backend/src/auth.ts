import { randomBytes, scryptSync, timingSafeEqual } from "node:crypto";
import type { FastifyInstance } from "fastify";
import type { DB } from "./db.js";
import { nowIso } from "./db.js";
import {
  ApiError, type AppContext, bearerToken, bodyObject, intField, newToken, requireUser, sha256Hex, strField,
  type UserRow,
} from "./http.js";

const SCRYPT = { N: 16384, r: 8, p: 1, keylen: 32 };
const PRE_AUTH_TTL_MS = 5 * 60 * 1000;

export function hashPassword(password: string): string {
  const salt = randomBytes(16);
  const hash = scryptSync(password, salt, SCRYPT.keylen, { N: SCRYPT.N, r: SCRYPT.r, p: SCRYPT.p });
  return `scrypt$${SCRYPT.N}$${SCRYPT.r}$${SCRYPT.p}$${salt.toString("base64")}$${hash.toString("base64")}`;
}

/** How many password hashes login has computed; tests read it. */
export const passwordHashing = { runs: 0 };

// Compared against when the e-mail is unknown, so that answer costs the same hash as a
// wrong password and response times do not tell which e-mails have accounts.
let unknownAccountHash: string | null = null;
const hashForUnknownAccount = () => (unknownAccountHash ??= hashPassword(randomBytes(16).toString("hex")));

export function verifyPassword(password: string, stored: string): boolean {
  passwordHashing.runs++;
  const parts = stored.split("$");
  if (parts.length !== 6 || parts[0] !== "scrypt") return false;
  const [, n, r, p, saltB64, hashB64] = parts;
  const expected = Buffer.from(hashB64, "base64");
  const got = scryptSync(password, Buffer.from(saltB64, "base64"), expected.length, {
    N: Number(n), r: Number(r), p: Number(p),
  });
  return timingSafeEqual(expected, got);
}

export function serializeUser(db: DB, u: UserRow) {
  const org = db.prepare("SELECT id, name, plan_key FROM organizations WHERE id = ?").get(u.organization_id) as
    | { id: number; name: string; plan_key: string }
    | undefined;
  return {
    id: u.id,
    name: u.name,
    email: u.email,
    account_type: u.account_type,
    ...(u.simplified_role ? { simplified_role: u.simplified_role } : {}),
    roles: JSON.parse(u.roles_json) as { slug: string }[],
    ...(u.timezone ? { timezone: u.timezone } : {}),
    organization_id: u.organization_id,
    current_organization_id: u.organization_id,
    organization_name: org?.name ?? null,
    organization: org ?? null,
    created_at: u.created_at,
  };
}

function issueToken(db: DB, userId: number): string {
  const token = newToken();
  db.prepare("INSERT INTO tokens (token_hash, user_id, created_at) VALUES (?, ?, ?)").run(sha256Hex(token), userId, nowIso());
  return token;
}

function simplifiedRole(u: UserRow): string | null {
  if (u.simplified_role) return u.simplified_role;
  const slugs = (JSON.parse(u.roles_json) as { slug: string }[]).map((r) => r.slug);
  if (slugs.some((s) => ["owner", "admin", "manager"].includes(s))) return "admin";
  if (slugs.includes("client")) return "client";
  if (slugs.includes("employee")) return "freelancer";
  return null;
}

export function registerAuth(app: FastifyInstance, ctx: AppContext): void {
  const { db } = ctx;

  app.post("/auth/login", async (req) => {
    const b = bodyObject(req);
    const email = strField(b, "email", { required: true, max: 255 })!.trim();
    const password = strField(b, "password", { required: true, max: 1024 })!;
    const identity = db.prepare("SELECT * FROM identities WHERE email = ?").get(email) as
      | { id: number; password_hash: string }
      | undefined;
    // One message and one password hash for unknown e-mail and wrong password, so accounts
    // cannot be probed by the answer or by its timing.
    const matches = verifyPassword(password, identity?.password_hash ?? hashForUnknownAccount());
    if (!identity || !matches) {
      throw new ApiError(422, "The provided credentials are incorrect.", "invalid_credentials");
    }
    const users = db.prepare("SELECT * FROM users WHERE identity_id = ? ORDER BY id").all(identity.id) as UserRow[];
    if (users.length === 0) throw new ApiError(422, "The provided credentials are incorrect.", "invalid_credentials");
    if (users.length === 1) {
      const token = issueToken(db, users[0].id);
      return { data: { token, token_type: "Bearer", user: serializeUser(db, users[0]) } };
    }
    const pre = newToken();
    db.prepare("INSERT INTO pre_auth_tokens (token_hash, identity_id, expires_at) VALUES (?, ?, ?)")
      .run(sha256Hex(pre), identity.id, Date.now() + PRE_AUTH_TTL_MS);
    const personas = users.map((u) => {
      const org = db.prepare("SELECT name FROM organizations WHERE id = ?").get(u.organization_id) as { name: string };
      return {
        user_id: u.id,
        name: u.name,
        email: u.email,
        account_type: u.account_type,
        simplified_role: simplifiedRole(u),
        organization_id: u.organization_id,
        organization_name: org.name,
      };
    });
    return {
      data: {
        requires_persona_selection: true,
        pre_auth_token: pre,
        expires_in: PRE_AUTH_TTL_MS / 1000,
        personas,
      },
    };
  });

  app.post("/auth/select-persona", async (req) => {
    const b = bodyObject(req);
    const pre = strField(b, "pre_auth_token", { required: true, max: 255 })!;
    const userId = intField(b, "user_id", { required: true, min: 1 })!;
    return db.transaction(() => {
      const row = db.prepare("SELECT * FROM pre_auth_tokens WHERE token_hash = ?").get(sha256Hex(pre)) as
        | { token_hash: string; identity_id: number; expires_at: number; used_at: string | null }
        | undefined;
      if (!row || row.used_at || row.expires_at < Date.now()) {
        throw new ApiError(401, "The pre-authentication token is invalid or expired.", "pre_auth_invalid");
      }
      const user = db.prepare("SELECT * FROM users WHERE id = ? AND identity_id = ?").get(userId, row.identity_id) as
        | UserRow
        | undefined;
      if (!user) throw new ApiError(422, "The selected persona is not available for this account.", "persona_invalid");
      db.prepare("UPDATE pre_auth_tokens SET used_at = ? WHERE token_hash = ?").run(nowIso(), row.token_hash);
      const token = issueToken(db, user.id);
      return { data: { token, token_type: "Bearer", user: serializeUser(db, user) } };
    })();
  });

  app.post("/auth/logout", async (req) => {
    requireUser(ctx, req);
    db.prepare("UPDATE tokens SET revoked_at = ? WHERE token_hash = ?").run(nowIso(), sha256Hex(bearerToken(req)!));
    return { message: "Logged out." };
  });

  app.get("/auth/me", async (req) => {
    const user = requireUser(ctx, req);
    return { data: { user: serializeUser(db, user) } };
  });
}

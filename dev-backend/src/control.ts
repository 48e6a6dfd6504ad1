import { timingSafeEqual } from "node:crypto";
import Fastify, { type FastifyInstance } from "fastify";
import type { Backend } from "./app.js";
import { wipe } from "./db.js";
import {
  ApiError, badRequest, type Body, bodyObject, installBodyParsers, installErrorHandlers, intField, isValidTimeZone, notFound,
  pathId, strField, timeField, type UserRow,
} from "./http.js";
import { createNotification, userChannel } from "./notifications.js";
import { normalisePrefs, readPrefs, savePrefs, type PrefsInput } from "./preferences.js";
import { serializeEntry, startEntry, stopEntry, type EntryRow } from "./timeEntries.js";
import { demoAccounts, seed } from "./seed.js";
import { ensureKeys } from "./updates.js";

/** Tables a scenario may read back, with the columns that are too large or secret to show left out. */
const READABLE: Record<string, string> = {
  organizations: "*",
  users: "id, identity_id, name, email, account_type, simplified_role, roles_json, organization_id, timezone, created_at",
  memberships: "*",
  clients: "*",
  client_links: "*",
  projects: "*",
  tasks: "*",
  task_assignments: "*",
  project_preferences: "*",
  time_entries: "*",
  timer_conflicts: "*",
  screenshots: "id, user_id, organization_id, time_entry_id, client_uid, type, source, is_final, captured_at, mime_type, file_name, size_bytes, sha256, created_at",
  cam_captures: "id, user_id, organization_id, time_entry_id, client_uid, captured_at, mime_type, width, height, size_bytes, sha256, created_at",
  usage_uploads: "*",
  usage_items: "*",
  notifications: "*",
};

const isLoopbackHost = (host: string | undefined, port: number) =>
  host !== undefined && [`127.0.0.1:${port}`, `localhost:${port}`, `[::1]:${port}`].includes(host.toLowerCase());

function tokenMatches(given: string | string[] | undefined, expected: string): boolean {
  if (typeof given !== "string") return false;
  const a = Buffer.from(given);
  const b = Buffer.from(expected);
  return a.length === b.length && timingSafeEqual(a, b);
}

const isLoopback = (addr: string | undefined) => addr === "127.0.0.1" || addr === "::1" || addr === "::ffff:127.0.0.1";

export function buildControl(backend: Backend): FastifyInstance {
  const { db } = backend;
  const app = Fastify({ logger: false, bodyLimit: 1024 * 1024 });
  installBodyParsers(app);
  installErrorHandlers(app);
  // Loopback alone does not keep out a web page in the developer's browser (a form post or
  // a DNS-rebound name reaches 127.0.0.1 too): every call names this server by its
  // loopback host, carries the token printed at start, and sends its body as JSON.
  app.addHook("onRequest", async (req) => {
    if (!isLoopback(req.socket.remoteAddress)) throw new ApiError(403, "The control API only answers loopback clients.");
    if (!isLoopbackHost(req.headers.host, backend.controlPort)) throw new ApiError(403, "The control API only answers requests for its loopback address.");
    if (!tokenMatches(req.headers["x-control-token"], backend.controlToken)) throw new ApiError(401, "The control API needs the X-Control-Token header printed at start.");
    const hasBody = Number(req.headers["content-length"] ?? 0) > 0 || req.headers["transfer-encoding"] !== undefined;
    const type = String(req.headers["content-type"] ?? "").split(";")[0].trim().toLowerCase();
    if (hasBody && type !== "application/json") throw new ApiError(415, "The control API takes JSON bodies only.");
  });

  const userById = (id: number) => {
    const u = db.prepare("SELECT * FROM users WHERE id = ?").get(id) as UserRow | undefined;
    if (!u) throw notFound("User not found.");
    return u;
  };

  app.register(async (c) => {
    c.get("/state", async () => ({
      data: {
        api_up: backend.apiUp,
        api_base_url: backend.apiBaseUrl,
        control_url: backend.controlUrl,
        realtime: {
          key: backend.ctx.config.pusherKey,
          app_id: backend.ctx.config.pusherAppId,
          host: backend.host === "0.0.0.0" ? "127.0.0.1" : backend.host,
          port: backend.realtimePort,
          path: `/app/${backend.ctx.config.pusherKey}`,
          auth_endpoint: `${backend.apiBaseUrl}/broadcasting/auth`,
        },
        update: { version: backend.ctx.config.update.version, key_dir: backend.ctx.config.update.keyDir },
        accounts: demoAccounts(),
        last_request_id: backend.requests.lastId,
      },
    }));

    c.post("/api/down", async () => {
      await backend.down();
      return { data: { api_up: false } };
    });
    c.post("/api/up", async () => {
      await backend.up();
      return { data: { api_up: true } };
    });

    c.get("/requests", async (req) => {
      const q = req.query as Record<string, string | undefined>;
      const since = q.since !== undefined ? Number(q.since) : undefined;
      if (since !== undefined && !Number.isInteger(since)) throw badRequest("since must be an integer.");
      return { data: backend.requests.list({ since, method: q.method, path: q.path }) };
    });
    c.delete("/requests", async () => {
      backend.requests.clear();
      return { data: { cleared: true } };
    });

    c.post("/faults", async (req, reply) => {
      const b = bodyObject(req);
      const path = strField(b, "path", { required: true, max: 500 })!;
      const status = intField(b, "status", { min: 100 });
      if (status !== null && status > 599) throw badRequest("status must be an HTTP status.");
      const drop = b.drop === true;
      const dropAnswer = b.drop_answer === true;
      const delay = intField(b, "delay_ms", { min: 0 });
      if (!drop && !dropAnswer && status === null && delay === null) {
        throw badRequest("A fault needs delay_ms, status, drop or drop_answer.");
      }
      const fault = backend.faults.add({
        method: strField(b, "method", { max: 10 })?.toUpperCase() ?? null,
        path,
        delay_ms: delay,
        status,
        body: b.body ?? null,
        content_type: strField(b, "content_type", { max: 100 }),
        drop,
        drop_answer: dropAnswer,
        remaining: intField(b, "times", { min: 1 }),
      });
      reply.code(201);
      return { data: fault };
    });
    c.get("/faults", async () => ({ data: backend.faults.list() }));
    c.delete("/faults", async () => {
      backend.faults.clear();
      return { data: { cleared: true } };
    });
    c.delete("/faults/:id", async (req) => {
      if (!backend.faults.remove(pathId(req.params))) throw notFound("Fault not found.");
      return { data: { removed: true } };
    });

    c.post("/notifications", async (req, reply) => {
      const b = bodyObject(req);
      const user = userById(intField(b, "user_id", { required: true, min: 1 })!);
      const data = b.data_json ?? b.data ?? {};
      if (typeof data !== "object" || Array.isArray(data)) throw badRequest("data_json must be an object.");
      const item = db.transaction(() =>
        createNotification(db, backend.realtime, {
          user_id: user.id,
          organization_id: intField(b, "organization_id", { min: 1 }) ?? user.organization_id,
          type: strField(b, "type", { max: 100 }) ?? "general.message",
          category: strField(b, "category", { max: 64 }),
          data,
        }),
      )();
      reply.code(201);
      return { data: item, subscribers: backend.realtime.subscriberCount(userChannel(user.id)) };
    });

    c.post("/broadcast", async (req) => {
      const b = bodyObject(req);
      const channel = strField(b, "channel", { required: true, max: 200 })!;
      const event = strField(b, "event", { required: true, max: 200 })!;
      return { data: { delivered: backend.realtime.broadcast(channel, event, b.data ?? {}) } };
    });

    c.put("/projects/:id/preferences", async (req) => {
      const id = pathId(req.params);
      const project = db.prepare("SELECT id, organization_id FROM projects WHERE id = ?").get(id) as
        | { id: number; organization_id: number }
        | undefined;
      if (!project) throw notFound("Project not found.");
      const b = bodyObject(req);
      const prefs = normalisePrefs(b as PrefsInput);
      const notified = db.transaction(() => {
        savePrefs(db, id, prefs);
        if (b.notify === false) return 0;
        // Everyone who can track this project hears about the change, as a real backend would tell them.
        const members = db.prepare("SELECT user_id FROM memberships WHERE organization_id = ?").all(project.organization_id) as { user_id: number }[];
        for (const m of members) {
          createNotification(db, backend.realtime, {
            user_id: m.user_id, organization_id: project.organization_id, type: "project.preferences_updated",
            category: "preferences", data: { project_id: id },
          });
        }
        return members.length;
      })();
      return { data: readPrefs(db, id), notified };
    });
    c.delete("/projects/:id/preferences", async (req) => {
      const info = db.prepare("DELETE FROM project_preferences WHERE project_id = ?").run(pathId(req.params));
      return { data: { deleted: info.changes } };
    });

    c.post("/time-entries", async (req, reply) => {
      const b = bodyObject(req);
      const user = userById(intField(b, "user_id", { required: true, min: 1 })!);
      const device = strField(b, "device_id", { max: 255 }) ?? "other-device";
      const entry = startEntry(db, user, null, { ...b, device_id: device }, device);
      reply.code(201);
      return { data: serializeEntry(db, entry) };
    });
    c.post("/time-entries/:id/stop", async (req) => {
      const id = pathId(req.params);
      const b = bodyObject(req, false);
      const endedAt = timeField(b, "ended_at");
      const stopped = db.transaction(() => {
        const e = db.prepare("SELECT * FROM time_entries WHERE id = ?").get(id) as EntryRow | undefined;
        if (!e) throw notFound("Time entry not found.");
        if (e.ended_at) throw new ApiError(422, "Time entry is not running (already stopped).", "not_running");
        return stopEntry(db, e, { ended_at: endedAt, reason: strField(b, "reason", { max: 64 }) ?? "remote_stop" });
      })();
      return { data: serializeEntry(db, stopped) };
    });
    c.delete("/time-entries/:id", async (req) => {
      const id = pathId(req.params);
      const n = db.transaction(() => {
        for (const t of ["screenshots", "cam_captures", "usage_items", "usage_uploads"]) {
          db.prepare(`DELETE FROM ${t} WHERE time_entry_id = ?`).run(id);
        }
        return db.prepare("DELETE FROM time_entries WHERE id = ?").run(id).changes;
      })();
      if (!n) throw notFound("Time entry not found.");
      return { data: { deleted: true } };
    });

    c.patch("/users/:id", async (req) => {
      const u = userById(pathId(req.params));
      const b = bodyObject(req);
      const tz = strField(b, "timezone", { max: 64 });
      if (tz !== null && !isValidTimeZone(tz)) throw badRequest("timezone must be a valid IANA time zone.");
      if (tz !== null) db.prepare("UPDATE users SET timezone = ? WHERE id = ?").run(tz, u.id);
      return { data: db.prepare("SELECT id, name, email, timezone FROM users WHERE id = ?").get(u.id) };
    });
    c.patch("/organizations/:id", async (req) => {
      const id = pathId(req.params);
      const b = bodyObject(req);
      if (!db.prepare("SELECT 1 FROM organizations WHERE id = ?").get(id)) throw notFound("Organization not found.");
      const plan = strField(b, "plan_key", { max: 64 });
      if (plan !== null) db.prepare("UPDATE organizations SET plan_key = ? WHERE id = ?").run(plan, id);
      if ("screenshots_cap" in b) db.prepare("UPDATE organizations SET screenshots_cap = ? WHERE id = ?").run(intField(b, "screenshots_cap"), id);
      return { data: db.prepare("SELECT * FROM organizations WHERE id = ?").get(id) };
    });
    c.patch("/memberships", async (req) => {
      const b = bodyObject(req);
      const userId = intField(b, "user_id", { required: true, min: 1 });
      const orgId = intField(b, "organization_id", { required: true, min: 1 });
      const info = db.prepare("UPDATE memberships SET screenshots_cap = ? WHERE user_id = ? AND organization_id = ?")
        .run(intField(b, "screenshots_cap"), userId, orgId);
      if (!info.changes) throw notFound("Membership not found.");
      return { data: db.prepare("SELECT * FROM memberships WHERE user_id = ? AND organization_id = ?").get(userId, orgId) };
    });

    c.get("/tables/:name", async (req) => {
      const name = (req.params as { name: string }).name;
      const cols = READABLE[name];
      if (!cols) throw notFound(`Unknown table ${name}.`);
      const q = req.query as Record<string, string | undefined>;
      const where: string[] = [];
      const args: unknown[] = [];
      for (const [k, v] of Object.entries(q)) {
        if (v === undefined || !/^[a-z_]+$/.test(k)) continue;
        const known = db.prepare(`SELECT 1 FROM pragma_table_info(?) WHERE name = ?`).get(name, k);
        if (!known) throw badRequest(`Unknown column ${k}.`);
        where.push(`${k} = ?`);
        args.push(v);
      }
      const rows = db.prepare(`SELECT ${cols} FROM ${name} ${where.length ? "WHERE " + where.join(" AND ") : ""} ORDER BY rowid`).all(...args);
      return { data: rows };
    });

    c.post("/reset", async (req) => {
      const b = bodyObject(req, false) as Body;
      wipe(db);
      if (b.seed !== false) seed(db);
      backend.requests.clear();
      backend.faults.clear();
      return { data: { reset: true, seeded: b.seed !== false } };
    });

    c.get("/update", async () => {
      const cfg = backend.ctx.config.update;
      try {
        const keys = ensureKeys(cfg.keyDir);
        return { data: { version: cfg.version, notes: cfg.notes, public_key: keys.publicKeyText, public_key_base64: keys.publicKeyBase64, public_key_file: keys.publicKeyFile } };
      } catch (err) {
        throw new ApiError(503, `minisign is unavailable: ${(err as Error).message.split("\n")[0]}`);
      }
    });
    c.put("/update", async (req) => {
      const b = bodyObject(req);
      const cfg = backend.ctx.config.update;
      const version = strField(b, "version", { max: 32 });
      if (version !== null) {
        if (!/^\d+\.\d+\.\d+([.-][0-9A-Za-z.-]+)?$/.test(version)) throw badRequest("version must look like 1.2.3.");
        cfg.version = version;
        cfg.pubDate = new Date().toISOString();
      }
      const notes = strField(b, "notes", { max: 5000 });
      if (notes !== null) cfg.notes = notes;
      return { data: { version: cfg.version, notes: cfg.notes, pub_date: cfg.pubDate } };
    });
  }, { prefix: "/control" });

  return app;
}

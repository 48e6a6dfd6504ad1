import type { FastifyInstance } from "fastify";
import type { DB } from "./db.js";
import { nowIso } from "./db.js";
import {
  type AppContext, badRequest, bodyObject, type Broadcaster, notFound, orgScope, paginationMeta, pathId, requireUser, strField,
} from "./http.js";

interface NotificationRow {
  id: number; user_id: number; organization_id: number | null; type: string; category: string | null; data_json: string;
  read_at: string | null; created_at: string;
}

export function serializeNotification(n: NotificationRow) {
  return {
    id: n.id, organization_id: n.organization_id, user_id: n.user_id, type: n.type, category: n.category,
    data_json: JSON.parse(n.data_json), read_at: n.read_at, created_at: n.created_at,
  };
}

export const userChannel = (userId: number) => `private-App.Models.User.${userId}`;

export function createNotification(
  db: DB, realtime: Broadcaster,
  n: { user_id: number; organization_id?: number | null; type: string; category?: string | null; data?: unknown },
) {
  const info = db
    .prepare("INSERT INTO notifications (user_id, organization_id, type, category, data_json, created_at) VALUES (?, ?, ?, ?, ?, ?)")
    .run(n.user_id, n.organization_id ?? null, n.type, n.category ?? null, JSON.stringify(n.data ?? {}), nowIso());
  const item = serializeNotification(db.prepare("SELECT * FROM notifications WHERE id = ?").get(info.lastInsertRowid) as NotificationRow);
  realtime.broadcast(userChannel(n.user_id), "notification.created", item);
  return item;
}

export function registerNotifications(app: FastifyInstance, ctx: AppContext): void {
  const { db } = ctx;

  app.get("/notifications", async (req) => {
    const user = requireUser(ctx, req);
    orgScope(ctx, req, user);
    const q = req.query as Record<string, string | undefined>;
    const int = (v: string | undefined, name: string, dflt: number, max: number) => {
      if (v === undefined || v === "") return dflt;
      if (!/^\d+$/.test(v) || Number(v) < 1) throw badRequest(`The ${name} parameter must be a positive integer.`);
      return Math.min(Number(v), max);
    };
    const perPage = int(q.per_page, "per_page", 20, 100);
    const page = int(q.page, "page", 1, 1_000_000);
    const unread = q.unread === "1" || q.unread === "true";
    const where = `user_id = ? ${unread ? "AND read_at IS NULL" : ""} ${q.category ? "AND category = ?" : ""}`;
    const args: unknown[] = [user.id, ...(q.category ? [q.category] : [])];
    const total = (db.prepare(`SELECT COUNT(*) AS n FROM notifications WHERE ${where}`).get(...args) as { n: number }).n;
    const rows = db
      .prepare(`SELECT * FROM notifications WHERE ${where} ORDER BY id DESC LIMIT ? OFFSET ?`)
      .all(...args, perPage, (page - 1) * perPage) as NotificationRow[];
    return { data: rows.map(serializeNotification), meta: paginationMeta(page, perPage, total) };
  });

  app.get("/notifications/unread-count", async (req) => {
    const user = requireUser(ctx, req);
    orgScope(ctx, req, user);
    const n = (db.prepare("SELECT COUNT(*) AS n FROM notifications WHERE user_id = ? AND read_at IS NULL").get(user.id) as { n: number }).n;
    return { data: { total: n } };
  });

  app.post("/notifications/read-all", async (req) => {
    const user = requireUser(ctx, req);
    orgScope(ctx, req, user);
    const category = strField(bodyObject(req, false), "category", { max: 64 });
    const info = db
      .prepare(`UPDATE notifications SET read_at = ? WHERE user_id = ? AND read_at IS NULL ${category ? "AND category = ?" : ""}`)
      .run(nowIso(), user.id, ...(category ? [category] : []));
    return { data: { updated: info.changes }, message: "Notifications marked as read." };
  });

  app.post("/notifications/:id/read", async (req) => {
    const user = requireUser(ctx, req);
    orgScope(ctx, req, user);
    const id = pathId(req.params);
    const row = db.prepare("SELECT * FROM notifications WHERE id = ? AND user_id = ?").get(id, user.id) as NotificationRow | undefined;
    if (!row) throw notFound("Notification not found.");
    if (!row.read_at) db.prepare("UPDATE notifications SET read_at = ? WHERE id = ?").run(nowIso(), id);
    return { data: serializeNotification(db.prepare("SELECT * FROM notifications WHERE id = ?").get(id) as NotificationRow) };
  });

  app.delete("/notifications/clear-all", async (req) => {
    const user = requireUser(ctx, req);
    orgScope(ctx, req, user);
    const info = db.prepare("DELETE FROM notifications WHERE user_id = ?").run(user.id);
    return { data: { deleted: info.changes }, message: "Notifications cleared." };
  });
}

import type { FastifyInstance } from "fastify";
import type { DB } from "./db.js";
import { ApiError, type AppContext, notFound, orgScope, pathId, requireUser, type UserRow } from "./http.js";
import { quotaFor } from "./media.js";

export interface ProjectRow {
  id: number;
  name: string;
  organization_id: number;
  client_id: number | null;
  created_at: string;
}

export function serializeProject(db: DB, p: ProjectRow) {
  const client = p.client_id
    ? (db.prepare("SELECT id, name FROM clients WHERE id = ?").get(p.client_id) as { id: number; name: string })
    : null;
  return {
    id: p.id,
    name: p.name,
    organization_id: p.organization_id,
    client_id: p.client_id,
    client_name: client?.name ?? null,
    created_at: p.created_at,
  };
}

/** A project the user may track against: it lives in one of the user's organisations. */
export function accessibleProject(db: DB, user: UserRow, projectId: number): ProjectRow | undefined {
  return db
    .prepare(
      `SELECT p.* FROM projects p JOIN memberships m ON m.organization_id = p.organization_id AND m.user_id = ?
       WHERE p.id = ?`,
    )
    .get(user.id, projectId) as ProjectRow | undefined;
}

function serializeTask(t: { id: number; project_id: number; title: string; created_at: string; assigned: number }) {
  return { id: t.id, project_id: t.project_id, title: t.title, is_assigned: t.assigned === 1, created_at: t.created_at };
}

export function registerCatalogue(app: FastifyInstance, ctx: AppContext): void {
  const { db } = ctx;

  app.get("/me/clients", async (req) => {
    const user = requireUser(ctx, req);
    orgScope(ctx, req, user);
    if (user.account_type !== "freelancer") {
      throw new ApiError(403, "Only freelancer accounts have linked clients.", "not_freelancer");
    }
    const rows = db
      .prepare(
        `SELECT c.id, c.name, c.organization_id, o.name AS organization_name, o.plan_key, c.created_at
         FROM client_links l JOIN clients c ON c.id = l.client_id JOIN organizations o ON o.id = c.organization_id
         WHERE l.user_id = ? ORDER BY c.name`,
      )
      .all(user.id) as { id: number; name: string; organization_id: number; organization_name: string; plan_key: string; created_at: string }[];
    const data = rows.map((c) => {
      const q = quotaFor(db, user.id, c.organization_id);
      return {
        ...c,
        screenshots_cap: q.user_cap ?? q.org_cap,
        screenshots_remaining: q.remaining,
        screenshots_used: q.user_used,
      };
    });
    return { data };
  });

  app.get("/clients/:id/projects", async (req) => {
    const user = requireUser(ctx, req);
    orgScope(ctx, req, user);
    const clientId = pathId(req.params);
    const linked = db.prepare("SELECT 1 FROM client_links WHERE client_id = ? AND user_id = ?").get(clientId, user.id);
    if (!linked) throw notFound("Client not found.");
    const rows = db
      .prepare("SELECT * FROM projects WHERE client_id = ? ORDER BY created_at DESC, id DESC")
      .all(clientId) as ProjectRow[];
    return { data: rows.map((p) => serializeProject(db, p)) };
  });

  app.get("/projects/:id/tasks", async (req) => {
    const user = requireUser(ctx, req);
    orgScope(ctx, req, user);
    const project = accessibleProject(db, user, pathId(req.params));
    if (!project) throw notFound("Project not found.");
    const q = req.query as Record<string, string | undefined>;
    const assignedOnly = q.assigned_only === "1" || q.assigned_only === "true";
    const rows = db
      .prepare(
        `SELECT t.*, EXISTS(SELECT 1 FROM task_assignments a WHERE a.task_id = t.id AND a.user_id = ?) AS assigned
         FROM tasks t WHERE t.project_id = ? ORDER BY t.title`,
      )
      .all(user.id, project.id) as { id: number; project_id: number; title: string; created_at: string; assigned: number }[];
    return { data: rows.filter((t) => !assignedOnly || t.assigned === 1).map(serializeTask) };
  });

  app.get("/sync/bootstrap", async (req) => {
    const user = requireUser(ctx, req);
    const org = orgScope(ctx, req, user);
    const projects = db
      .prepare(
        `SELECT p.* FROM projects p JOIN memberships m ON m.organization_id = p.organization_id AND m.user_id = ?
         WHERE (? IS NULL OR p.organization_id = ?) ORDER BY p.created_at DESC, p.id DESC`,
      )
      .all(user.id, org, org) as ProjectRow[];
    const tasks = projects.flatMap((p) =>
      (db
        .prepare(
          `SELECT t.*, EXISTS(SELECT 1 FROM task_assignments a WHERE a.task_id = t.id AND a.user_id = ?) AS assigned
           FROM tasks t WHERE t.project_id = ? ORDER BY t.title`,
        )
        .all(user.id, p.id) as { id: number; project_id: number; title: string; created_at: string; assigned: number }[]
      ).map(serializeTask),
    );
    const organizations = db
      .prepare(
        `SELECT o.id, o.name, o.plan_key, m.role FROM memberships m JOIN organizations o ON o.id = m.organization_id
         WHERE m.user_id = ? ORDER BY o.id`,
      )
      .all(user.id);
    return {
      data: {
        projects: projects.map((p) => serializeProject(db, p)),
        tasks,
        organizations,
        server_time: new Date().toISOString(),
      },
    };
  });
}

import type { FastifyInstance } from "fastify";
import type { DB } from "./db.js";
import { type AppContext, notFound, orgScope, pathId, requireUser, ApiError } from "./http.js";
import { accessibleProject } from "./catalogue.js";

export const PREF_KEYS = [
  "screenshots_enabled", "screenshot_interval_minutes", "screenshots_blur_enabled", "show_preview", "overlay_preview",
  "cam_captures_enabled", "cam_capture_interval_minutes", "idle_detection_enabled", "idle_timeout_minutes",
] as const;

export const LOCK_KEYS = [
  "screenshotEnabled", "screenshotInterval", "screenshotBlur", "showPreview", "overlayPreview", "camCaptureEnabled",
  "camCaptureInterval", "idleEnabled", "idleTimeout",
] as const;

export interface PrefsInput {
  client_owner_id?: number | null;
  is_locked?: boolean;
  has_enforced_prefs?: boolean;
  lock_state?: Record<string, boolean> | null;
  effective_prefs?: Record<string, unknown>;
}

/** Checks a preference record from the control API and returns it normalised; throws 422 on bad shapes. */
export function normalisePrefs(p: PrefsInput): Required<PrefsInput> {
  const bad = (m: string) => new ApiError(422, m, "validation_failed");
  if (p.is_locked !== undefined && typeof p.is_locked !== "boolean") throw bad("is_locked must be a boolean.");
  if (p.has_enforced_prefs !== undefined && typeof p.has_enforced_prefs !== "boolean") throw bad("has_enforced_prefs must be a boolean.");
  const eff: Record<string, unknown> = {};
  const src = p.effective_prefs ?? {};
  if (typeof src !== "object" || Array.isArray(src)) throw bad("effective_prefs must be an object.");
  for (const k of PREF_KEYS) {
    const v = (src as Record<string, unknown>)[k];
    if (v === undefined || v === null) eff[k] = null;
    else if (k.endsWith("_minutes")) {
      if (typeof v !== "number" || !Number.isInteger(v) || v < 1) throw bad(`${k} must be a positive integer or null.`);
      eff[k] = v;
    } else {
      if (typeof v !== "boolean") throw bad(`${k} must be a boolean or null.`);
      eff[k] = v;
    }
  }
  let lock: Record<string, boolean> | null = null;
  if (p.lock_state) {
    if (typeof p.lock_state !== "object") throw bad("lock_state must be an object.");
    lock = {};
    for (const k of LOCK_KEYS) {
      const v = p.lock_state[k];
      if (v !== undefined && typeof v !== "boolean") throw bad(`lock_state.${k} must be a boolean.`);
      lock[k] = v === true;
    }
  }
  return {
    client_owner_id: p.client_owner_id ?? null,
    is_locked: p.is_locked ?? false,
    has_enforced_prefs: p.has_enforced_prefs ?? false,
    lock_state: lock,
    effective_prefs: eff,
  };
}

export function savePrefs(db: DB, projectId: number, p: Required<PrefsInput>): void {
  db.prepare(
    `INSERT INTO project_preferences (project_id, client_owner_id, is_locked, has_enforced_prefs, lock_state_json, effective_prefs_json, updated_at)
     VALUES (?, ?, ?, ?, ?, ?, ?)
     ON CONFLICT(project_id) DO UPDATE SET client_owner_id = excluded.client_owner_id, is_locked = excluded.is_locked,
       has_enforced_prefs = excluded.has_enforced_prefs, lock_state_json = excluded.lock_state_json,
       effective_prefs_json = excluded.effective_prefs_json, updated_at = excluded.updated_at`,
  ).run(projectId, p.client_owner_id, p.is_locked ? 1 : 0, p.has_enforced_prefs ? 1 : 0,
    p.lock_state ? JSON.stringify(p.lock_state) : null, JSON.stringify(p.effective_prefs), new Date().toISOString());
}

export function readPrefs(db: DB, projectId: number) {
  const row = db.prepare("SELECT * FROM project_preferences WHERE project_id = ?").get(projectId) as
    | { client_owner_id: number | null; is_locked: number; has_enforced_prefs: number; lock_state_json: string | null; effective_prefs_json: string; updated_at: string }
    | undefined;
  if (!row) return null;
  return {
    project_id: projectId,
    client_owner_id: row.client_owner_id,
    is_locked: row.is_locked === 1,
    has_enforced_prefs: row.has_enforced_prefs === 1,
    ...(row.lock_state_json ? { lock_state: JSON.parse(row.lock_state_json) } : {}),
    effective_prefs: JSON.parse(row.effective_prefs_json),
    updated_at: row.updated_at,
  };
}

export function registerPreferences(app: FastifyInstance, ctx: AppContext): void {
  app.get("/projects/:id/effective-preferences", async (req) => {
    const user = requireUser(ctx, req);
    orgScope(ctx, req, user);
    const project = accessibleProject(ctx.db, user, pathId(req.params));
    if (!project) throw notFound("Project not found.");
    const prefs = readPrefs(ctx.db, project.id);
    if (!prefs) throw notFound("No preferences are set for this project.");
    return { data: prefs };
  });
}

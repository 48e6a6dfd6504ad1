import Database from "better-sqlite3";
import { mkdirSync } from "node:fs";
import { dirname } from "node:path";

export type DB = Database.Database;

const SCHEMA = `
CREATE TABLE IF NOT EXISTS organizations (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  plan_key TEXT NOT NULL DEFAULT 'starter',
  screenshots_cap INTEGER,            -- per month for the whole organisation; NULL = unlimited
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS identities (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  identity_id INTEGER NOT NULL REFERENCES identities(id),
  name TEXT NOT NULL,
  email TEXT NOT NULL,
  account_type TEXT NOT NULL,
  simplified_role TEXT,
  roles_json TEXT NOT NULL DEFAULT '[]',
  organization_id INTEGER NOT NULL REFERENCES organizations(id),
  timezone TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memberships (
  user_id INTEGER NOT NULL REFERENCES users(id),
  organization_id INTEGER NOT NULL REFERENCES organizations(id),
  role TEXT NOT NULL,
  screenshots_cap INTEGER,            -- per month for this user in this organisation; NULL = unlimited
  PRIMARY KEY (user_id, organization_id)
);
CREATE TABLE IF NOT EXISTS tokens (
  id INTEGER PRIMARY KEY,
  token_hash TEXT NOT NULL UNIQUE,
  user_id INTEGER NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL,
  revoked_at TEXT
);
CREATE TABLE IF NOT EXISTS pre_auth_tokens (
  token_hash TEXT PRIMARY KEY,
  identity_id INTEGER NOT NULL REFERENCES identities(id),
  expires_at INTEGER NOT NULL,
  used_at TEXT
);
CREATE TABLE IF NOT EXISTS clients (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  organization_id INTEGER NOT NULL REFERENCES organizations(id),
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS client_links (
  client_id INTEGER NOT NULL REFERENCES clients(id),
  user_id INTEGER NOT NULL REFERENCES users(id),
  PRIMARY KEY (client_id, user_id)
);
CREATE TABLE IF NOT EXISTS projects (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  organization_id INTEGER NOT NULL REFERENCES organizations(id),
  client_id INTEGER REFERENCES clients(id),
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  title TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS task_assignments (
  task_id INTEGER NOT NULL REFERENCES tasks(id),
  user_id INTEGER NOT NULL REFERENCES users(id),
  PRIMARY KEY (task_id, user_id)
);
CREATE TABLE IF NOT EXISTS project_preferences (
  project_id INTEGER PRIMARY KEY REFERENCES projects(id),
  client_owner_id INTEGER,
  is_locked INTEGER NOT NULL DEFAULT 0,
  has_enforced_prefs INTEGER NOT NULL DEFAULT 0,
  lock_state_json TEXT,
  effective_prefs_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS time_entries (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  organization_id INTEGER NOT NULL REFERENCES organizations(id),
  project_id INTEGER NOT NULL REFERENCES projects(id),
  task_id INTEGER REFERENCES tasks(id),
  notes TEXT,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  source TEXT NOT NULL DEFAULT 'desktop',
  source_timezone TEXT,
  client_uid TEXT,
  device_id TEXT,
  is_billable INTEGER NOT NULL DEFAULT 0,
  is_locked INTEGER NOT NULL DEFAULT 0,
  mouse_count INTEGER NOT NULL DEFAULT 0,
  keyboard_count INTEGER NOT NULL DEFAULT 0,
  stop_reason TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS time_entries_client_uid ON time_entries(user_id, client_uid) WHERE client_uid IS NOT NULL;
-- the rule "one running entry per user" is enforced by the database too
CREATE UNIQUE INDEX IF NOT EXISTS time_entries_one_running ON time_entries(user_id) WHERE ended_at IS NULL;
CREATE TABLE IF NOT EXISTS timer_conflicts (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  organization_id INTEGER NOT NULL,
  client_uid TEXT NOT NULL,
  conflict_type TEXT NOT NULL,
  client_started_at TEXT NOT NULL,
  client_ended_at TEXT,
  payload_json TEXT NOT NULL,
  conflicting_time_entry_id INTEGER,
  status TEXT NOT NULL DEFAULT 'pending',   -- pending | resolved | discarded
  resolution TEXT,
  time_entry_id INTEGER,
  created_at TEXT NOT NULL,
  resolved_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS timer_conflicts_uid ON timer_conflicts(user_id, client_uid);
CREATE TABLE IF NOT EXISTS screenshots (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL,
  organization_id INTEGER NOT NULL,
  time_entry_id INTEGER NOT NULL REFERENCES time_entries(id),
  client_uid TEXT NOT NULL,
  type TEXT NOT NULL,
  source TEXT,
  is_final INTEGER NOT NULL DEFAULT 1,
  captured_at TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  file_name TEXT,
  size_bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  image BLOB NOT NULL,
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS screenshots_uid ON screenshots(user_id, client_uid);
CREATE TABLE IF NOT EXISTS cam_captures (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL,
  organization_id INTEGER NOT NULL,
  time_entry_id INTEGER NOT NULL REFERENCES time_entries(id),
  client_uid TEXT NOT NULL,
  captured_at TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  width INTEGER,
  height INTEGER,
  size_bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  image BLOB NOT NULL,
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS cam_captures_uid ON cam_captures(user_id, client_uid);
CREATE TABLE IF NOT EXISTS usage_uploads (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL,
  time_entry_id INTEGER NOT NULL REFERENCES time_entries(id),
  operation_id TEXT,
  payload_hash TEXT,
  items_count INTEGER NOT NULL,
  total_seconds INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS usage_uploads_op ON usage_uploads(user_id, operation_id) WHERE operation_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS usage_items (
  id INTEGER PRIMARY KEY,
  upload_id INTEGER NOT NULL REFERENCES usage_uploads(id),
  time_entry_id INTEGER NOT NULL,
  type TEXT NOT NULL,
  name TEXT NOT NULL,
  time_spent INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS notifications (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  organization_id INTEGER,
  type TEXT NOT NULL,
  category TEXT,
  data_json TEXT NOT NULL DEFAULT '{}',
  read_at TEXT,
  created_at TEXT NOT NULL
);
`;

export const TABLES = [
  "organizations", "identities", "users", "memberships", "tokens", "pre_auth_tokens", "clients",
  "client_links", "projects", "tasks", "task_assignments", "project_preferences", "time_entries",
  "timer_conflicts", "screenshots", "cam_captures", "usage_uploads", "usage_items", "notifications",
] as const;

export function openDatabase(path: string): DB {
  if (path !== ":memory:") mkdirSync(dirname(path), { recursive: true });
  const db = new Database(path);
  db.pragma("journal_mode = WAL");
  db.pragma("foreign_keys = ON");
  db.pragma("busy_timeout = 2000");
  db.exec(SCHEMA);
  return db;
}

/** Empties every table, children first, so foreign keys hold throughout. */
export function wipe(db: DB): void {
  db.transaction(() => {
    for (const t of [...TABLES].reverse()) db.prepare(`DELETE FROM ${t}`).run();
  })();
}

export function nowIso(): string {
  return new Date().toISOString();
}

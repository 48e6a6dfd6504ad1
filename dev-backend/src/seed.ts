import type { DB } from "./db.js";
import { hashPassword } from "./auth.js";
import { savePrefs, normalisePrefs } from "./preferences.js";

/** Every demo account shares this password; it is printed at start and stored only as a scrypt hash. */
export const DEMO_PASSWORD = "velmora-demo";

export interface DemoAccount { email: string; password: string; description: string; user_ids: number[] }

const daysAgo = (d: number, hour = 9) => {
  const t = new Date(Date.now() - d * 86_400_000);
  t.setUTCHours(hour, 0, 0, 0);
  return t.toISOString();
};

export function isSeeded(db: DB): boolean {
  return !!db.prepare("SELECT 1 FROM organizations LIMIT 1").get();
}

export function seed(db: DB): void {
  const hash = hashPassword(DEMO_PASSWORD);
  db.transaction(() => {
    const org = db.prepare("INSERT INTO organizations (id, name, plan_key, screenshots_cap, created_at) VALUES (?, ?, ?, ?, ?)");
    org.run(1, "Ana Ribeiro Studio", "freelancer", null, daysAgo(900));
    org.run(2, "Northwind Logistics", "business", 500, daysAgo(700));
    org.run(3, "Globex Corporation", "enterprise", null, daysAgo(650));
    org.run(4, "Ben Okafor Freelance", "starter", 100, daysAgo(400));
    org.run(5, "Initech", "starter", 50, daysAgo(300));
    org.run(6, "Morgan Lee Design", "freelancer", null, daysAgo(200));

    const ident = db.prepare("INSERT INTO identities (id, email, password_hash) VALUES (?, ?, ?)");
    const user = db.prepare(
      `INSERT INTO users (id, identity_id, name, email, account_type, simplified_role, roles_json, organization_id, timezone, created_at)
       VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
    );
    const member = db.prepare("INSERT INTO memberships (user_id, organization_id, role, screenshots_cap) VALUES (?, ?, ?, ?)");
    const roles = (...s: string[]) => JSON.stringify(s.map((slug) => ({ slug })));

    // Ana: freelancer linked to two clients in two organisations.
    ident.run(1, "ana@example.com", hash);
    user.run(1, 1, "Ana Ribeiro", "ana@example.com", "freelancer", "freelancer", roles("employee"), 1, "Europe/Lisbon", daysAgo(900));
    member.run(1, 1, "owner", null);
    member.run(1, 2, "freelancer", 200);
    member.run(1, 3, "freelancer", null);

    // Ben: freelancer without clients (project-first).
    ident.run(2, "ben@example.com", hash);
    user.run(2, 2, "Ben Okafor", "ben@example.com", "freelancer", "freelancer", roles("employee"), 4, "America/New_York", daysAgo(400));
    member.run(2, 4, "owner", 20);

    // Morgan: one e-mail, three personas.
    ident.run(3, "morgan@example.com", hash);
    user.run(3, 3, "Morgan Lee", "morgan@example.com", "freelancer", "freelancer", roles("employee"), 6, "Australia/Sydney", daysAgo(200));
    member.run(3, 6, "owner", null);
    user.run(4, 3, "Morgan Lee (Northwind)", "morgan@example.com", "client", "client", roles("client"), 2, "Australia/Sydney", daysAgo(180));
    member.run(4, 2, "client", null);
    user.run(5, 3, "Morgan Lee (Initech)", "morgan@example.com", "organization", "admin", roles("admin"), 5, "Australia/Sydney", daysAgo(150));
    member.run(5, 5, "admin", null);

    // Clara: a client account; Olivia: an admin known only by her role slugs.
    ident.run(4, "clara@example.com", hash);
    user.run(6, 4, "Clara Nunes", "clara@example.com", "client", "client", roles("client"), 2, "Europe/London", daysAgo(500));
    member.run(6, 2, "client", null);
    ident.run(5, "olivia@example.com", hash);
    user.run(7, 5, "Olivia Grant", "olivia@example.com", "organization", null, roles("owner", "manager"), 3, "America/Chicago", daysAgo(640));
    member.run(7, 3, "owner", null);

    const client = db.prepare("INSERT INTO clients (id, name, organization_id, created_at) VALUES (?, ?, ?, ?)");
    client.run(1, "Northwind Logistics", 2, daysAgo(600));
    client.run(2, "Globex Corporation", 3, daysAgo(550));
    const link = db.prepare("INSERT INTO client_links (client_id, user_id) VALUES (?, ?)");
    link.run(1, 1);
    link.run(2, 1);

    const project = db.prepare("INSERT INTO projects (id, name, organization_id, client_id, created_at) VALUES (?, ?, ?, ?, ?)");
    project.run(1, "Fleet Dashboard", 2, 1, daysAgo(420));
    project.run(2, "Route Optimiser", 2, 1, daysAgo(95));
    project.run(3, "Driver App", 2, 1, daysAgo(3));
    project.run(4, "Globex Intranet", 3, 2, daysAgo(210));
    project.run(5, "Data Migration", 3, 2, daysAgo(12));
    project.run(6, "Studio Admin", 1, null, daysAgo(800));
    project.run(7, "Portfolio Site", 4, null, daysAgo(30));
    project.run(8, "Bookkeeping", 4, null, daysAgo(2));
    project.run(9, "Open Source Work", 4, null, daysAgo(365));
    project.run(10, "Brand Refresh", 6, null, daysAgo(60));

    const task = db.prepare("INSERT INTO tasks (id, project_id, title, created_at) VALUES (?, ?, ?, ?)");
    const assign = db.prepare("INSERT INTO task_assignments (task_id, user_id) VALUES (?, ?)");
    const tasks: [number, number, string, number[]][] = [
      [1, 1, "Vehicle map view", [1]],
      [2, 1, "Alerts panel", [1]],
      [3, 1, "Billing export", []],
      [4, 2, "Solver benchmarks", [1]],
      [5, 3, "Login screen", [1]],
      [6, 4, "SSO integration", [1]],
      [7, 4, "Accessibility audit", []],
      [8, 5, "Schema mapping", [1]],
      [9, 7, "Case studies page", [2]],
      [10, 7, "Contact form", [2]],
      [11, 8, "Quarterly taxes", [2]],
      [12, 9, "Issue triage", []],
      [13, 10, "Logo concepts", [3]],
    ];
    for (const [id, pid, title, users] of tasks) {
      task.run(id, pid, title, daysAgo(10));
      for (const u of users) assign.run(id, u);
    }

    const prefs = {
      screenshots_enabled: true, screenshot_interval_minutes: 10, screenshots_blur_enabled: false, show_preview: true,
      overlay_preview: true, cam_captures_enabled: false, cam_capture_interval_minutes: 15, idle_detection_enabled: true,
      idle_timeout_minutes: 10,
    };
    // Enforced with per-setting locks.
    savePrefs(db, 1, normalisePrefs({
      client_owner_id: 2, is_locked: true, has_enforced_prefs: true, effective_prefs: prefs,
      lock_state: { screenshotEnabled: true, screenshotInterval: true },
    }));
    // Server defaults, nothing locked.
    savePrefs(db, 2, normalisePrefs({
      client_owner_id: 2, is_locked: false, has_enforced_prefs: false,
      effective_prefs: { ...prefs, screenshot_interval_minutes: 5, screenshots_blur_enabled: true },
    }));
    // Fully enforced without a lock map: every lock follows is_locked.
    savePrefs(db, 4, normalisePrefs({
      client_owner_id: 3, is_locked: true, has_enforced_prefs: true,
      effective_prefs: { ...prefs, cam_captures_enabled: true, screenshot_interval_minutes: 3 },
    }));
    // A record with nothing set: the client keeps its local settings.
    savePrefs(db, 7, normalisePrefs({ client_owner_id: null, is_locked: false, has_enforced_prefs: false, effective_prefs: {} }));

    const entry = db.prepare(
      `INSERT INTO time_entries (user_id, organization_id, project_id, task_id, notes, started_at, ended_at, source, source_timezone,
         device_id, mouse_count, keyboard_count, stop_reason, created_at, updated_at)
       VALUES (?, ?, ?, ?, ?, ?, ?, 'desktop', ?, 'seed-device', ?, ?, 'manual_stop', ?, ?)`,
    );
    const past = (uid: number, org: number, pid: number, tid: number | null, notes: string, d: number, h: number, hours: number, tz: string) => {
      const s = daysAgo(d, h);
      const e = new Date(Date.parse(s) + hours * 3_600_000).toISOString();
      entry.run(uid, org, pid, tid, notes, s, e, tz, 800 * hours, 2400 * hours, s, e);
    };
    past(1, 2, 1, 1, "Map clustering", 3, 9, 2, "Europe/Lisbon");
    past(1, 3, 4, 6, "SSO callback", 2, 14, 1.5, "Europe/Lisbon");
    past(2, 4, 7, 9, "Case study copy", 4, 13, 3, "America/New_York");

    const note = db.prepare(
      "INSERT INTO notifications (user_id, organization_id, type, category, data_json, read_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
    );
    note.run(1, 2, "client.invitation_accepted", "general", JSON.stringify({ client_id: 1, message: "Northwind Logistics linked your account." }), daysAgo(30), daysAgo(30));
    note.run(1, 2, "project.preferences_updated", "preferences", JSON.stringify({ project_id: 1, message: "Fleet Dashboard tracking settings changed." }), null, daysAgo(1));
    note.run(2, 4, "general.welcome", "general", JSON.stringify({ message: "Welcome to Velmora." }), null, daysAgo(5));
  })();
}

export function demoAccounts(): DemoAccount[] {
  return [
    { email: "ana@example.com", password: DEMO_PASSWORD, user_ids: [1], description: "freelancer, clients Northwind Logistics (business, 500/month, own cap 200) and Globex (enterprise)" },
    { email: "ben@example.com", password: DEMO_PASSWORD, user_ids: [2], description: "freelancer without clients (project-first), starter plan, own cap 20" },
    { email: "morgan@example.com", password: DEMO_PASSWORD, user_ids: [3, 4, 5], description: "three personas: freelancer (3), client of Northwind (4), admin of Initech (5)" },
    { email: "clara@example.com", password: DEMO_PASSWORD, user_ids: [6], description: "client account (Northwind Logistics)" },
    { email: "olivia@example.com", password: DEMO_PASSWORD, user_ids: [7], description: "admin account by role slugs owner/manager (Globex)" },
  ];
}

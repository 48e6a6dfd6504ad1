import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import { passwordHashing } from "../src/auth.js";
import { ANA, BEN, CLARA, MORGAN, OLIVIA, startBackend } from "./helpers.js";

const api = await startBackend();
const { call, login } = api;

describe("auth", () => {
  const cases: { name: string; body: unknown; status: number; message?: RegExp }[] = [
    { name: "wrong password", body: { email: ANA, password: "nope" }, status: 422, message: /incorrect/ },
    { name: "unknown e-mail gives the same answer", body: { email: "nobody@example.com", password: "x" }, status: 422, message: /incorrect/ },
    { name: "missing password", body: { email: ANA }, status: 422, message: /password field is required/ },
    { name: "e-mail of wrong type", body: { email: 42, password: "x" }, status: 422, message: /email field must be a string/ },
    { name: "no body at all", body: undefined, status: 422, message: /JSON object/ },
  ];
  for (const c of cases) {
    it(`login refuses: ${c.name}`, async () => {
      const r = await call("POST", "/auth/login", { body: c.body });
      assert.equal(r.status, c.status);
      assert.match(r.body.message, c.message!);
    });
  }

  it("runs the password hash for an unknown e-mail as for a wrong password", async () => {
    for (const email of [ANA, "nobody@example.com"]) {
      const before = passwordHashing.runs;
      const r = await call("POST", "/auth/login", { body: { email, password: "wrong-password" } });
      assert.equal(r.status, 422);
      assert.equal(passwordHashing.runs - before, 1, email);
    }
  });

  it("single-persona login returns a token and the user record the client reads", async () => {
    const r = await call("POST", "/auth/login", { body: { email: ANA.toUpperCase(), password: "velmora-demo" } });
    assert.equal(r.status, 200);
    const u = r.body.data.user;
    assert.ok(r.body.data.token.length >= 40);
    assert.deepEqual(
      { id: u.id, account_type: u.account_type, simplified_role: u.simplified_role, timezone: u.timezone, organization_id: u.organization_id, org: u.organization.name },
      { id: 1, account_type: "freelancer", simplified_role: "freelancer", timezone: "Europe/Lisbon", organization_id: 1, org: "Ana Ribeiro Studio" },
    );
  });

  it("an admin known only by role slugs carries roles and no simplified_role", async () => {
    const me = await call("GET", "/auth/me", { token: await login(OLIVIA) });
    assert.equal(me.body.data.user.simplified_role, undefined);
    assert.deepEqual(me.body.data.user.roles.map((r: { slug: string }) => r.slug), ["owner", "manager"]);
    const clara = await call("GET", "/auth/me", { token: await login(CLARA) });
    assert.equal(clara.body.data.user.account_type, "client");
  });

  describe("multi-persona", () => {
    let pre: string;
    before(async () => {
      const r = await call("POST", "/auth/login", { body: { email: MORGAN, password: "velmora-demo" } });
      assert.equal(r.status, 200);
      assert.equal(r.body.data.requires_persona_selection, true);
      assert.equal(r.body.data.token, undefined);
      assert.deepEqual(
        r.body.data.personas.map((p: any) => [p.user_id, p.simplified_role, p.organization_name]),
        [[3, "freelancer", "Morgan Lee Design"], [4, "client", "Northwind Logistics"], [5, "admin", "Initech"]],
      );
      pre = r.body.data.pre_auth_token;
    });

    it("refuses a persona of another person, then selects one and is single-use", async () => {
      const foreign = await call("POST", "/auth/select-persona", { body: { pre_auth_token: pre, user_id: 1 } });
      assert.equal(foreign.status, 422);
      const ok = await call("POST", "/auth/select-persona", { body: { pre_auth_token: pre, user_id: 5 } });
      assert.equal(ok.status, 200);
      assert.equal(ok.body.data.user.id, 5);
      assert.equal(ok.body.data.user.simplified_role, "admin");
      const again = await call("POST", "/auth/select-persona", { body: { pre_auth_token: pre, user_id: 3 } });
      assert.equal(again.status, 401);
      assert.match(again.body.message, /invalid or expired/);
    });

    it("a made-up pre_auth_token is refused", async () => {
      const r = await call("POST", "/auth/select-persona", { body: { pre_auth_token: "forged", user_id: 3 } });
      assert.equal(r.status, 401);
    });
  });

  it("me answers 401 for a bad or missing token, and logout revokes the token", async () => {
    assert.equal((await call("GET", "/auth/me", { token: "garbage" })).status, 401);
    assert.equal((await call("GET", "/auth/me")).status, 401);
    const token = await login(BEN);
    assert.equal((await call("GET", "/auth/me", { token })).status, 200);
    // The client posts logout with a JSON content type and no body.
    const out = await call("POST", "/auth/logout", { token });
    assert.equal(out.status, 200);
    assert.equal((await call("GET", "/auth/me", { token })).status, 401);
  });

  it("stores tokens and passwords only as hashes", async () => {
    const token = await login(ANA);
    const dump = JSON.stringify(api.backend.db.prepare("SELECT * FROM tokens").all()) +
      JSON.stringify(api.backend.db.prepare("SELECT * FROM identities").all());
    assert.ok(!dump.includes(token));
    assert.ok(!dump.includes("velmora-demo"));
  });
});

describe("catalogue", () => {
  let ana: string;
  let ben: string;
  let clientToken: string;
  before(async () => {
    ana = await login(ANA);
    ben = await login(BEN);
    clientToken = await login(CLARA);
  });

  it("lists Ana's two clients in two organisations with their screenshot caps", async () => {
    const r = await call("GET", "/me/clients", { token: ana });
    assert.equal(r.status, 200);
    const byOrg = Object.fromEntries(r.body.data.map((c: any) => [c.organization_id, c]));
    assert.deepEqual(Object.keys(byOrg).sort(), ["2", "3"]);
    assert.equal(byOrg[2].plan_key, "business");
    assert.equal(byOrg[2].screenshots_cap, 200);
    assert.equal(byOrg[2].screenshots_remaining, 200);
    assert.equal(byOrg[3].plan_key, "enterprise");
    assert.equal(byOrg[3].screenshots_cap, null);
  });

  const cases: { name: string; who: () => string; path: string; org?: number; status: number; check?: (b: any) => void }[] = [
    { name: "non-freelancer gets 403 from /me/clients", who: () => clientToken, path: "/me/clients", status: 403 },
    { name: "a freelancer without clients gets an empty list", who: () => ben, path: "/me/clients", status: 200, check: (b) => assert.deepEqual(b.data, []) },
    {
      name: "client projects come newest first", who: () => ana, path: "/clients/1/projects", status: 200,
      check: (b) => assert.deepEqual(b.data.map((p: any) => p.name), ["Driver App", "Route Optimiser", "Fleet Dashboard"]),
    },
    { name: "projects of a client not linked to the user", who: () => ben, path: "/clients/1/projects", status: 404 },
    {
      name: "assigned tasks only", who: () => ana, path: "/projects/1/tasks?assigned_only=1", status: 200,
      check: (b) => assert.deepEqual(b.data.map((t: any) => [t.title, t.project_id]), [["Alerts panel", 1], ["Vehicle map view", 1]]),
    },
    { name: "all tasks", who: () => ana, path: "/projects/1/tasks", status: 200, check: (b) => assert.equal(b.data.length, 3) },
    { name: "tasks of a project in a foreign organisation", who: () => ben, path: "/projects/1/tasks?assigned_only=1", status: 404 },
    {
      name: "bootstrap for the project-first freelancer", who: () => ben, path: "/sync/bootstrap", status: 200,
      check: (b) => {
        assert.deepEqual(b.data.projects.map((p: any) => p.name), ["Bookkeeping", "Portfolio Site", "Open Source Work"]);
        assert.ok(b.data.tasks.every((t: any) => [7, 8, 9].includes(t.project_id)));
      },
    },
    {
      name: "bootstrap scoped by X-Organization-Id", who: () => ana, path: "/sync/bootstrap", org: 3, status: 200,
      check: (b) => assert.deepEqual(b.data.projects.map((p: any) => p.organization_id), [3, 3]),
    },
    { name: "a foreign X-Organization-Id is refused", who: () => ana, path: "/sync/bootstrap", org: 4, status: 403 },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const r = await call("GET", c.path, { token: c.who(), org: c.org });
      assert.equal(r.status, c.status, JSON.stringify(r.body));
      if (c.status >= 400) assert.equal(typeof r.body.message, "string");
      c.check?.(r.body);
    });
  }
});

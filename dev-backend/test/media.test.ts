import assert from "node:assert/strict";
import { createHash, randomUUID } from "node:crypto";
import { before, describe, it } from "node:test";
import { ANA, BEN, PNG_1PX, imageForm, startBackend } from "./helpers.js";

const { call, control, login } = await startBackend();

let ana: string;
let ben: string;
let anaEntry: number; // Northwind (business plan)
let benEntry: number;

before(async () => {
  ana = await login(ANA);
  ben = await login(BEN);
  anaEntry = (await call("POST", "/time-entries", { token: ana, org: 2, body: { project_id: 1 } })).body.data.id;
  benEntry = (await call("POST", "/time-entries", { token: ben, org: 4, body: { project_id: 7 } })).body.data.id;
});

const shotFields = (uid = randomUUID()) => ({
  type: "screen", captured_at: new Date().toISOString(), source: "desktop", client_uid: uid, is_final: "1",
});

describe("screenshots", () => {
  it("uploads once per client_uid; a repeat answers the stored record", async () => {
    const f = shotFields();
    const first = await call("POST", `/time-entries/${anaEntry}/screenshots`, { token: ana, org: 2, rawBody: imageForm(f, `screenshot_${f.client_uid}.webp`) });
    assert.equal(first.status, 201, JSON.stringify(first.body));
    assert.equal(first.body.data.client_uid, f.client_uid);
    assert.equal(first.body.data.sha256, createHash("sha256").update(PNG_1PX).digest("hex"));
    const again = await call("POST", `/time-entries/${anaEntry}/screenshots`, { token: ana, org: 2, rawBody: imageForm(f) });
    assert.equal(again.status, 200);
    assert.equal(again.body.data.id, first.body.data.id);
    const rec = await call("POST", "/screenshots/reconcile", { token: ana, body: { client_uids: [f.client_uid, "missing"] } });
    assert.equal(rec.body.status, "success");
    assert.deepEqual(rec.body.results.map((r: any) => r.status), ["existing", "not_found"]);
    const quota = await call("GET", "/me/screenshot-quota?organization_id=2", { token: ana });
    assert.deepEqual(
      [quota.body.data.plan_key, quota.body.data.user_cap, quota.body.data.user_used, quota.body.data.remaining],
      ["business", 200, 1, 199],
    );
  });

  const refusals: { name: string; entry: () => number; form: () => FormData | string; status: number; message: RegExp }[] = [
    { name: "unknown time entry", entry: () => 999999, form: () => imageForm(shotFields()), status: 404, message: /Time entry not found/ },
    { name: "someone else's entry", entry: () => benEntry, form: () => imageForm(shotFields()), status: 404, message: /Time entry not found/ },
    { name: "missing image", entry: () => anaEntry, form: () => { const f = new FormData(); for (const [k, v] of Object.entries(shotFields())) f.append(k, v); return f; }, status: 422, message: /image field is required/ },
    { name: "missing client_uid", entry: () => anaEntry, form: () => imageForm({ captured_at: new Date().toISOString() }), status: 422, message: /client_uid/ },
    { name: "a file that is not an image", entry: () => anaEntry, form: () => imageForm(shotFields(), "x.txt", "text/plain"), status: 422, message: /must be an image/ },
    { name: "a JSON body instead of a form", entry: () => anaEntry, form: () => "{}", status: 422, message: /multipart/ },
  ];
  for (const c of refusals) {
    it(`refuses: ${c.name}`, async () => {
      const r = await call("POST", `/time-entries/${c.entry()}/screenshots`, { token: ana, rawBody: c.form() });
      assert.equal(r.status, c.status, JSON.stringify(r.body));
      assert.match(r.body.message, c.message);
    });
  }

  it("answers 402 screenshot_quota_user, then screenshot_quota_org, and enterprise is unlimited", async () => {
    await control("PATCH", "/memberships", { user_id: 2, organization_id: 4, screenshots_cap: 1 });
    const upload = () => call("POST", `/time-entries/${benEntry}/screenshots`, { token: ben, rawBody: imageForm(shotFields()) });
    assert.equal((await upload()).status, 201);
    const userCap = await upload();
    assert.equal(userCap.status, 402);
    assert.equal(userCap.body.code, "screenshot_quota_user");
    await control("PATCH", "/memberships", { user_id: 2, organization_id: 4, screenshots_cap: null });
    await control("PATCH", "/organizations/4", { screenshots_cap: 1 });
    const orgCap = await upload();
    assert.equal(orgCap.status, 402);
    assert.equal(orgCap.body.code, "screenshot_quota_org");
    await control("PATCH", "/organizations/4", { plan_key: "enterprise" });
    assert.equal((await upload()).status, 201);
  });
});

describe("webcam captures", () => {
  it("uploads directly once per client_uid, and batch-sync answers synced/existing/failed per capture", async () => {
    const uid = randomUUID();
    const form = imageForm({ client_uid: uid, time_entry_id: String(anaEntry), captured_at: new Date().toISOString() }, `${uid}.webp`);
    const up = await call("POST", "/cam-captures/upload", { token: ana, rawBody: form });
    assert.equal(up.status, 201, JSON.stringify(up.body));
    const b64 = PNG_1PX.toString("base64");
    const fresh = randomUUID();
    const batch = await call("POST", "/cam-captures/batch-sync", {
      token: ana,
      body: {
        captures: [
          { client_uid: uid, time_entry_id: anaEntry, project_id: 1, captured_at: new Date().toISOString(), image_data: b64, width: 1, height: 1, mime_type: "image/webp" },
          { client_uid: fresh, time_entry_id: anaEntry, project_id: 1, captured_at: new Date().toISOString(), image_data: `data:image/webp;base64,${b64}`, width: 1, height: 1, mime_type: "image/webp" },
          { client_uid: randomUUID(), time_entry_id: benEntry, captured_at: new Date().toISOString(), image_data: b64 },
          { client_uid: randomUUID(), time_entry_id: anaEntry, captured_at: new Date().toISOString(), image_data: "" },
        ],
      },
    });
    assert.equal(batch.body.status, "success");
    assert.deepEqual(batch.body.results.map((r: any) => r.status), ["existing", "synced", "failed", "failed"]);
    assert.match(batch.body.results[2].error, /Time entry not found/);
    const rec = await call("POST", "/cam-captures/reconcile", { token: ana, body: { client_uids: [fresh, "nope"] } });
    assert.deepEqual(rec.body.results.map((r: any) => r.status), ["existing", "not_found"]);
    const rows = (await control("GET", `/tables/cam_captures?user_id=1`)).body.data;
    assert.equal(rows.length, 2);
  });
});

describe("usage", () => {
  const items = [{ type: "app", name: "Code", time_spent: 120 }, { type: "browser", name: "docs.example.org", time_spent: 30 }];

  it("is idempotent by operation_id and refuses the same id with another payload", async () => {
    const op = "a".repeat(64);
    const body = { usage_data: items, operation_id: op, payload_hash: "b".repeat(64) };
    const first = await call("POST", `/time-entries/${anaEntry}/usage`, { token: ana, body });
    assert.equal(first.status, 201);
    assert.equal(first.body.data.total_seconds, 150);
    const again = await call("POST", `/time-entries/${anaEntry}/usage`, { token: ana, body });
    assert.equal(again.status, 200);
    assert.equal(again.body.data.duplicate, true);
    const clash = await call("POST", `/time-entries/${anaEntry}/usage`, { token: ana, body: { ...body, payload_hash: "c".repeat(64) } });
    assert.equal(clash.status, 409);
    // Direct sends carry no operation id and are stored each time.
    assert.equal((await call("POST", `/time-entries/${anaEntry}/usage`, { token: ana, body: { usage_data: items } })).status, 201);
    const stored = (await control("GET", `/tables/usage_items?time_entry_id=${anaEntry}`)).body.data;
    assert.equal(stored.length, 4);
  });

  const bad: { name: string; body: unknown; message: RegExp }[] = [
    { name: "empty usage_data", body: { usage_data: [] }, message: /non-empty array/ },
    { name: "unknown type", body: { usage_data: [{ type: "game", name: "x", time_spent: 1 }] }, message: /"app" or "browser"/ },
    { name: "negative time", body: { usage_data: [{ type: "app", name: "x", time_spent: -1 }] }, message: /non-negative integer/ },
  ];
  for (const c of bad) {
    it(`refuses: ${c.name}`, async () => {
      const r = await call("POST", `/time-entries/${anaEntry}/usage`, { token: ana, body: c.body });
      assert.equal(r.status, 422);
      assert.match(r.body.message, c.message);
    });
  }
});

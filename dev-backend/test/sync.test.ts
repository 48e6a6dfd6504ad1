import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { before, describe, it } from "node:test";
import { ANA, BEN, minutesAgo, startBackend } from "./helpers.js";

const { call, control, login } = await startBackend();

const offline = (over: Record<string, unknown> = {}) => ({
  client_uid: randomUUID(), project_id: 7, task_id: 9, started_at: minutesAgo(50), ended_at: minutesAgo(40),
  notes: "offline work", is_billable: false, source: "desktop", mouse_count: 5, keyboard_count: 7, device_id: "dev-1",
  source_timezone: "America/New_York", ...over,
});

describe("offline promotion", () => {
  let ben: string;
  before(async () => { ben = await login(BEN); });

  it("is idempotent by client_uid and keeps the client_uid on the running server entry", async () => {
    const body = { client_uid: randomUUID(), project_id: 8, started_at: minutesAgo(5), is_billable: false, device_id: "dev-1" };
    const first = await call("POST", "/time-entries/reconcile-offline", { token: ben, org: 4, body });
    assert.equal(first.status, 201);
    assert.equal(first.body.data.client_uid, body.client_uid);
    assert.equal(first.body.data.ended_at, null);
    const again = await call("POST", "/time-entries/reconcile-offline", { token: ben, org: 4, body });
    assert.equal(again.status, 200);
    assert.equal(again.body.data.id, first.body.data.id);
    const running = await call("GET", "/time-entries/running", { token: ben, device: "dev-1" });
    assert.equal(running.body.data.id, first.body.data.id);
    assert.equal(running.body.data.running_on_this_device, true);
    await call("POST", `/time-entries/${first.body.data.id}/stop`, { token: ben, body: { reason: "promoted_offline_stop" } });
  });

  it("answers 409 timer_conflict with a stable conflict_id when a timer already runs elsewhere, then resolves by trimming", async () => {
    const other = await control("POST", "/time-entries", { user_id: 2, project_id: 9, started_at: minutesAgo(20), device_id: "desk" });
    const body = { client_uid: randomUUID(), project_id: 7, started_at: minutesAgo(30), is_billable: true };
    const r = await call("POST", "/time-entries/reconcile-offline", { token: ben, org: 4, body });
    assert.equal(r.status, 409);
    assert.equal(r.body.code, "timer_conflict");
    assert.equal(typeof r.body.conflict_id, "number");
    const again = await call("POST", "/time-entries/reconcile-offline", { token: ben, org: 4, body });
    assert.equal(again.body.conflict_id, r.body.conflict_id);

    const list = await call("GET", "/time-entries/sync-conflicts", { token: ben });
    const c = list.body.data.find((x: any) => x.id === r.body.conflict_id);
    assert.equal(c.client_uid, body.client_uid);
    assert.equal(c.client_started_at, body.started_at);
    assert.equal(typeof c.conflict_type, "string");

    const rec = await call("POST", "/sync/time-entries/reconcile", { token: ben, body: { client_uids: [body.client_uid] } });
    assert.deepEqual(rec.body.results, [{ client_uid: body.client_uid, status: "conflict", conflict_id: r.body.conflict_id }]);

    // The remote timer still runs, so the offline span keeps only the 10 minutes before it began.
    const res = await call("POST", `/time-entries/sync-conflicts/${r.body.conflict_id}/resolve`, { token: ben, body: { resolution: "accept_trimmed" } });
    assert.equal(res.status, 200);
    const trimmed = res.body.data.time_entry;
    assert.equal(trimmed.started_at, body.started_at);
    assert.equal(trimmed.ended_at, other.body.data.started_at);
    assert.equal(trimmed.client_uid, body.client_uid);
    const after = await call("POST", "/sync/time-entries/reconcile", { token: ben, body: { client_uids: [body.client_uid] } });
    assert.deepEqual(after.body.results, [{ client_uid: body.client_uid, status: "existing", server_id: trimmed.id }]);
    assert.equal((await call("GET", "/time-entries/sync-conflicts", { token: ben })).body.data.length, 0);
    // A repeat of the same resolution is harmless; the other one is refused.
    assert.equal((await call("POST", `/time-entries/sync-conflicts/${r.body.conflict_id}/resolve`, { token: ben, body: { resolution: "accept_trimmed" } })).status, 200);
    assert.equal((await call("POST", `/time-entries/sync-conflicts/${r.body.conflict_id}/resolve`, { token: ben, body: { resolution: "discard" } })).status, 422);
    await call("POST", "/time-entries/force-stop", { token: ben });
  });
});

describe("batch sync and reconcile", () => {
  let ben: string;
  let ana: string;
  before(async () => {
    ben = await login(BEN);
    ana = await login(ANA);
  });

  it("answers created, existing and errors by client_uid, and conflicts can be discarded", async () => {
    const a = offline({ started_at: minutesAgo(300), ended_at: minutesAgo(290) });
    const b = offline({ started_at: minutesAgo(280), ended_at: minutesAgo(270), task_id: null });
    const overlapsA = offline({ started_at: minutesAgo(295), ended_at: minutesAgo(285) });
    const stale = offline({ project_id: 999 });
    const first = await call("POST", "/sync/time-entries/batch", { token: ben, org: 4, body: { entries: [a, b] } });
    assert.equal(first.status, 200);
    assert.deepEqual(first.body.data.created.map((x: any) => x.client_uid), [a.client_uid, b.client_uid]);

    const second = await call("POST", "/sync/time-entries/batch", {
      token: ben, org: 4, body: { entries: [a, overlapsA, stale, { client_uid: "no-times", project_id: 7 }, "junk"] },
    });
    const d = second.body.data;
    assert.deepEqual(d.created, []);
    assert.deepEqual(d.existing, [{ client_uid: a.client_uid, id: first.body.data.created[0].id }]);
    const byIndex = Object.fromEntries(d.errors.map((e: any) => [e.index, e]));
    assert.equal(byIndex[1].code, "timer_conflict");
    assert.equal(byIndex[1].client_uid, overlapsA.client_uid);
    assert.equal(typeof byIndex[1].conflict_id, "number");
    assert.match(byIndex[2].error, /does not exist/);
    assert.match(byIndex[3].error, /ended_at field is required/);
    assert.equal(byIndex[4].client_uid, null);

    const disc = await call("POST", `/time-entries/sync-conflicts/${byIndex[1].conflict_id}/resolve`, { token: ben, body: { resolution: "discard" } });
    assert.equal(disc.status, 200);
    const rec = await call("POST", "/sync/time-entries/reconcile", {
      token: ben, body: { client_uids: [a.client_uid, overlapsA.client_uid, "never-seen"] },
    });
    assert.deepEqual(rec.body.results.map((r: any) => r.status), ["existing", "discarded", "not_found"]);
    assert.equal(rec.body.results[0].server_id, first.body.data.created[0].id);
  });

  it("leaves an entry whose conflict was discarded out of the batch answer, for the reconcile call to tell", async () => {
    const kept = offline({ started_at: minutesAgo(900), ended_at: minutesAgo(890) });
    await call("POST", "/sync/time-entries/batch", { token: ben, org: 4, body: { entries: [kept] } });
    const late = offline({ started_at: minutesAgo(895), ended_at: minutesAgo(885) });
    const r = await call("POST", "/sync/time-entries/batch", { token: ben, org: 4, body: { entries: [late] } });
    await call("POST", `/time-entries/sync-conflicts/${r.body.data.errors[0].conflict_id}/resolve`, { token: ben, body: { resolution: "discard" } });
    // Sent again (its answer was lost, or the client never heard of the discard).
    const again = await call("POST", "/sync/time-entries/batch", { token: ben, org: 4, body: { entries: [late] } });
    assert.equal(again.status, 200);
    assert.deepEqual(again.body.data, { created: [], existing: [], errors: [] });
    const rec = await call("POST", "/sync/time-entries/reconcile", { token: ben, body: { client_uids: [late.client_uid] } });
    assert.equal(rec.body.results[0].status, "discarded");
  });

  it("accept_trimmed drops only the overlap of a stopped offline entry", async () => {
    const server = offline({ started_at: minutesAgo(600), ended_at: minutesAgo(570) });
    await call("POST", "/sync/time-entries/batch", { token: ben, org: 4, body: { entries: [server] } });
    const late = offline({ started_at: minutesAgo(590), ended_at: minutesAgo(540) });
    const r = await call("POST", "/sync/time-entries/batch", { token: ben, org: 4, body: { entries: [late] } });
    const conflictId = r.body.data.errors[0].conflict_id;
    const res = await call("POST", `/time-entries/sync-conflicts/${conflictId}/resolve`, { token: ben, body: { resolution: "accept_trimmed" } });
    assert.equal(res.body.data.time_entry.started_at, server.ended_at);
    assert.equal(res.body.data.time_entry.ended_at, late.ended_at);
  });

  it("keeps each organisation's entries apart by X-Organization-Id", async () => {
    const inOrg3 = offline({ project_id: 4, task_id: null, started_at: minutesAgo(900), ended_at: minutesAgo(890) });
    const wrongOrg = await call("POST", "/sync/time-entries/batch", { token: ana, org: 2, body: { entries: [inOrg3] } });
    assert.match(wrongOrg.body.data.errors[0].error, /in your organization/);
    const rightOrg = await call("POST", "/sync/time-entries/batch", { token: ana, org: 3, body: { entries: [inOrg3] } });
    assert.equal(rightOrg.body.data.created.length, 1);
    const foreign = await call("POST", "/sync/time-entries/batch", { token: ana, org: 4, body: { entries: [inOrg3] } });
    assert.equal(foreign.status, 403);
    // Another user never sees Ana's client_uid.
    const ben2 = await call("POST", "/sync/time-entries/reconcile", { token: ben, body: { client_uids: [inOrg3.client_uid] } });
    assert.equal(ben2.body.results[0].status, "not_found");
  });

  const bad: { name: string; path: string; body: unknown; message: RegExp }[] = [
    { name: "batch without entries", path: "/sync/time-entries/batch", body: {}, message: /entries field must be an array/ },
    { name: "reconcile with a non-array", path: "/sync/time-entries/reconcile", body: { client_uids: "x" }, message: /must be an array/ },
    { name: "reconcile with a number inside", path: "/sync/time-entries/reconcile", body: { client_uids: [1] }, message: /non-empty string/ },
    { name: "promotion without client_uid", path: "/time-entries/reconcile-offline", body: { project_id: 7 }, message: /client_uid field is required/ },
    { name: "resolve with an unknown resolution", path: "/time-entries/sync-conflicts/1/resolve", body: { resolution: "keep_both" }, message: /accept_trimmed/ },
  ];
  for (const c of bad) {
    it(`refuses: ${c.name}`, async () => {
      const r = await call("POST", c.path, { token: ben, body: c.body });
      assert.equal(r.status, 422);
      assert.match(r.body.message, c.message);
    });
  }
});

import assert from "node:assert/strict";
import { before, beforeEach, describe, it } from "node:test";
import { ANA, BEN, MORGAN, minutesAgo, startBackend } from "./helpers.js";

const { call, control, login } = await startBackend();

describe("time entries", () => {
  let ana: string;
  let ben: string;
  before(async () => {
    ana = await login(ANA);
    ben = await login(BEN);
  });
  beforeEach(async () => {
    await call("POST", "/time-entries/force-stop", { token: ana });
    await call("POST", "/time-entries/force-stop", { token: ben });
  });

  it("starts, refuses a second start with 409 'already running', and stops once", async () => {
    const start = await call("POST", "/time-entries", {
      token: ana, org: 2, device: "dev-A",
      body: { project_id: 1, task_id: 2, notes: "map work", source_timezone: "Europe/Lisbon", started_at: minutesAgo(30) },
    });
    assert.equal(start.status, 201);
    const e = start.body.data;
    assert.equal(e.is_running, true);
    assert.equal(e.ended_at, null);
    assert.equal(e.duration_seconds, null);
    assert.equal(e.device_id, "dev-A");
    assert.equal(e.running_on_this_device, true);
    assert.equal(e.project.name, "Fleet Dashboard");
    assert.equal(e.source, "desktop");

    const second = await call("POST", "/time-entries", { token: ana, org: 2, body: { project_id: 2 } });
    assert.equal(second.status, 409);
    assert.match(second.body.message, /already running/);

    const elsewhere = await call("GET", "/time-entries/running", { token: ana, device: "dev-B" });
    assert.equal(elsewhere.body.data.id, e.id);
    assert.equal(elsewhere.body.data.running_on_this_device, false);

    const stop = await call("POST", `/time-entries/${e.id}/stop`, {
      token: ana, org: 2, body: { reason: "manual_stop", notes: "done", mouse_count: 12, keyboard_count: 34 },
    });
    assert.equal(stop.status, 200);
    assert.equal(stop.body.data.is_running, false);
    assert.equal(stop.body.data.notes, "done");
    assert.equal(stop.body.data.mouse_count, 12);
    assert.ok(stop.body.data.duration_seconds >= 1799);
    assert.match(stop.body.data.formatted_duration, /^0h (29|30)m$/);

    const again = await call("POST", `/time-entries/${e.id}/stop`, { token: ana, body: {} });
    assert.equal(again.status, 422);
    assert.match(again.body.message, /not running/);
    assert.equal((await call("GET", "/time-entries/running", { token: ana })).body.data, null);
  });

  const refusals: { name: string; method: string; path: string; body?: unknown; org?: number; status: number; message: RegExp }[] = [
    { name: "unknown entry id", method: "GET", path: "/time-entries/999999", status: 404, message: /Time entry not found/ },
    { name: "stop of an unknown id", method: "POST", path: "/time-entries/999999/stop", body: {}, status: 404, message: /Time entry not found/ },
    { name: "Ben's entry seen by Ana", method: "GET", path: "/time-entries/3", status: 404, message: /Time entry not found/ },
    { name: "start without project", method: "POST", path: "/time-entries", body: {}, status: 422, message: /project_id field is required/ },
    { name: "start with a string project", method: "POST", path: "/time-entries", body: { project_id: "abc" }, status: 422, message: /must be an integer/ },
    { name: "start in a project of a foreign organisation", method: "POST", path: "/time-entries", body: { project_id: 7 }, status: 422, message: /does not exist/ },
    { name: "project outside the active organisation", method: "POST", path: "/time-entries", org: 3, body: { project_id: 1 }, status: 422, message: /in your organization/ },
    { name: "task of another project", method: "POST", path: "/time-entries", body: { project_id: 1, task_id: 6 }, status: 422, message: /task does not exist/ },
    { name: "bad time zone", method: "POST", path: "/time-entries", body: { project_id: 1, source_timezone: "Mars/Olympus" }, status: 422, message: /time zone/ },
    { name: "bad started_at", method: "POST", path: "/time-entries", body: { project_id: 1, started_at: "yesterday" }, status: 422, message: /ISO 8601/ },
    { name: "PATCH with nothing to change", method: "PATCH", path: "/time-entries/1", body: { colour: "red" }, status: 422, message: /Nothing to update/ },
  ];
  for (const c of refusals) {
    it(`refuses: ${c.name}`, async () => {
      const r = await call(c.method, c.path, { token: ana, org: c.org, body: c.body });
      assert.equal(r.status, c.status, JSON.stringify(r.body));
      assert.match(r.body.message, c.message);
    });
  }

  it("PATCH changes notes, and force-stop stops a timer started on another device", async () => {
    const remote = await control("POST", "/time-entries", { user_id: 2, project_id: 7, device_id: "laptop-2" });
    assert.equal(remote.status, 201);
    const id = remote.body.data.id;
    const patched = await call("PATCH", `/time-entries/${id}`, { token: ben, body: { notes: "from desk" } });
    assert.equal(patched.body.data.notes, "from desk");
    const blocked = await call("POST", "/time-entries", { token: ben, body: { project_id: 8 } });
    assert.equal(blocked.status, 409);
    const forced = await call("POST", "/time-entries/force-stop", { token: ben });
    assert.equal(forced.status, 200);
    assert.equal(forced.body.data.id, id);
    assert.equal(forced.body.data.is_running, false);
    assert.equal((await call("POST", "/time-entries", { token: ben, body: { project_id: 8 } })).status, 201);
  });

  it("a remote stop is seen by the client as 'not running'", async () => {
    const s = await call("POST", "/time-entries", { token: ben, body: { project_id: 9 } });
    await control("POST", `/time-entries/${s.body.data.id}/stop`, {});
    const r = await call("POST", `/time-entries/${s.body.data.id}/stop`, { token: ben, body: {} });
    assert.match(r.body.message, /not running/);
  });

  it("today's summary counts only today's part of entries in the user's time zone", async () => {
    // Morgan lives in Sydney and has no other entries; one from 10 minutes ago counts up to local midnight at most.
    const morgan = await login(MORGAN, 3);
    await call("POST", "/time-entries", { token: morgan, body: { project_id: 10, started_at: minutesAgo(10) } });
    const r = await call("GET", "/reports/today-summary", { token: morgan });
    assert.equal(r.status, 200);
    const s = r.body.data;
    assert.equal(s.is_currently_running, true);
    assert.equal(s.entries_count, 1);
    const localDate = new Intl.DateTimeFormat("en-CA", { timeZone: "Australia/Sydney" }).format(new Date());
    assert.equal(s.date, localDate);
    assert.ok(s.total_seconds > 0 && s.total_seconds <= 610, String(s.total_seconds));
    assert.match(s.formatted_total_time, /^0h \d+m$/);
    assert.deepEqual(s.projects.map((p: any) => p.project_name), ["Brand Refresh"]);
    for (const k of ["completed_entries_count", "screenshots_count", "cam_captures_count", "mouse_count", "keyboard_count", "activity_score"]) {
      assert.equal(typeof s[k], "number", k);
    }
  });
});

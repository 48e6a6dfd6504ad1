import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { before, describe, it } from "node:test";
import { BEN, startBackend } from "./helpers.js";

const { backend, call, control, login } = await startBackend();

let ben: string;
before(async () => { ben = await login(BEN); });

describe("control API", () => {
  it("answers only with the start-up token, for its loopback host name, and takes JSON bodies only", async () => {
    const url = `${backend.controlUrl}/reset`;
    const token = backend.controlToken;
    const json = { "Content-Type": "application/json" };
    const cases: { name: string; headers: Record<string, string>; body?: string; status: number }[] = [
      { name: "no token", headers: json, body: "{}", status: 401 },
      { name: "wrong token", headers: { ...json, "X-Control-Token": token.replace(/.$/, "x") }, body: "{}", status: 401 },
      { name: "a form post, as a web page in a browser could send", headers: { "Content-Type": "application/x-www-form-urlencoded", "X-Control-Token": token }, body: "seed=true", status: 415 },
      { name: "a text body", headers: { "Content-Type": "text/plain", "X-Control-Token": token }, body: "{}", status: 415 },
    ];
    const since = (await control("GET", "/state")).body.data.last_request_id;
    await call("GET", "/health");
    for (const c of cases) {
      const r = await fetch(url, { method: "POST", headers: c.headers, body: c.body });
      assert.equal(r.status, c.status, c.name);
    }
    // fetch() will not send another Host, as a DNS-rebound page would: use a raw request.
    const rebound = await new Promise<number>((resolve, reject) => {
      const req = httpRequest(url, { method: "POST", headers: { ...json, Host: "attacker.example", "X-Control-Token": token } }, (res) => {
        res.resume();
        resolve(res.statusCode ?? 0);
      });
      req.on("error", reject);
      req.end("{}");
    });
    assert.equal(rebound, 403, "another host name (DNS rebinding)");
    // None of them reset anything: the request log still has the call made before.
    assert.equal((await control("GET", `/requests?since=${since}&path=/health`)).body.data.length, 1);
    const state = await fetch(`${backend.controlUrl}/state`, { headers: { "X-Control-Token": token } });
    assert.equal(state.status, 200);
  });

  it("records every request with its headers and body", async () => {
    const since = (await control("GET", "/state")).body.data.last_request_id;
    await call("POST", "/time-entries", { token: ben, org: 4, device: "dev-xyz", body: { project_id: 8 } });
    const log = (await control("GET", `/requests?since=${since}&path=/time-entries`)).body.data;
    assert.equal(log.length, 1);
    const r = log[0];
    assert.equal(r.method, "POST");
    assert.equal(r.status, 201);
    assert.equal(r.headers["x-client"], "desktop");
    assert.equal(r.headers["x-device-id"], "dev-xyz");
    assert.equal(r.headers["x-organization-id"], "4");
    assert.equal(r.headers.authorization, `Bearer ***${ben.slice(-4)}`);
    assert.deepEqual(r.body, { project_id: 8 });
    const logins = (await control("GET", "/requests?path=/auth/login")).body.data;
    assert.equal(logins.at(-1).body.password, "[redacted]");
    await call("POST", "/time-entries/force-stop", { token: ben });
  });

  it("injects a status and body, a delay, and a dropped connection, per route and for a number of requests", async () => {
    await control("POST", "/faults", { method: "GET", path: "/time-entries/running", status: 503, body: { message: "Maintenance", code: "down" }, times: 1 });
    const failed = await call("GET", "/time-entries/running", { token: ben });
    assert.deepEqual([failed.status, failed.body], [503, { message: "Maintenance", code: "down" }]);
    assert.equal((await call("GET", "/time-entries/running", { token: ben })).status, 200);

    await control("POST", "/faults", { path: "/auth/me", status: 500, body: "<html>oops</html>", times: 1 });
    const html = await call("GET", "/auth/me", { token: ben });
    assert.equal(html.status, 500);
    assert.equal(html.body, "<html>oops</html>");

    // A delay beyond the caller's time limit looks like a timeout to it.
    const slow = await control("POST", "/faults", { path: "/notifications/*", delay_ms: 1500 });
    await assert.rejects(call("GET", "/notifications/unread-count", { token: ben, timeoutMs: 200 }), /TimeoutError|aborted/);
    await control("DELETE", `/faults/${slow.body.data.id}`);
    const logged = (await control("GET", "/requests?path=/notifications/unread-count")).body.data.at(-1);
    assert.equal(logged.fault_id, slow.body.data.id);

    await control("POST", "/faults", { path: "/sync/bootstrap", drop: true, times: 1 });
    await assert.rejects(call("GET", "/sync/bootstrap", { token: ben }));
    assert.equal((await call("GET", "/sync/bootstrap", { token: ben })).status, 200);
    assert.deepEqual((await control("GET", "/faults")).body.data, []);

    // A lost answer: the entry is created, the caller only sees the connection close.
    await control("POST", "/faults", { method: "POST", path: "/time-entries", drop_answer: true, times: 1 });
    await assert.rejects(call("POST", "/time-entries", { token: ben, body: { project_id: 9 } }));
    const running = await call("GET", "/time-entries/running", { token: ben });
    assert.equal(running.body.data.project_id, 9);
    await call("POST", "/time-entries/force-stop", { token: ben });
  });

  it("takes the API down with refused connections and brings it back with the same data", async () => {
    const started = await call("POST", "/time-entries", { token: ben, body: { project_id: 9 } });
    await control("POST", "/api/down");
    await assert.rejects(fetch(`${backend.apiBaseUrl}/health`), (e: any) => /ECONNREFUSED/.test(String(e.cause?.code ?? e.cause)));
    assert.equal((await control("GET", "/state")).body.data.api_up, false);
    await control("POST", "/api/up");
    const running = await call("GET", "/time-entries/running", { token: ben });
    assert.equal(running.body.data.id, started.body.data.id);
    await call("POST", "/time-entries/force-stop", { token: ben });
  });

  it("answers the web view's cross-origin preflight for channel authorisation", async () => {
    const r = await fetch(`${backend.apiBaseUrl}/broadcasting/auth`, {
      method: "OPTIONS",
      headers: { Origin: "velmora://app", "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "authorization,content-type" },
    });
    assert.equal(r.status, 204);
    assert.equal(r.headers.get("access-control-allow-origin"), "velmora://app");
    assert.match(r.headers.get("access-control-allow-headers") ?? "", /Authorization/);
  });

  it("is only served on loopback", async () => {
    const addr = backend.control!.server.address() as { address: string };
    assert.equal(addr.address, "127.0.0.1");
  });
});

describe("bad input never breaks the server", () => {
  // `foreign`: answered by the web server, not by the API, so without the API's `message`
  // (the client must not read it as the backend saying its data is gone).
  const cases: { name: string; method: string; path: string; raw?: string; body?: unknown; status: number; foreign?: true }[] = [
    { name: "malformed JSON", method: "POST", path: "/time-entries", raw: "{project_id:", status: 400 },
    { name: "JSON array body", method: "POST", path: "/time-entries", raw: "[1,2]", status: 422 },
    { name: "JSON string body", method: "POST", path: "/auth/login", raw: '"hi"', status: 422 },
    { name: "huge integer", method: "POST", path: "/time-entries", body: { project_id: 1e300 }, status: 422 },
    { name: "non-numeric path id", method: "GET", path: "/time-entries/abc", status: 404 },
    { name: "id beyond range", method: "POST", path: "/time-entries/99999999999999999999/stop", body: {}, status: 404 },
    { name: "organisation header not a number", method: "GET", path: "/sync/bootstrap", status: 422 },
    { name: "unknown route", method: "GET", path: "/nowhere", status: 404, foreign: true },
    { name: "unknown route under a known one", method: "POST", path: "/sync/time-entries/batch/v2", body: { entries: [] }, status: 404, foreign: true },
    { name: "batch of non-objects", method: "POST", path: "/sync/time-entries/batch", body: { entries: [null, 3, []] }, status: 200 },
    { name: "webcam batch of junk", method: "POST", path: "/cam-captures/batch-sync", body: { captures: [{ client_uid: "x", time_entry_id: "nope", captured_at: "x", image_data: "***" }] }, status: 200 },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const before = await control("GET", "/tables/time_entries");
      const r = await call(c.method, c.path, {
        token: ben, rawBody: c.raw, body: c.body,
        headers: c.name.startsWith("organisation") ? { "X-Organization-Id": "four" } : {},
      });
      assert.equal(r.status, c.status, JSON.stringify(r.body));
      assert.equal(typeof r.body, "object");
      if (c.foreign) assert.equal(r.body.message, undefined);
      else if (c.status >= 400) assert.ok(r.body.message.length > 0);
      assert.deepEqual((await control("GET", "/tables/time_entries")).body.data, before.body.data);
    });
  }
});

describe("update manifest", () => {
  const hasMinisign = (() => {
    try { execFileSync("minisign", ["-v"], { stdio: "ignore" }); return true; } catch { return false; }
  })();

  it("offers the configured version with an artifact whose minisign signature verifies", { skip: !hasMinisign && "minisign is not installed" }, async () => {
    await control("PUT", "/update", { version: "1.2.0", notes: "Fixes" });
    const r = await call("GET", `${backend.apiBaseUrl}/desktop/update-manifest/windows/x86_64/1.0.5`);
    assert.equal(r.status, 200);
    assert.equal(r.body.version, "1.2.0");
    assert.equal(r.body.notes, "Fixes");
    assert.ok(!Number.isNaN(Date.parse(r.body.pub_date)));
    const entry = r.body.platforms["windows-x86_64"];
    const artifact = Buffer.from(await (await fetch(entry.url)).arrayBuffer());
    const keyInfo = (await control("GET", "/update")).body.data;
    assert.equal(keyInfo.public_key_base64.length, 152);
    const dir = mkdtempSync(join(tmpdir(), "velmora-verify-"));
    writeFileSync(join(dir, "artifact"), artifact);
    writeFileSync(join(dir, "artifact.minisig"), Buffer.from(entry.signature, "base64"));
    writeFileSync(join(dir, "key.pub"), Buffer.from(keyInfo.public_key_base64, "base64"));
    const out = execFileSync("minisign", ["-V", "-p", join(dir, "key.pub"), "-m", join(dir, "artifact")], { encoding: "utf8" });
    assert.match(out, /verified/);
    // The signed comment names the version and the platform, so the manifest cannot relabel it.
    assert.match(out, /Trusted comment: velmora 1\.2\.0 windows-x86_64/);
    // A changed artifact no longer matches the signature.
    writeFileSync(join(dir, "artifact"), Buffer.concat([artifact, Buffer.from("x")]));
    assert.throws(() => execFileSync("minisign", ["-V", "-p", join(dir, "key.pub"), "-m", join(dir, "artifact")], { stdio: "pipe" }));
  });

  it("refuses odd path parts", async () => {
    const r = await call("GET", `${backend.apiBaseUrl}/desktop/update-manifest/win%20dows/x86_64/1.0.5`);
    assert.equal(r.status, 422);
  });
});


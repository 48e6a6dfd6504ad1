import assert from "node:assert/strict";
import { before, describe, it } from "node:test";
import PusherModule from "pusher-js";
import { WebSocket } from "ws";
import { ANA, BEN, startBackend } from "./helpers.js";
import { signChannel } from "../src/realtime.js";

// The package is CommonJS; its class sits on `default` or is the module itself depending on the loader.
const Pusher = ((PusherModule as any).default ?? PusherModule) as typeof PusherModule.default;

const { backend, call, control, login } = await startBackend();

let ana: string;
let ben: string;
before(async () => {
  ana = await login(ANA);
  ben = await login(BEN);
});

describe("effective preferences", () => {
  const cases: { name: string; project: number; status: number; check?: (d: any) => void }[] = [
    {
      name: "enforced with a per-setting lock map", project: 1, status: 200,
      check: (d) => {
        assert.equal(d.is_locked, true);
        assert.equal(d.has_enforced_prefs, true);
        assert.equal(d.client_owner_id, 2);
        assert.equal(d.lock_state.screenshotInterval, true);
        assert.equal(d.lock_state.idleTimeout, false);
        assert.equal(d.effective_prefs.screenshot_interval_minutes, 10);
      },
    },
    { name: "server defaults, nothing locked", project: 2, status: 200, check: (d) => { assert.equal(d.is_locked, false); assert.equal(d.lock_state, undefined); } },
    { name: "a project without preferences", project: 3, status: 404 },
    { name: "fully enforced without a lock map", project: 4, status: 200, check: (d) => { assert.equal(d.is_locked, true); assert.equal(d.lock_state, undefined); } },
    { name: "a project of a foreign organisation", project: 7, status: 404 },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const r = await call("GET", `/projects/${c.project}/effective-preferences`, { token: ana });
      assert.equal(r.status, c.status, JSON.stringify(r.body));
      if (c.status === 404) assert.equal(typeof r.body.message, "string");
      else c.check!(r.body.data);
    });
  }

  it("all-null preferences are answered as stored", async () => {
    const r = await call("GET", "/projects/7/effective-preferences", { token: ben });
    assert.equal(r.body.data.has_enforced_prefs, false);
    assert.ok(Object.values(r.body.data.effective_prefs).every((v) => v === null));
  });
});

describe("notifications", () => {
  it("lists with meta, filters unread and category, counts, reads, reads all and clears", async () => {
    for (let i = 0; i < 3; i++) await control("POST", "/notifications", { user_id: 2, type: "general.message", category: "general", data_json: { n: i } });
    await control("POST", "/notifications", { user_id: 2, type: "project.preferences_updated", category: "preferences", data_json: { project_id: 7 } });
    const count = async () => (await call("GET", "/notifications/unread-count", { token: ben })).body.data.total;
    assert.equal(await count(), 5); // 4 new + 1 seeded

    const page = await call("GET", "/notifications?per_page=2", { token: ben });
    assert.equal(page.body.data.length, 2);
    assert.deepEqual(page.body.meta, { current_page: 1, last_page: 3, per_page: 2, total: 5 });
    assert.ok(page.body.data[0].id > page.body.data[1].id);
    const n = page.body.data[0];
    assert.equal(n.type, "project.preferences_updated");
    assert.deepEqual(n.data_json, { project_id: 7 });
    assert.equal(n.read_at, null);

    const read = await call("POST", `/notifications/${n.id}/read`, { token: ben });
    assert.notEqual(read.body.data.read_at, null);
    assert.equal((await call("GET", "/notifications?unread=1&per_page=50", { token: ben })).body.meta.total, 4);
    assert.equal((await call("GET", "/notifications?category=preferences", { token: ben })).body.meta.total, 1);

    await call("POST", "/notifications/read-all", { token: ben, body: { category: "general" } });
    assert.equal(await count(), 0);
    assert.equal((await call("POST", `/notifications/${n.id}/read`, { token: ana })).status, 404);
    const cleared = await call("DELETE", "/notifications/clear-all", { token: ben });
    assert.equal(cleared.body.data.deleted, 5);
    assert.equal((await call("GET", "/notifications", { token: ben })).body.meta.total, 0);
    assert.equal((await call("GET", "/notifications?per_page=zero", { token: ben })).status, 422);
  });
});

describe("realtime channel", () => {
  const cases: { name: string; body: unknown; token?: () => string; status: number }[] = [
    { name: "own channel", body: { socket_id: "123.456", channel_name: "private-App.Models.User.1" }, status: 200 },
    { name: "someone else's channel", body: { socket_id: "123.456", channel_name: "private-App.Models.User.2" }, status: 403 },
    { name: "malformed socket id", body: { socket_id: "abc", channel_name: "private-App.Models.User.1" }, status: 422 },
    { name: "no token", body: { socket_id: "123.456", channel_name: "private-App.Models.User.1" }, token: () => "", status: 401 },
  ];
  for (const c of cases) {
    it(`broadcasting/auth: ${c.name}`, async () => {
      const r = await call("POST", "/broadcasting/auth", { token: c.token ? c.token() : ana, body: c.body });
      assert.equal(r.status, c.status);
      if (c.status === 200) {
        const key = backend.ctx.config.pusherKey;
        assert.equal(r.body.auth, `${key}:${signChannel(backend.ctx.config.pusherSecret, "123.456", "private-App.Models.User.1")}`);
      }
    });
  }

  it("a pusher-js client subscribes to the private user channel and receives notification.created", async () => {
    const client = new Pusher(backend.ctx.config.pusherKey, {
      cluster: "local",
      wsHost: "127.0.0.1",
      wsPort: backend.realtimePort,
      forceTLS: false,
      enabledTransports: ["ws"],
      disableStats: true,
      // Authorised the way the desktop app does it: a JSON POST with the bearer token.
      channelAuthorization: {
        endpoint: `${backend.apiBaseUrl}/broadcasting/auth`,
        transport: "ajax",
        customHandler: async ({ socketId, channelName }: { socketId: string; channelName: string }, callback: (e: Error | null, a: any) => void) => {
          const r = await call("POST", "/broadcasting/auth", { token: ana, body: { socket_id: socketId, channel_name: channelName } });
          if (r.status === 200) callback(null, r.body);
          else callback(new Error(r.body.message), null);
        },
      },
    });
    try {
      const channel = client.subscribe("private-App.Models.User.1");
      await new Promise<void>((resolve, reject) => {
        channel.bind("pusher:subscription_succeeded", () => resolve());
        channel.bind("pusher:subscription_error", (e: unknown) => reject(new Error(JSON.stringify(e))));
      });
      const received = new Promise<any>((resolve) => channel.bind("notification.created", resolve));
      const created = await control("POST", "/notifications", { user_id: 1, type: "project.preferences_updated", data_json: { project_id: 1 } });
      assert.equal(created.body.subscribers, 1);
      const payload = await received;
      assert.equal(payload.id, created.body.data.id);
      assert.deepEqual(payload.data_json, { project_id: 1 });

      // A preference change from the control API reaches the same channel.
      const next = new Promise<any>((resolve) => channel.bind("notification.created", resolve));
      await control("PUT", "/projects/3/preferences", { is_locked: true, has_enforced_prefs: true, effective_prefs: { screenshot_interval_minutes: 2 } });
      assert.deepEqual((await next).data_json, { project_id: 3 });

      client.unsubscribe("private-App.Models.User.1");
      await new Promise((r) => setTimeout(r, 100));
      assert.equal(backend.realtime.subscriberCount("private-App.Models.User.1"), 0);
    } finally {
      client.disconnect();
    }
  });

  it("speaks the protocol: connection_established, ping/pong, and refuses a forged signature", async () => {
    const ws = new WebSocket(`ws://127.0.0.1:${backend.realtimePort}/app/${backend.ctx.config.pusherKey}?protocol=7&client=js`);
    const messages: any[] = [];
    const next = () => new Promise<any>((resolve) => {
      const check = () => (messages.length ? resolve(messages.shift()) : setTimeout(check, 10));
      check();
    });
    ws.onmessage = (m) => messages.push(JSON.parse(String(m.data)));
    const hello = await next();
    assert.equal(hello.event, "pusher:connection_established");
    const { socket_id } = JSON.parse(hello.data);
    assert.match(socket_id, /^\d+\.\d+$/);
    ws.send(JSON.stringify({ event: "pusher:ping", data: {} }));
    assert.equal((await next()).event, "pusher:pong");
    ws.send(JSON.stringify({ event: "pusher:subscribe", data: { channel: "private-App.Models.User.2", auth: `${backend.ctx.config.pusherKey}:${"0".repeat(64)}` } }));
    assert.equal((await next()).event, "pusher:error");
    assert.equal(backend.realtime.subscriberCount("private-App.Models.User.2"), 0);
    ws.close();
  });
});

import { createHmac, randomInt, timingSafeEqual } from "node:crypto";
import type { IncomingMessage, Server } from "node:http";
import type { Duplex } from "node:stream";
import type { FastifyInstance } from "fastify";
import { WebSocketServer, type WebSocket } from "ws";
import { ApiError, type AppContext, type Broadcaster, bodyObject, requireUser, strField } from "./http.js";

const ACTIVITY_TIMEOUT_S = 120;

export function signChannel(secret: string, socketId: string, channel: string): string {
  return createHmac("sha256", secret).update(`${socketId}:${channel}`).digest("hex");
}

interface Conn { ws: WebSocket; socketId: string; channels: Set<string> }

/** A server for the Pusher Channels protocol (version 7) over WebSocket, private and public channels. */
export class RealtimeServer implements Broadcaster {
  private wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 });
  private conns = new Set<Conn>();

  constructor(private key: string, private secret: string) {}

  /** Takes WebSocket upgrades on `/app/{key}` of the given HTTP server. */
  attach(server: Server): void {
    server.on("upgrade", (req: IncomingMessage, socket: Duplex, head: Buffer) => {
      const path = (req.url ?? "").split("?")[0];
      if (!path.startsWith("/app/")) {
        socket.destroy();
        return;
      }
      this.wss.handleUpgrade(req, socket, head, (ws) => this.onConnection(ws, decodeURIComponent(path.slice(5))));
    });
  }

  private send(ws: WebSocket, msg: Record<string, unknown>): void {
    if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(msg));
  }

  private onConnection(ws: WebSocket, appKey: string): void {
    if (appKey !== this.key) {
      this.send(ws, { event: "pusher:error", data: { code: 4001, message: `App key ${appKey} not in this cluster.` } });
      ws.close(4001, "Unknown app key");
      return;
    }
    const conn: Conn = { ws, socketId: `${randomInt(1, 2 ** 31)}.${randomInt(1, 2 ** 31)}`, channels: new Set() };
    this.conns.add(conn);
    ws.on("close", () => this.conns.delete(conn));
    ws.on("error", () => this.conns.delete(conn));
    ws.on("message", (raw) => this.onMessage(conn, raw.toString()));
    this.send(ws, {
      event: "pusher:connection_established",
      data: JSON.stringify({ socket_id: conn.socketId, activity_timeout: ACTIVITY_TIMEOUT_S }),
    });
  }

  private onMessage(conn: Conn, text: string): void {
    let msg: { event?: unknown; data?: unknown; channel?: unknown };
    try {
      msg = JSON.parse(text);
    } catch {
      this.send(conn.ws, { event: "pusher:error", data: { code: null, message: "Malformed message." } });
      return;
    }
    let data = msg.data as Record<string, unknown> | string | undefined;
    if (typeof data === "string") {
      try { data = JSON.parse(data); } catch { /* left as text */ }
    }
    const d = (data && typeof data === "object" ? data : {}) as Record<string, unknown>;
    switch (msg.event) {
      case "pusher:ping":
        this.send(conn.ws, { event: "pusher:pong", data: "{}" });
        return;
      case "pusher:pong":
        return;
      case "pusher:subscribe": {
        const channel = typeof d.channel === "string" ? d.channel : "";
        if (!channel) return;
        if (channel.startsWith("private-") || channel.startsWith("presence-")) {
          const auth = typeof d.auth === "string" ? d.auth : "";
          if (!this.authValid(conn.socketId, channel, auth)) {
            this.send(conn.ws, {
              event: "pusher:error",
              data: { code: null, message: `Invalid signature: Expected HMAC SHA256 hex digest of ${conn.socketId}:${channel}` },
            });
            return;
          }
        }
        conn.channels.add(channel);
        this.send(conn.ws, { event: "pusher_internal:subscription_succeeded", channel, data: "{}" });
        return;
      }
      case "pusher:unsubscribe":
        if (typeof d.channel === "string") conn.channels.delete(d.channel);
        return;
      default:
        return; // client events are not enabled
    }
  }

  private authValid(socketId: string, channel: string, auth: string): boolean {
    const expected = Buffer.from(`${this.key}:${signChannel(this.secret, socketId, channel)}`);
    const got = Buffer.from(auth);
    return got.length === expected.length && timingSafeEqual(got, expected);
  }

  broadcast(channel: string, event: string, data: unknown): number {
    let n = 0;
    for (const c of this.conns) {
      if (c.channels.has(channel)) {
        this.send(c.ws, { event, channel, data: JSON.stringify(data) });
        n++;
      }
    }
    return n;
  }

  subscriberCount(channel: string): number {
    let n = 0;
    for (const c of this.conns) if (c.channels.has(channel)) n++;
    return n;
  }

  disconnectAll(): void {
    for (const c of this.conns) c.ws.terminate();
    this.conns.clear();
  }

  close(): void {
    this.disconnectAll();
    this.wss.close();
  }
}

export function registerBroadcastAuth(app: FastifyInstance, ctx: AppContext): void {
  app.post("/broadcasting/auth", async (req) => {
    const user = requireUser(ctx, req);
    const b = bodyObject(req);
    const socketId = strField(b, "socket_id", { required: true, max: 64 })!;
    const channel = strField(b, "channel_name", { required: true, max: 200 })!;
    if (!/^\d+\.\d+$/.test(socketId)) throw new ApiError(422, "The socket_id is not valid.", "validation_failed");
    if (channel !== `private-App.Models.User.${user.id}`) {
      throw new ApiError(403, "You may not subscribe to this channel.", "channel_forbidden");
    }
    return { auth: `${ctx.config.pusherKey}:${signChannel(ctx.config.pusherSecret, socketId, channel)}` };
  });
}

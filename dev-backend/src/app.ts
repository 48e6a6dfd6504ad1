import { randomBytes } from "node:crypto";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";
import Fastify, { type FastifyInstance, type FastifyRequest } from "fastify";
import multipart from "@fastify/multipart";
import { type DB, openDatabase } from "./db.js";
import { type AppContext, type AppConfig, installBodyParsers, installErrorHandlers } from "./http.js";
import { registerAuth } from "./auth.js";
import { registerCatalogue } from "./catalogue.js";
import { registerTimeEntries } from "./timeEntries.js";
import { registerSync } from "./sync.js";
import { MAX_IMAGE_BYTES, registerMedia } from "./media.js";
import { registerUsage } from "./usage.js";
import { registerPreferences } from "./preferences.js";
import { registerNotifications } from "./notifications.js";
import { RealtimeServer, registerBroadcastAuth } from "./realtime.js";
import { registerUpdates } from "./updates.js";
import { buildControl } from "./control.js";
import { isSeeded, seed } from "./seed.js";
import { FaultTable, RequestLog, type LoggedRequest } from "./faults.js";

export const API_PREFIX = "/api/v1";
/** The realtime key the desktop client is built with; a local server may as well accept it. */
export const DEFAULT_PUSHER_KEY = "7c41d0b95a3e8f26b1d4";
export const PACKAGE_DIR = join(dirname(fileURLToPath(import.meta.url)), "..");

export interface BackendOptions {
  host?: string;
  port?: number;
  db?: string;
  seed?: boolean;
  control?: boolean;
  controlPort?: number;
  /** Secret every control request must carry (X-Control-Token); random per start when unset. */
  controlToken?: string;
  /** A separate port for the realtime server; by default it shares the API port. */
  wsPort?: number | null;
  pusherKey?: string;
  pusherSecret?: string;
  pusherAppId?: string;
  updateVersion?: string;
  updateNotes?: string;
  updateKeyDir?: string;
  updateArtifact?: string | null;
  logger?: boolean;
}

type Req = FastifyRequest & { logEntry?: LoggedRequest; logBody?: unknown; dropAnswer?: boolean };

/**
 * The request log is readable through the control API: keep only the scheme and the last
 * four characters of credentials, enough to tell two users' tokens apart.
 */
export function maskCredentials(headers: Record<string, string | string[] | undefined>) {
  const copy = { ...headers };
  for (const name of ["authorization", "proxy-authorization", "cookie"]) {
    const value = copy[name];
    if (typeof value !== "string") continue;
    const space = value.indexOf(" ");
    const scheme = space > 0 ? value.slice(0, space + 1) : "";
    const secret = value.slice(scheme.length);
    copy[name] = `${scheme}***${secret.length > 12 ? secret.slice(-4) : ""}`;
  }
  return copy;
}

export class Backend {
  readonly db: DB;
  readonly ctx: AppContext;
  readonly realtime: RealtimeServer;
  readonly requests = new RequestLog(5000);
  readonly faults = new FaultTable();
  readonly api: FastifyInstance;
  control: FastifyInstance | null = null;
  private apiServer!: Server;
  private wsServer: Server | null = null;
  private apiSockets = new Set<import("node:net").Socket>();
  host: string;
  port: number;
  wsPort: number;
  controlPort: number;
  readonly controlToken: string;
  apiUp = false;

  constructor(readonly opts: BackendOptions = {}) {
    this.host = opts.host ?? "127.0.0.1";
    this.port = opts.port ?? 8000;
    this.wsPort = opts.wsPort ?? 0;
    this.controlPort = opts.controlPort ?? (this.port === 0 ? 0 : this.port + 1);
    this.controlToken = opts.controlToken ?? randomBytes(24).toString("hex");
    this.db = openDatabase(opts.db ?? ":memory:");
    if (opts.seed && !isSeeded(this.db)) seed(this.db);
    const config: AppConfig = {
      pusherKey: opts.pusherKey ?? DEFAULT_PUSHER_KEY,
      pusherSecret: opts.pusherSecret ?? randomBytes(20).toString("hex"),
      pusherAppId: opts.pusherAppId ?? "velmora-local",
      update: {
        version: opts.updateVersion ?? "9.9.9",
        notes: opts.updateNotes ?? "Local test release.",
        pubDate: new Date().toISOString(),
        keyDir: opts.updateKeyDir ?? join(PACKAGE_DIR, ".keys"),
        artifactPath: opts.updateArtifact ?? null,
      },
    };
    this.realtime = new RealtimeServer(config.pusherKey, config.pusherSecret);
    this.ctx = { db: this.db, config, realtime: this.realtime, publicBaseUrl: () => `http://${this.urlHost()}:${this.port}` };
    this.api = this.buildApi();
  }

  private urlHost(): string {
    return this.host === "0.0.0.0" || this.host === "::" ? "127.0.0.1" : this.host;
  }

  get apiBaseUrl(): string {
    return `http://${this.urlHost()}:${this.port}${API_PREFIX}`;
  }

  get controlUrl(): string {
    return `http://127.0.0.1:${this.controlPort}/control`;
  }

  get realtimePort(): number {
    return this.wsServer ? this.wsPort : this.port;
  }

  private buildApi(): FastifyInstance {
    const app = Fastify({
      logger: this.opts.logger ? { level: "info" } : false,
      bodyLimit: MAX_IMAGE_BYTES * 2,
      serverFactory: (handler) => {
        this.apiServer = createServer(handler);
        this.apiServer.on("connection", (s) => {
          this.apiSockets.add(s);
          s.on("close", () => this.apiSockets.delete(s));
        });
        return this.apiServer;
      },
    });
    installBodyParsers(app);
    installErrorHandlers(app);
    app.register(multipart, { limits: { fileSize: MAX_IMAGE_BYTES } });

    app.addHook("onRequest", async (req: Req, reply) => {
      const path = req.url.split("?")[0];
      const entry = this.requests.add({
        method: req.method, url: req.url, path, query: req.query, headers: maskCredentials(req.headers),
      });
      req.logEntry = entry;
      // The realtime authorisation comes from the web view itself, so it crosses origins.
      // Sessions are bearer tokens, never cookies, so any origin may call.
      reply.header("Access-Control-Allow-Origin", req.headers.origin ?? "*");
      reply.header("Vary", "Origin");
      if (req.method === "OPTIONS") {
        reply.header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
        reply.header("Access-Control-Allow-Headers", "Authorization, Content-Type, Accept, X-Client, X-Organization-Id, X-Device-Id, X-Requested-With, X-Socket-Id");
        reply.header("Access-Control-Max-Age", "600");
        return reply.code(204).send();
      }
      const fault = this.faults.take(req.method, path);
      if (!fault) return;
      entry.fault_id = fault.id;
      if (fault.delay_ms) await new Promise((r) => setTimeout(r, fault.delay_ms!));
      if (fault.drop_answer) {
        req.dropAnswer = true;
        return;
      }
      if (fault.drop) {
        reply.hijack();
        req.raw.socket.destroy();
        return reply;
      }
      if (fault.status) {
        const body = fault.body ?? { message: `Injected fault (${fault.status})` };
        reply.code(fault.status);
        if (typeof body === "string") reply.type(fault.content_type ?? "text/html");
        return reply.send(body);
      }
    });
    app.addHook("preHandler", async (req: Req) => {
      if (req.logEntry && !req.isMultipart()) req.logEntry.body = redact(req.body ?? null);
    });
    app.addHook("onSend", async (req: Req, reply, payload) => {
      if (req.logEntry) {
        req.logEntry.status = reply.statusCode;
        if (req.logBody !== undefined) req.logEntry.body = req.logBody;
      }
      // The work is done; the caller never hears of it.
      if (req.dropAnswer) req.raw.socket?.destroy();
      return payload;
    });

    app.register(
      async (api) => {
        api.get("/health", async () => ({ status: "ok", time: new Date().toISOString() }));
        registerAuth(api, this.ctx);
        registerCatalogue(api, this.ctx);
        registerTimeEntries(api, this.ctx);
        registerSync(api, this.ctx);
        registerMedia(api, this.ctx);
        registerUsage(api, this.ctx);
        registerPreferences(api, this.ctx);
        registerNotifications(api, this.ctx);
        registerBroadcastAuth(api, this.ctx);
        registerUpdates(api, this.ctx);
      },
      { prefix: API_PREFIX },
    );
    return app;
  }

  async start(): Promise<void> {
    await this.api.ready();
    this.realtime.attach(this.apiServer);
    if (this.opts.wsPort !== undefined && this.opts.wsPort !== null) {
      this.wsServer = createServer((_req, res) => {
        res.writeHead(404, { "content-type": "application/json" }).end('{"message":"Not found."}');
      });
      this.realtime.attach(this.wsServer);
    }
    await this.up();
    if (this.opts.control) {
      this.control = buildControl(this);
      await this.control.listen({ host: "127.0.0.1", port: this.controlPort });
      this.controlPort = (this.control.server.address() as AddressInfo).port;
    }
  }

  /** Starts accepting API (and realtime) connections again on the same ports. */
  async up(): Promise<void> {
    if (this.apiUp) return;
    this.port = await listen(this.apiServer, this.host, this.port);
    if (this.wsServer) this.wsPort = await listen(this.wsServer, this.host, this.wsPort);
    this.apiUp = true;
  }

  /** Refuses every new connection and cuts the open ones; the data stays. */
  async down(): Promise<void> {
    if (!this.apiUp) return;
    this.apiUp = false;
    this.realtime.disconnectAll();
    const closing = [closeServer(this.apiServer)];
    if (this.wsServer) closing.push(closeServer(this.wsServer));
    for (const s of this.apiSockets) s.destroy();
    await Promise.all(closing);
  }

  async close(): Promise<void> {
    await this.down();
    this.realtime.close();
    if (this.control) await this.control.close();
    await this.api.close().catch(() => undefined);
    this.db.close();
  }
}

/** Passwords never reach the request log; everything else is kept as sent. */
function redact(body: unknown): unknown {
  if (!body || typeof body !== "object" || Array.isArray(body) || !("password" in body)) return body;
  return { ...(body as Record<string, unknown>), password: "[redacted]" };
}

function listen(server: Server, host: string, port: number): Promise<number> {
  return new Promise((resolve, reject) => {
    const onError = (err: Error) => reject(err);
    server.once("error", onError);
    server.listen(port, host, () => {
      server.off("error", onError);
      resolve((server.address() as AddressInfo).port);
    });
  });
}

function closeServer(server: Server): Promise<void> {
  return new Promise((resolve) => {
    server.close(() => resolve());
    server.closeAllConnections();
  });
}

import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after } from "node:test";
import { Backend, type BackendOptions } from "../src/app.js";
import { DEMO_PASSWORD } from "../src/seed.js";

export interface Answer {
  status: number;
  body: any;
  headers: Headers;
}

export interface CallOptions {
  token?: string | null;
  body?: unknown;
  rawBody?: string | FormData;
  org?: number;
  device?: string;
  headers?: Record<string, string>;
  timeoutMs?: number;
}

/** A seeded backend on free loopback ports with the control API, closed when the test file ends. */
export async function startBackend(opts: BackendOptions = {}) {
  const backend = new Backend({
    port: 0, controlPort: 0, db: ":memory:", seed: true, control: true,
    updateKeyDir: mkdtempSync(join(tmpdir(), "velmora-keys-")), ...opts,
  });
  await backend.start();
  after(() => backend.close());

  async function call(method: string, path: string, o: CallOptions = {}): Promise<Answer> {
    const headers: Record<string, string> = { Accept: "application/json", "X-Client": "desktop", ...o.headers };
    if (o.token) headers.Authorization = `Bearer ${o.token}`;
    if (o.org !== undefined) headers["X-Organization-Id"] = String(o.org);
    if (o.device) headers["X-Device-Id"] = o.device;
    let body: string | FormData | undefined;
    if (o.rawBody !== undefined) body = o.rawBody;
    else if (o.body !== undefined) body = JSON.stringify(o.body);
    if (typeof body === "string" || (body === undefined && method !== "GET")) headers["Content-Type"] ??= "application/json";
    const res = await fetch(path.startsWith("http") ? path : backend.apiBaseUrl + path, {
      method, headers, body, signal: o.timeoutMs ? AbortSignal.timeout(o.timeoutMs) : undefined,
    });
    const text = await res.text();
    let parsed: unknown = text;
    try { parsed = text ? JSON.parse(text) : null; } catch { /* not JSON */ }
    return { status: res.status, body: parsed, headers: res.headers };
  }

  async function control(method: string, path: string, body?: unknown): Promise<Answer> {
    return call(method, backend.controlUrl + path, { body, headers: { "X-Control-Token": backend.controlToken } });
  }

  async function login(email: string, personaUserId?: number): Promise<string> {
    const r = await call("POST", "/auth/login", { body: { email, password: DEMO_PASSWORD } });
    if (r.status !== 200) throw new Error(`login ${email}: ${r.status} ${JSON.stringify(r.body)}`);
    if (!r.body.data.requires_persona_selection) return r.body.data.token;
    const s = await call("POST", "/auth/select-persona", {
      body: { pre_auth_token: r.body.data.pre_auth_token, user_id: personaUserId ?? r.body.data.personas[0].user_id },
    });
    return s.body.data.token;
  }

  return { backend, call, control, login };
}

export const ANA = "ana@example.com";
export const BEN = "ben@example.com";
export const MORGAN = "morgan@example.com";
export const CLARA = "clara@example.com";
export const OLIVIA = "olivia@example.com";

export const minutesAgo = (m: number) => new Date(Date.now() - m * 60_000).toISOString();

/** A tiny but real PNG (1x1). */
export const PNG_1PX = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=",
  "base64",
);

export function imageForm(fields: Record<string, string>, fileName = "shot.webp", type = "image/webp"): FormData {
  const f = new FormData();
  f.append("image", new Blob([PNG_1PX], { type }), fileName);
  for (const [k, v] of Object.entries(fields)) f.append(k, v);
  return f;
}

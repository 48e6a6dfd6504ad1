// A bridge transport whose HTTP facility makes real requests with Node's fetch, for
// tests against the local reference backend. Every other command (the store
// facility, shell queries) goes to a fallback, normally the in-memory FakeNative.

import { spawn, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { setBridgeTransport, type BridgeTransport } from '../bridge';
import type { NativeHttpRequest, NativeHttpResponse } from '../bridgeTypes';
import { base64ToBytes, bytesToBase64 } from '../base64';

export interface NodeHttpTransport extends BridgeTransport {
  // After restartUi, pass the setter of the freshly imported bridge module.
  install(setTransport?: (transport: BridgeTransport) => void): this;
  // Requests sent so far, for assertions on what went over the wire.
  readonly sent: { method: string; url: string }[];
}

export function createNodeHttpTransport(fallback: BridgeTransport): NodeHttpTransport {
  const inFlight = new Map<number, AbortController>();
  const sent: { method: string; url: string }[] = [];

  async function fetchOnce(request: NativeHttpRequest): Promise<NativeHttpResponse> {
    const controller = new AbortController();
    inFlight.set(request.rid, controller);
    sent.push({ method: request.method, url: request.url });
    try {
      const response = await fetch(request.url, {
        method: request.method,
        headers: request.headers,
        body: request.body === null ? undefined : base64ToBytes(request.body).slice(),
        signal: controller.signal,
      });
      const body = new Uint8Array(await response.arrayBuffer());
      return {
        status: response.status,
        statusText: response.statusText,
        headers: [...response.headers.entries()],
        body: bytesToBase64(body),
        url: response.url,
      };
    } finally {
      inFlight.delete(request.rid);
    }
  }

  const transport: NodeHttpTransport = {
    sent,
    invoke(name, args) {
      if (name === 'http:fetch') return fetchOnce(args as NativeHttpRequest);
      if (name === 'http:cancel') {
        const rid = (args as { rid: number }).rid;
        inFlight.get(rid)?.abort(new Error('Request cancelled'));
        inFlight.delete(rid);
        return Promise.resolve(null);
      }
      return fallback.invoke(name, args);
    },
    install(setTransport = setBridgeTransport) {
      setTransport(this);
      return this;
    },
  };
  return transport;
}

export interface DevBackend {
  // API base URL, ending in /api/v1.
  apiBaseUrl: string;
  // Control API base URL, ending in /control.
  controlUrl: string;
  control<T = unknown>(method: string, path: string, body?: unknown): Promise<T>;
  stop(): Promise<void>;
}

const DEV_BACKEND_DIR = fileURLToPath(new URL('../../../dev-backend', import.meta.url));

// Starts the local reference backend on free ports with a seeded in-memory database
// and its control API; resolves once it prints its ready line.
export function startDevBackend(): Promise<DevBackend> {
  // The control API answers only requests carrying this token.
  const controlToken = randomBytes(24).toString('hex');
  const child: ChildProcess = spawn(
    'npm',
    ['start', '--prefix', DEV_BACKEND_DIR, '--', '--port', '0', '--db', ':memory:', '--seed', '--control'],
    { stdio: ['ignore', 'pipe', 'pipe'], detached: true, env: { ...process.env, VELMORA_CONTROL_TOKEN: controlToken } },
  );
  let output = '';
  let controlUrl: string | null = null;

  const stop = () =>
    new Promise<void>((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null || child.pid === undefined) {
        resolve();
        return;
      }
      child.once('exit', () => resolve());
      // npm runs the server in a child of its own: end the whole group this call started.
      try {
        process.kill(-child.pid, 'SIGTERM');
      } catch {
        resolve();
      }
    });

  return new Promise<DevBackend>((resolve, reject) => {
    const onData = (chunk: Buffer) => {
      output += chunk.toString();
      controlUrl ??= /\[dev-backend\] control (\S+)/.exec(output)?.[1] ?? null;
      const ready = /\[dev-backend\] listening on (\S+)/.exec(output);
      if (!ready || !controlUrl) return;
      child.stdout?.off('data', onData);
      child.stdout?.resume();
      const control = controlUrl.replace(/\/$/, '');
      resolve({
        apiBaseUrl: ready[1]!,
        controlUrl: control,
        async control<T>(method: string, path: string, body?: unknown): Promise<T> {
          const response = await fetch(`${control}${path}`, {
            method,
            headers: {
              'X-Control-Token': controlToken,
              ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
            },
            body: body === undefined ? undefined : JSON.stringify(body),
          });
          const text = await response.text();
          if (!response.ok) throw new Error(`control ${method} ${path}: ${response.status} ${text}`);
          return (text ? (JSON.parse(text) as { data: T }).data : undefined) as T;
        },
        stop,
      });
    };
    child.stdout?.on('data', onData);
    child.stderr?.on('data', (chunk: Buffer) => {
      output += chunk.toString();
    });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`dev-backend exited (${String(code)}) before it was ready:\n${output}`)));
  });
}

// An in-memory stand-in for the native store and HTTP facilities, reached through a
// fake bridge transport. Store values cross as JSON, like the real bridge, so
// aliasing bugs show up; a save copies the file to "disk", and restart() drops
// everything unsaved.

import { setBridgeTransport, type BridgeTransport } from '../bridge';
import { forgetStoreValues } from '../storeHandle';
import type { AppInfo, HttpHeaderPair, NativeHttpRequest, NativeHttpResponse, OsInfo } from '../bridgeTypes';
import { base64ToBytes, bytesToBase64, utf8Decode, utf8Encode } from '../base64';
import { setMirrorStorage, type MirrorStorage } from '../localMirror';

export class MemoryStorage implements MirrorStorage {
  readonly items = new Map<string, string>();
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, String(value));
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
  clear(): void {
    this.items.clear();
  }
}

export interface FakeHttpRequest {
  rid: number;
  method: string;
  url: string;
  headers: HttpHeaderPair[];
  body: Uint8Array | null;
  connectTimeoutMs: number | null;
  timeoutMs: number | null;
  header(name: string): string | undefined;
  text(): string;
}

export interface FakeHttpReply {
  status: number;
  statusText?: string;
  headers?: HttpHeaderPair[];
  // A string is sent as UTF-8; `json` is serialised and wins over `body`.
  body?: string | Uint8Array;
  json?: unknown;
}

export type FakeHttpHandler = (request: FakeHttpRequest) => FakeHttpReply | Promise<FakeHttpReply>;

export interface StoreCall {
  name: string;
  args: Record<string, unknown>;
}

// Delays are real timers, so tests drive them with fake timers.
export interface FakeNativeOptions {
  storeOpenDelayMs?: number;
  storeDelayMs?: number;
}

const never = new Promise<never>(() => undefined);

const COMBINED_STORE_STEPS: Record<string, readonly [string, string]> = {
  'store:set_and_save': ['store:set', 'store:save'],
  'store:delete_and_save': ['store:delete', 'store:save'],
};

export class FakeNative {
  readonly localStorage = new MemoryStorage();
  // Saved file contents as JSON text, by file name.
  readonly disk = new Map<string, string>();
  readonly storeCalls: StoreCall[] = [];
  readonly httpRequests: FakeHttpRequest[] = [];
  readonly cancelledRids: number[] = [];
  storeOpenDelayMs: number;
  storeDelayMs: number;
  // Return a text to make a store command reject with it.
  private failure: ((call: StoreCall) => string | null) | null = null;
  httpHandler: FakeHttpHandler = () => ({ status: 200, json: {} });
  appInfo: AppInfo = { name: 'Velmora', version: '1.0.5', identifier: 'com.nordvane.velmora' };
  osInfo: OsInfo = { platform: 'linux', hostname: 'test-host', locale: 'en-GB', arch: 'x86_64', version: '6.8' };

  private memory = new Map<string, Map<string, string>>();
  private readonly inFlight = new Map<number, (error: Error) => void>();

  readonly transport: BridgeTransport = {
    invoke: (name, args) => this.dispatch(name, (args ?? {}) as Record<string, unknown>),
  };

  constructor(options: FakeNativeOptions = {}) {
    this.storeOpenDelayMs = options.storeOpenDelayMs ?? 0;
    this.storeDelayMs = options.storeDelayMs ?? 0;
  }

  // Installs this fake as the bridge transport and its storage as the local-storage mirror.
  install(): this {
    setBridgeTransport(this.transport);
    setMirrorStorage(this.localStorage);
    return this;
  }

  get storeFailure(): ((call: StoreCall) => string | null) | null {
    return this.failure;
  }

  // What the page remembers of a store is void once its reads would fail.
  set storeFailure(rule: ((call: StoreCall) => string | null) | null) {
    this.failure = rule;
    forgetStoreValues();
  }

  // A process restart: unsaved store contents are gone, the disk and local storage stay.
  restart(): void {
    this.memory = new Map();
    forgetStoreValues();
  }

  // The saved value of a key, as it would be read after a restart.
  savedValue(file: string, key: string): unknown {
    const text = this.disk.get(file);
    if (text === undefined) return undefined;
    return (JSON.parse(text) as Record<string, unknown>)[key];
  }

  // The in-memory value of a key.
  storeValue(file: string, key: string): unknown {
    const text = this.memory.get(file)?.get(key);
    return text === undefined ? undefined : JSON.parse(text);
  }

  seedStore(file: string, values: Record<string, unknown>): void {
    this.disk.set(file, JSON.stringify(values));
    this.memory.delete(file);
    forgetStoreValues();
  }

  storeCallNames(file?: string): string[] {
    return this.storeCalls.filter((c) => file === undefined || c.args.path === file).map((c) => c.name);
  }

  // A handler result for a server that never answers; it ends only when cancelled.
  static hang(): Promise<FakeHttpReply> {
    return never;
  }

  private async dispatch(name: string, args: Record<string, unknown>): Promise<unknown> {
    if (name.startsWith('store:')) return this.store(name, args);
    switch (name) {
      case 'http:fetch':
        return this.fetch(args as unknown as NativeHttpRequest);
      case 'http:cancel': {
        const rid = args.rid as number;
        this.cancelledRids.push(rid);
        this.inFlight.get(rid)?.(new Error('Request cancelled'));
        this.inFlight.delete(rid);
        return null;
      }
      case 'shell:app_info':
        return this.appInfo;
      case 'shell:os_info':
        return this.osInfo;
      default:
        throw new Error(`Unknown command: ${name}`);
    }
  }

  private async store(name: string, args: Record<string, unknown>): Promise<unknown> {
    const call = { name, args: structuredClone(args) };
    this.storeCalls.push(call);
    const delay = name === 'store:open' ? this.storeOpenDelayMs : this.storeDelayMs;
    if (delay > 0) await new Promise((resolve) => setTimeout(resolve, delay));
    const path = String(args.path);
    if (!/^[A-Za-z0-9._-]+$/.test(path) || path === '.' || path === '..') {
      throw new Error(`Invalid store file name: ${path}`);
    }
    // A one-call write is its two steps, and either may be made to fail on its own name.
    const steps = COMBINED_STORE_STEPS[name];
    this.failStoreStep(call);
    if (steps) {
      const [change, save] = steps;
      this.failStoreStep({ name: change, args: call.args });
      const result = this.storeStep(change, path, args);
      this.failStoreStep({ name: save, args: call.args });
      this.storeStep(save, path, args);
      return result;
    }
    return this.storeStep(name, path, args);
  }

  private failStoreStep(step: StoreCall): void {
    const failure = this.storeFailure?.(step);
    if (failure) throw new Error(failure);
  }

  private storeStep(name: string, path: string, args: Record<string, unknown>): unknown {
    const file = this.file(path);
    const key = String(args.key);
    switch (name) {
      case 'store:open':
      case 'store:reload':
        if (name === 'store:reload') this.memory.delete(path);
        this.file(path);
        return null;
      case 'store:get':
        return file.has(key) ? { found: true, value: JSON.parse(file.get(key)!) as unknown } : { found: false, value: null };
      case 'store:set':
        file.set(key, JSON.stringify(args.value ?? null));
        return null;
      case 'store:delete':
        return file.delete(key);
      case 'store:has':
        return file.has(key);
      case 'store:keys':
        return [...file.keys()];
      case 'store:values':
        return [...file.values()].map((v) => JSON.parse(v) as unknown);
      case 'store:entries':
        return [...file.entries()].map(([k, v]) => [k, JSON.parse(v) as unknown]);
      case 'store:length':
        return file.size;
      case 'store:clear':
      case 'store:reset':
        file.clear();
        return null;
      case 'store:save': {
        const object: Record<string, unknown> = {};
        for (const [k, v] of file) object[k] = JSON.parse(v) as unknown;
        this.disk.set(path, JSON.stringify(object));
        return null;
      }
      default:
        throw new Error(`Unknown command: ${name}`);
    }
  }

  private file(path: string): Map<string, string> {
    let file = this.memory.get(path);
    if (!file) {
      file = new Map();
      const text = this.disk.get(path);
      if (text !== undefined) {
        for (const [k, v] of Object.entries(JSON.parse(text) as Record<string, unknown>)) {
          file.set(k, JSON.stringify(v));
        }
      }
      this.memory.set(path, file);
    }
    return file;
  }

  private fetch(args: NativeHttpRequest): Promise<NativeHttpResponse> {
    const body = args.body === null ? null : base64ToBytes(args.body);
    const request: FakeHttpRequest = {
      ...structuredClone(args),
      body,
      header(name) {
        return this.headers.find(([n]) => n.toLowerCase() === name.toLowerCase())?.[1];
      },
      text() {
        return body === null ? '' : utf8Decode(body);
      },
    };
    // Like the native HTTP facility: ids are process-wide and outlive a page load.
    if (this.inFlight.has(args.rid)) throw new Error(`Request id already in use: ${args.rid}`);
    this.httpRequests.push(request);
    return new Promise<NativeHttpResponse>((resolve, reject) => {
      this.inFlight.set(args.rid, reject);
      Promise.resolve()
        .then(() => this.httpHandler(request))
        .then(
          (reply) => {
            const bytes =
              reply.json !== undefined
                ? utf8Encode(JSON.stringify(reply.json))
                : typeof reply.body === 'string'
                  ? utf8Encode(reply.body)
                  : (reply.body ?? new Uint8Array());
            const headers: HttpHeaderPair[] =
              reply.headers ?? (reply.json !== undefined ? [['Content-Type', 'application/json']] : []);
            resolve({
              status: reply.status,
              statusText: reply.statusText ?? '',
              headers,
              body: bytesToBase64(bytes),
              url: args.url,
            });
          },
          (error: unknown) => reject(error instanceof Error ? error : new Error(String(error))),
        )
        .finally(() => this.inFlight.delete(args.rid));
    });
  }
}

export function installFakeNative(options?: FakeNativeOptions): FakeNative {
  return new FakeNative(options).install();
}

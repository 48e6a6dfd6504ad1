import { getApiBaseUrlSync } from './apiConfig';
import { authStore } from './authStore';
import { deviceIdentity } from './deviceIdentity';
import { nativeFetch, type NativeBody, type NativeResponse } from './nativeFetch';
import { encodeMultipart } from './multipart';
import { isoNow, systemScheduler, type Scheduler } from './timers';
import { log } from './logger';

export class HttpError extends Error {
  readonly status: number;
  readonly isNetworkError: boolean;
  readonly code: string | undefined;
  readonly conflict_id: number | undefined;
  // The answer had a status but not the backend's JSON error (`message`): a proxy, a
  // gateway or a wrong base path answered, so its status says nothing about our data.
  readonly foreignAnswer: boolean;

  constructor(
    message: string,
    status: number,
    isNetworkError = false,
    code?: string,
    conflictId?: number,
    foreignAnswer = false,
  ) {
    super(message);
    this.name = 'HttpError';
    this.status = status;
    this.isNetworkError = isNetworkError;
    this.code = code;
    this.conflict_id = conflictId;
    this.foreignAnswer = foreignAnswer;
  }
}

export const DEFAULT_LIMIT_MS = 10000;
// How long an answer to a shared read answers identical reads too.
export const SHARED_READ_FRESH_MS = 5000;
// Shared answers older than this are dropped when the next shared read comes.
const SHARED_READ_KEEP_MS = 60000;

export interface SharedReadOptions {
  // A new request whatever is in flight or fresh (a reload the user or the server asked for).
  fresh?: boolean;
  freshMs?: number;
}
export const FORM_LIMIT_MS = 20000;

// The organisation the requests address; memory only, shared by every request.
let activeOrganizationId: number | null = null;

export function setActiveOrganizationId(id: number | null, scheduler: Scheduler = systemScheduler): void {
  const previous = activeOrganizationId;
  activeOrganizationId = id;
  log.info(`[OrgContext] SET orgId=${String(id)} (was=${String(previous)}) at ${isoNow(scheduler)}`);
}

export function getActiveOrganizationId(): number | null {
  return activeOrganizationId;
}

export function clearActiveOrganizationId(scheduler: Scheduler = systemScheduler): void {
  const previous = activeOrganizationId;
  activeOrganizationId = null;
  log.info(`[OrgContext] CLEAR (was=${String(previous)}) at ${isoNow(scheduler)}`);
}

export function buildUrl(path: string): string {
  return `${getApiBaseUrlSync()}${path}`;
}

// Headers shared by the JSON methods, the multipart upload and the reachability probe.
export async function getCommonHeaders(): Promise<Record<string, string>> {
  const headers: Record<string, string> = { Accept: 'application/json', 'X-Client': 'desktop' };
  const token = await authStore.getToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  if (activeOrganizationId !== null) headers['X-Organization-Id'] = String(activeOrganizationId);
  return headers;
}

export async function getHeaders(): Promise<Record<string, string>> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json', ...(await getCommonHeaders()) };
  try {
    headers['X-Device-Id'] = await deviceIdentity.getDeviceId();
  } catch (error) {
    log.error('[HTTP] Failed to get Device ID for headers:', error);
  }
  return headers;
}

function logOrganisation(tag: string, path: string, headers: Record<string, string>): void {
  log.info(
    `[${tag}] ${path} X-Organization-Id=${headers['X-Organization-Id'] ?? 'NOT_SET'} memory=${String(activeOrganizationId)}`,
  );
}

function errorFromBody(response: NativeResponse): HttpError {
  const fallback = `HTTP error ${response.status}`;
  let body: unknown;
  try {
    body = response.json();
  } catch {
    return new HttpError(fallback, response.status, false, undefined, undefined, true);
  }
  if (typeof body !== 'object' || body === null || Array.isArray(body)) {
    return new HttpError(fallback, response.status, false, undefined, undefined, true);
  }
  const record = body as Record<string, unknown>;
  const hasMessage = typeof record.message === 'string' && record.message !== '';
  const message = hasMessage ? (record.message as string) : fallback;
  const code = typeof record.code === 'string' ? record.code : undefined;
  const conflictId = typeof record.conflict_id === 'number' ? record.conflict_id : undefined;
  return new HttpError(message, response.status, false, code, conflictId, !hasMessage);
}

export interface HttpClient {
  get<T = unknown>(path: string, limitMs?: number): Promise<T>;
  // A read that identical reads share: one request while it is out, and its answer while fresh.
  getShared<T = unknown>(path: string, options?: SharedReadOptions): Promise<T>;
  delete<T = unknown>(path: string, limitMs?: number): Promise<T>;
  post<T = unknown>(path: string, body?: unknown, limitMs?: number): Promise<T>;
  put<T = unknown>(path: string, body?: unknown, limitMs?: number): Promise<T>;
  patch<T = unknown>(path: string, body?: unknown, limitMs?: number): Promise<T>;
  postForm<T = unknown>(path: string, formData: FormData, limitMs?: number): Promise<T>;
  buildUrl(path: string): string;
  getHeaders(): Promise<Record<string, string>>;
  setActiveOrganizationId(id: number | null): void;
  getActiveOrganizationId(): number | null;
  clearActiveOrganizationId(): void;
}

// Never retries, never signs out, never queues: callers decide.
export function createHttpClient(scheduler: Scheduler = systemScheduler): HttpClient {
  async function send<T>(
    method: string,
    path: string,
    headers: Record<string, string>,
    body: NativeBody,
    limitMs: number,
  ): Promise<T> {
    const controller = new AbortController();
    let timedOut = false;
    const timer = scheduler.setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, limitMs);
    let response: NativeResponse;
    try {
      response = await nativeFetch(buildUrl(path), { method, headers, body, signal: controller.signal });
    } catch (error) {
      if (timedOut) throw new HttpError('Request timeout', 0, true);
      const message = error instanceof Error && error.message ? error.message : 'Network error';
      throw new HttpError(message, 0, true);
    } finally {
      scheduler.clearTimeout(timer);
    }
    if (!response.ok) throw errorFromBody(response);
    return response.json() as T;
  }

  // Identical means the same path, credentials and organisation: another user or organisation
  // never gets this one's answer. Each caller gets its own copy.
  interface SharedRead {
    at: number | null;
    value?: unknown;
    pending?: Promise<unknown>;
  }
  const sharedReads = new Map<string, SharedRead>();

  async function getShared<T>(path: string, options: SharedReadOptions = {}): Promise<T> {
    const headers = await getHeaders();
    const key = `${path}\n${headers.Authorization ?? ''}\n${headers['X-Organization-Id'] ?? ''}`;
    const now = scheduler.now();
    for (const [k, read] of sharedReads) if (read.at !== null && now - read.at >= SHARED_READ_KEEP_MS) sharedReads.delete(k);
    const known = sharedReads.get(key);
    if (!options.fresh && known) {
      if (known.pending) return structuredClone((await known.pending) as T);
      if (known.at !== null && now - known.at < (options.freshMs ?? SHARED_READ_FRESH_MS)) return structuredClone(known.value as T);
    }
    const pending = send<T>('GET', path, headers, null, DEFAULT_LIMIT_MS);
    const read: SharedRead = { at: null, pending };
    sharedReads.set(key, read);
    try {
      const value = await pending;
      if (sharedReads.get(key) === read) sharedReads.set(key, { at: scheduler.now(), value });
      return structuredClone(value);
    } catch (error) {
      if (sharedReads.get(key) === read) sharedReads.delete(key);
      throw error;
    }
  }

  async function json<T>(method: string, path: string, body: unknown, limitMs: number): Promise<T> {
    const headers = await getHeaders();
    if (method === 'POST' && path.includes('/time-entries')) logOrganisation('HTTP.POST', path, headers);
    return send<T>(method, path, headers, body === undefined ? null : JSON.stringify(body), limitMs);
  }

  return {
    get: (path, limitMs = DEFAULT_LIMIT_MS) => json('GET', path, undefined, limitMs),
    getShared,
    delete: (path, limitMs = DEFAULT_LIMIT_MS) => json('DELETE', path, undefined, limitMs),
    post: (path, body, limitMs = DEFAULT_LIMIT_MS) => json('POST', path, body, limitMs),
    put: (path, body, limitMs = DEFAULT_LIMIT_MS) => json('PUT', path, body, limitMs),
    patch: (path, body, limitMs = DEFAULT_LIMIT_MS) => json('PATCH', path, body, limitMs),
    async postForm<T>(path: string, formData: FormData, limitMs = FORM_LIMIT_MS): Promise<T> {
      const headers = await getCommonHeaders();
      if (path.includes('/screenshots')) logOrganisation('HTTP.postForm', path, headers);
      // Encoded before the time limit starts; the bytes go to the native side as they are.
      const multipart = await encodeMultipart(formData);
      headers['Content-Type'] = multipart.contentType;
      return send<T>('POST', path, headers, multipart.bytes, limitMs);
    },
    buildUrl,
    getHeaders,
    setActiveOrganizationId: (id) => setActiveOrganizationId(id, scheduler),
    getActiveOrganizationId,
    clearActiveOrganizationId: () => clearActiveOrganizationId(scheduler),
  };
}

export const http: HttpClient = createHttpClient();

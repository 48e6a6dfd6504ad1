import { invoke } from './bridge';
import type { HttpHeaderPair, NativeHttpResponse } from './bridgeTypes';
import { base64ToBytes, bytesToBase64, utf8Decode, utf8Encode } from './base64';
import { encodeMultipart } from './multipart';

// A fetch-like client over the shell's HTTP facility. Bodies cross the bridge as
// base64 of the raw bytes in both directions.

export type NativeBody = string | Uint8Array | ArrayBuffer | FormData | null;

export interface NativeFetchInit {
  method?: string;
  headers?: Record<string, string> | HttpHeaderPair[];
  body?: NativeBody;
  signal?: AbortSignal;
  connectTimeoutMs?: number | null;
  timeoutMs?: number | null;
}

export class NativeResponse {
  readonly status: number;
  readonly statusText: string;
  readonly headers: Headers;
  readonly url: string;
  private readonly body: Uint8Array;

  constructor(answer: NativeHttpResponse) {
    this.status = answer.status;
    this.statusText = answer.statusText;
    this.headers = new Headers(answer.headers);
    this.url = answer.url;
    this.body = base64ToBytes(answer.body);
  }

  get ok(): boolean {
    return this.status >= 200 && this.status < 300;
  }

  bytes(): Uint8Array {
    return this.body;
  }

  text(): string {
    return utf8Decode(this.body);
  }

  // Throws a SyntaxError for a body that is not JSON, an empty one included.
  json(): unknown {
    return JSON.parse(this.text());
  }
}

// Native request ids are process-wide and a request of an earlier page load may still be
// in flight (a reload during an outage), so every page load starts at a random point of
// a 2^50 range instead of at 1; ids stay exact JavaScript integers.
function firstRid(): number {
  const words = new Uint32Array(2);
  crypto.getRandomValues(words);
  return ((words[0]! & 0x3ffff) * 0x100000000 + words[1]!) * 4 + 1;
}

let nextRid = firstRid();

function abortError(signal: AbortSignal): Error {
  const reason: unknown = signal.reason;
  return reason instanceof Error ? reason : new DOMException('The operation was aborted.', 'AbortError');
}

async function encodeBody(
  body: NativeBody | undefined,
  headers: HttpHeaderPair[],
): Promise<Uint8Array | null> {
  if (body === null || body === undefined) return null;
  if (typeof body === 'string') return utf8Encode(body);
  if (body instanceof Uint8Array) return body;
  if (body instanceof ArrayBuffer) return new Uint8Array(body);
  const encoded = await encodeMultipart(body);
  if (!headers.some(([name]) => name.toLowerCase() === 'content-type')) {
    headers.push(['Content-Type', encoded.contentType]);
  }
  return encoded.bytes;
}

// Resolves with any HTTP status; rejects when no response arrived (transport failure,
// native time limit, cancellation). An abort rejects at once and asks the native side
// to cancel the transfer.
export async function nativeFetch(url: string, init: NativeFetchInit = {}): Promise<NativeResponse> {
  const headers: HttpHeaderPair[] = Array.isArray(init.headers)
    ? init.headers.map(([name, value]) => [name, value])
    : Object.entries(init.headers ?? {});
  const bytes = await encodeBody(init.body, headers);
  const signal = init.signal;
  if (signal?.aborted) throw abortError(signal);
  const rid = nextRid++;

  return new Promise<NativeResponse>((resolve, reject) => {
    let settled = false;
    const onAbort = () => {
      if (settled || !signal) return;
      settled = true;
      reject(abortError(signal));
      void invoke('http:cancel', { rid }).catch(() => undefined);
    };
    signal?.addEventListener('abort', onAbort, { once: true });
    invoke('http:fetch', {
      rid,
      method: (init.method ?? 'GET').toUpperCase(),
      url,
      headers,
      body: bytes === null ? null : bytesToBase64(bytes),
      connectTimeoutMs: init.connectTimeoutMs ?? null,
      timeoutMs: init.timeoutMs ?? null,
    }).then(
      (answer) => {
        if (settled) return;
        settled = true;
        signal?.removeEventListener('abort', onAbort);
        resolve(new NativeResponse(answer));
      },
      (error: unknown) => {
        if (settled) return;
        settled = true;
        signal?.removeEventListener('abort', onAbort);
        reject(error instanceof Error ? error : new Error(String(error)));
      },
    );
  });
}

import { readLocalText } from './localMirror';
import { MirroredStore } from './mirroredStore';
import { StoreFiles } from './storeCatalog';
import { log } from './logger';

// Backend hosts are build-time settings; the native allow-list must carry the same hosts.
export const PRODUCTION_API_BASE_URL: string =
  import.meta.env.VITE_PRODUCTION_API_BASE_URL || 'https://api.velmora.app/api/v1';
export const DEVELOPMENT_API_BASE_URL: string =
  import.meta.env.VITE_DEVELOPMENT_API_BASE_URL || 'https://dev-api.velmora.app/api/v1';
export const LOCAL_API_BASE_URL = 'http://127.0.0.1:8000/api/v1';

const KEY = 'api_base_url';
const store = MirroredStore.forFile(StoreFiles.apiConfig);
let current: string | null = null;

export function normalizeApiBaseUrl(url: string): string {
  let text = url.trim();
  if (text.endsWith('/')) text = text.slice(0, -1);
  if (/\/api\/v\d+/i.test(text)) return text;
  return text.endsWith('/api') ? `${text}/v1` : `${text}/api/v1`;
}

export function isLocalApiBaseUrl(url: string): boolean {
  return url.includes('127.0.0.1') || url.includes('localhost');
}

// The native side names the backends this build may reach; a release build names no local
// one. A stored base URL outside them is not followed: whoever could write it (or bind the
// local port first) would otherwise receive the sign-in and the token. Without the list (UI
// tests) every URL is taken.
function isReachableBaseUrl(url: string): boolean {
  const origins = (globalThis as { __velmoraApiOrigins?: readonly string[] }).__velmoraApiOrigins;
  if (!origins) return true;
  try {
    return origins.includes(new URL(url).origin);
  } catch {
    return false;
  }
}

function usable(url: string | null): string | null {
  if (!url) return null;
  if (isReachableBaseUrl(url)) return url;
  log.warn(`[APIConfig] Ignoring a stored API base URL this build may not reach: ${url}`);
  return null;
}

export async function getApiBaseUrl(): Promise<string> {
  if (current) return current;
  try {
    const stored = await store.get<unknown>(KEY);
    current = usable(typeof stored === 'string' && stored !== '' ? stored : null) ?? PRODUCTION_API_BASE_URL;
    return current;
  } catch (error) {
    log.error('Failed to load API base URL:', error);
    return usable(localValue()) ?? PRODUCTION_API_BASE_URL;
  }
}

export function getApiBaseUrlSync(): string {
  if (current) return current;
  const local = usable(localValue());
  if (local) {
    current = local;
    return local;
  }
  return PRODUCTION_API_BASE_URL;
}

export async function setApiBaseUrl(url: string): Promise<string> {
  const normalized = normalizeApiBaseUrl(url);
  current = normalized;
  try {
    await store.set(KEY, normalized);
    log.info(`[APIConfig] API Base URL set to: ${normalized}`);
  } catch (error) {
    log.error('Failed to save API base URL:', error);
  }
  return normalized;
}

function localValue(): string | null {
  try {
    return readLocalText(KEY) || null;
  } catch {
    return null;
  }
}

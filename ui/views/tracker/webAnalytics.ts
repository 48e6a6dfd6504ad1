import { getApiBaseUrl } from '../../foundation/apiConfig';
import { invoke } from '../../foundation/bridge';
import { DEVELOPMENT_HOST_MARKER } from '../login/environment';
import { log } from '../../foundation/logger';

// The web dashboard that belongs to the backend the app talks to.
export const LOCAL_WEB_ORIGIN = 'http://localhost:5173';
export const DEVELOPMENT_WEB_ORIGIN = 'https://dev.velmora.app';
export const PRODUCTION_WEB_ORIGIN = 'https://app.velmora.app';

export function webOriginFor(apiBaseUrl: string): string {
  if (DEVELOPMENT_HOST_MARKER && apiBaseUrl.includes(DEVELOPMENT_HOST_MARKER)) return DEVELOPMENT_WEB_ORIGIN;
  if (apiBaseUrl.includes('127.0.0.1') || apiBaseUrl.includes('localhost')) return LOCAL_WEB_ORIGIN;
  return PRODUCTION_WEB_ORIGIN;
}

export function webAnalyticsUrl(apiBaseUrl: string, email: string | null | undefined): string {
  const target = `${webOriginFor(apiBaseUrl)}/login`;
  return email ? `${target}?email=${encodeURIComponent(email)}` : target;
}

export interface OpenDeps {
  apiBaseUrl?: () => Promise<string>;
  openExternal?: (url: string) => Promise<unknown>;
  openWindow?: (url: string) => void;
}

export async function openWebAnalytics(email: string | null | undefined, deps: OpenDeps = {}): Promise<string> {
  const base = await (deps.apiBaseUrl ?? getApiBaseUrl)();
  const url = webAnalyticsUrl(base, email);
  try {
    await (deps.openExternal ?? ((target: string) => invoke('open_external_url', { url: target })))(url);
  } catch (error) {
    // The native command may be missing or refuse; the web view can still try.
    log.error('[TrackerView] open_external_url failed, opening in a new window:', error);
    (deps.openWindow ?? ((target: string) => void window.open(target, '_blank', 'noopener')))(url);
  }
  return url;
}

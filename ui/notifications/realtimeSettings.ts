import { isLocalApiBaseUrl } from '../foundation/apiConfig';

// Where the realtime client connects. Key, cluster, host, port and TLS are build settings
// (VITE_REALTIME_*); the key defaults to the one the app has always shipped with. With a
// local API base URL the channel is served by that same server (host and port of the URL,
// no TLS), so the local backend works without a special build.

export const DEFAULT_REALTIME_APP_KEY = '7c41d0b95a3e8f26b1d4';
export const DEFAULT_REALTIME_CLUSTER = 'us2';

export interface RealtimeSettings {
  appKey: string;
  cluster: string;
  // Unset: the service's own host for the cluster.
  host: string | null;
  port: number | null;
  forceTLS: boolean;
  authEndpoint: string;
}

export interface RealtimeBuildSettings {
  VITE_REALTIME_APP_KEY?: string;
  VITE_REALTIME_CLUSTER?: string;
  VITE_REALTIME_HOST?: string;
  VITE_REALTIME_PORT?: string;
  VITE_REALTIME_TLS?: string;
}

function portOf(text: string | undefined): number | null {
  if (!text) return null;
  const port = Number(text);
  return Number.isInteger(port) && port > 0 && port < 65536 ? port : null;
}

export function realtimeSettingsFor(apiBaseUrl: string, build: RealtimeBuildSettings = import.meta.env): RealtimeSettings {
  const base = apiBaseUrl.endsWith('/') ? apiBaseUrl.slice(0, -1) : apiBaseUrl;
  const settings: RealtimeSettings = {
    appKey: build.VITE_REALTIME_APP_KEY || DEFAULT_REALTIME_APP_KEY,
    cluster: build.VITE_REALTIME_CLUSTER || DEFAULT_REALTIME_CLUSTER,
    host: build.VITE_REALTIME_HOST || null,
    port: portOf(build.VITE_REALTIME_PORT),
    forceTLS: build.VITE_REALTIME_TLS ? build.VITE_REALTIME_TLS !== 'false' : true,
    authEndpoint: `${base}/broadcasting/auth`,
  };
  if (!settings.host && isLocalApiBaseUrl(base)) {
    try {
      const url = new URL(base);
      settings.host = url.hostname;
      settings.port = url.port ? Number(url.port) : url.protocol === 'https:' ? 443 : 80;
      settings.forceTLS = url.protocol === 'https:';
    } catch {
      // A base URL that does not parse keeps the service settings.
    }
  }
  return settings;
}

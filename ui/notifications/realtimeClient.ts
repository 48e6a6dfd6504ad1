import Pusher, { type Channel } from 'pusher-js';
import { getApiBaseUrlSync } from '../foundation/apiConfig';
import { authStore } from '../foundation/authStore';
import { createLogger } from '../foundation/logger';
import { wireEventName } from './eventNames';
import { realtimeSettingsFor, type RealtimeSettings } from './realtimeSettings';

// One realtime client per process over the Pusher Channels protocol. Private channels are
// authorised with the session token through the web view's own fetch.

export type RealtimeHandler = (payload: unknown) => void;

export interface RealtimeChannel {
  // Binds under the Echo-style name (see wireEventName).
  listen(event: string, handler: RealtimeHandler): RealtimeChannel;
  onError(handler: (error: unknown) => void): RealtimeChannel;
  // Unbinds this holder's handlers; the channel is left when no holder remains.
  leave(): void;
}

export interface RealtimeClient {
  // Joins "private-" + name.
  private(name: string): RealtimeChannel;
  // Leaves "private-" + name, for every handler bound on it.
  leave(name: string): void;
}

const logger = createLogger('Realtime');

type FetchLike = (url: string, init: { method: string; headers: Record<string, string>; body: string }) => Promise<{ ok: boolean; status: number; json(): Promise<unknown> }>;

export interface RealtimeClientDeps {
  settings?: RealtimeSettings;
  fetch?: FetchLike;
  getToken?: () => Promise<string | null>;
  createPusher?: (key: string, options: ConstructorParameters<typeof Pusher>[1]) => Pusher;
}

export function authorizeChannel(
  settings: RealtimeSettings,
  fetcher: FetchLike,
  getToken: () => Promise<string | null>,
): (params: { socketId: string; channelName: string }, callback: (error: Error | null, data: { auth: string; channel_data?: string } | null) => void) => void {
  return (params, callback) => {
    void (async () => {
      try {
        const token = await getToken();
        const headers: Record<string, string> = { Accept: 'application/json', 'Content-Type': 'application/json' };
        if (token) headers.Authorization = `Bearer ${token}`;
        const response = await fetcher(settings.authEndpoint, {
          method: 'POST',
          headers,
          body: JSON.stringify({ socket_id: params.socketId, channel_name: params.channelName }),
        });
        if (!response.ok) throw new Error(`Channel authorisation refused (status ${response.status})`);
        const data = (await response.json()) as { auth?: unknown; channel_data?: unknown };
        if (typeof data?.auth !== 'string') throw new Error('Channel authorisation answer has no auth');
        callback(null, { auth: data.auth, ...(typeof data.channel_data === 'string' ? { channel_data: data.channel_data } : {}) });
      } catch (error) {
        logger.error('Channel authorization error:', error instanceof Error ? error.message : error);
        callback(error instanceof Error ? error : new Error(String(error)), null);
      }
    })();
  };
}

export function createRealtimeClient(deps: RealtimeClientDeps = {}): RealtimeClient {
  const settings = deps.settings ?? realtimeSettingsFor(getApiBaseUrlSync());
  const fetcher: FetchLike = deps.fetch ?? ((url, init) => globalThis.fetch(url, init));
  const getToken = deps.getToken ?? (() => authStore.getToken());
  const options: ConstructorParameters<typeof Pusher>[1] = {
    cluster: settings.cluster,
    forceTLS: settings.forceTLS,
    enabledTransports: ['ws', 'wss'],
    channelAuthorization: { customHandler: authorizeChannel(settings, fetcher, getToken) },
    ...(settings.host ? { wsHost: settings.host } : {}),
    ...(settings.port ? { wsPort: settings.port, wssPort: settings.port } : {}),
  };
  const pusher = deps.createPusher ? deps.createPusher(settings.appKey, options) : new Pusher(settings.appKey, options);

  // Holders per channel: the bell and the notifications screen share one subscription, and
  // one of them leaving must not end the other's delivery.
  const holders = new Map<string, number>();

  function join(wire: string): RealtimeChannel {
    const channel: Channel = pusher.subscribe(wire);
    holders.set(wire, (holders.get(wire) ?? 0) + 1);
    const bound: [string, RealtimeHandler][] = [];
    let left = false;
    const wrapped: RealtimeChannel = {
      listen(event, handler) {
        const name = wireEventName(event);
        channel.bind(name, handler);
        bound.push([name, handler]);
        return wrapped;
      },
      onError(handler) {
        channel.bind('pusher:subscription_error', handler);
        bound.push(['pusher:subscription_error', handler]);
        return wrapped;
      },
      leave() {
        if (left) return;
        left = true;
        for (const [name, handler] of bound) channel.unbind(name, handler);
        const remaining = (holders.get(wire) ?? 1) - 1;
        if (remaining > 0) {
          holders.set(wire, remaining);
          return;
        }
        holders.delete(wire);
        pusher.unsubscribe(wire);
      },
    };
    return wrapped;
  }

  return {
    private: (name) => join(`private-${name}`),
    leave(name) {
      const wire = `private-${name}`;
      holders.delete(wire);
      pusher.channel(wire)?.unbind_all();
      pusher.unsubscribe(wire);
    },
  };
}

let shared: RealtimeClient | null = null;

// Made with the API base URL in force at first use and kept for the life of the process.
export function realtimeClient(): RealtimeClient {
  shared ??= createRealtimeClient();
  return shared;
}

export function setRealtimeClientForTesting(client: RealtimeClient | null): void {
  shared = client;
}

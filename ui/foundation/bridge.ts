import type { CommandArgs, CommandName, CommandResult, EventMap, EventName } from './bridgeTypes';
import { log } from './logger';

// How a call reaches the native layer. The page uses WebKit's script message handler;
// tests install an in-process fake.
export interface BridgeTransport {
  invoke(name: string, args: unknown): Promise<unknown>;
}

interface WebKitMessageHandlers {
  webkit?: { messageHandlers?: Record<string, { postMessage(message: unknown): Promise<unknown> }> };
}

const webkitTransport: BridgeTransport = {
  invoke(name, args) {
    const handler = (window as unknown as WebKitMessageHandlers).webkit?.messageHandlers?.velmora;
    if (!handler) return Promise.reject(new Error('The native bridge is not available'));
    return handler.postMessage({ cmd: name, args: args ?? {} });
  },
};

let transport: BridgeTransport = webkitTransport;
let transportGeneration = 0;

export function setBridgeTransport(next: BridgeTransport): void {
  transport = next;
  transportGeneration += 1;
}

// Changes whenever another native side is installed (tests): what was learnt from the old one is void.
export function currentTransportGeneration(): number {
  return transportGeneration;
}

// Native failures arrive as one plain text; the promise rejects with an Error carrying it.
export async function invoke<K extends CommandName>(
  name: K,
  ...args: undefined extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>]
): Promise<CommandResult<K>> {
  const result = await transport.invoke(name, args[0]);
  // WebKit gives undefined for a JSON null answer.
  return (result === undefined ? null : result) as CommandResult<K>;
}

type Handler = (payload: unknown) => void;
const listeners = new Map<string, Set<Handler>>();

export type Unlisten = () => void;

export function listen<E extends EventName>(event: E, handler: (payload: EventMap[E]) => void): Unlisten;
export function listen(event: string, handler: (payload: unknown) => void): Unlisten;
export function listen(event: string, handler: (payload: unknown) => void): Unlisten {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(handler);
  return () => {
    set.delete(handler);
    if (set.size === 0) listeners.delete(event);
  };
}

// Called by the native layer (and by tests) for every app event reaching this window.
export function dispatchEvent(event: string, payload: unknown): void {
  const set = listeners.get(event);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (error) {
      log.error(`[Bridge] listener for ${event} failed:`, error);
    }
  }
}

// Emits an app event to the listeners of every window.
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke('shell:emit', { event, payload: payload ?? null });
}

// Emits through the window `label` if it exists; resolves to whether it was sent.
export function emitTo(label: string, event: string, payload?: unknown): Promise<boolean> {
  return invoke('shell:emit_through', { label, event, payload: payload ?? null });
}

declare global {
  interface Window {
    __velmoraEvent?: (event: string, payload: unknown) => void;
    __velmoraWindowLabel?: string;
    velmora?: {
      invoke: (name: string, args?: unknown) => Promise<unknown>;
      listen: (event: string, handler: (payload: unknown) => void) => Unlisten;
      emit: (event: string, payload?: unknown) => Promise<void>;
    };
  }
}

// Wires this module to the page: native events in, and `window.velmora` for automation.
export function installBridge(): void {
  window.__velmoraEvent = dispatchEvent;
  window.velmora = {
    invoke: (name, args) => transport.invoke(name, args).then((r) => (r === undefined ? null : r)),
    listen,
    emit,
  };
}

export function currentWindowLabel(): string {
  return typeof window !== 'undefined' && window.__velmoraWindowLabel ? window.__velmoraWindowLabel : 'main';
}

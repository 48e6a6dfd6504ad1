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

export interface BridgeMessage {
  cmd: string;
  args: unknown;
}

// Calls that may wait on the network, the screen, the camera or the user go alone, at once: in a
// batch their wait would hold back the quick answers they share it with.
const MAY_TAKE_LONG = /^(http:fetch|update:|dialog:|process:|capture_|read_screenshot_from_disk$|save_screenshot_to_disk$|show_screenshot_overlay$|set_(dual_)?overlay_data$|.*webcam|request_macos_permission$|open_)/;

export function mayTakeLong(name: string): boolean {
  return MAY_TAKE_LONG.test(name);
}

type BatchAnswer = { ok: unknown } | { error: string };

interface Queued extends BridgeMessage {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

// Sends the calls made within one turn of the page's event loop (a heartbeat beat with all that
// its checks ask for, or a click's handlers) as one `batch` message: each bridge message wakes
// both processes several times whatever it carries. Each call still gets its own answer or its
// own native failure text; order is kept, and a call that may take long flushes what was queued
// before it and goes alone.
export function createBatchingTransport(
  post: (message: BridgeMessage) => Promise<unknown>,
  defer: (flush: () => void) => void,
): BridgeTransport {
  let queue: Queued[] = [];

  function flush(): void {
    const calls = queue;
    queue = [];
    if (calls.length === 0) return;
    if (calls.length === 1) {
      const [only] = calls as [Queued];
      post({ cmd: only.cmd, args: only.args }).then(only.resolve, only.reject);
      return;
    }
    post({ cmd: 'batch', args: { calls: calls.map(({ cmd, args }) => ({ cmd, args })) } }).then(
      (answer) => {
        const answers = Array.isArray(answer) ? (answer as BatchAnswer[]) : [];
        calls.forEach((call, i) => {
          const one = answers[i];
          if (one && 'ok' in one) call.resolve(one.ok);
          else if (one && 'error' in one) call.reject(new Error(one.error));
          else call.reject(new Error('Malformed batch answer'));
        });
      },
      (error: unknown) => {
        for (const call of calls) call.reject(error);
      },
    );
  }

  return {
    invoke(name, args) {
      const message = { cmd: name, args: args ?? {} };
      if (mayTakeLong(name)) {
        flush();
        return post(message);
      }
      return new Promise((resolve, reject) => {
        queue.push({ ...message, resolve, reject });
        if (queue.length === 1) defer(flush);
      });
    },
  };
}

function webkitPost(message: BridgeMessage): Promise<unknown> {
  const handler = (window as unknown as WebKitMessageHandlers).webkit?.messageHandlers?.velmora;
  if (!handler) return Promise.reject(new Error('The native bridge is not available'));
  return handler.postMessage(message);
}

// After the current task and all its promise reactions. Not a MessageChannel: WebKit routes its
// messages through the network process, which would wake a third process for every flush.
function afterThisTask(): (flush: () => void) => void {
  return (flush) => void globalThis.setTimeout(flush, 0);
}

let webkitTransport: BridgeTransport | null = null;
const pageTransport: BridgeTransport = {
  invoke(name, args) {
    webkitTransport ??= createBatchingTransport(webkitPost, afterThisTask());
    return webkitTransport.invoke(name, args);
  },
};

let transport: BridgeTransport = pageTransport;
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

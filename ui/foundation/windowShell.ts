import { currentWindowLabel, invoke, listen } from './bridge';
import { log } from './logger';

export interface CloseRequestEvent {
  preventDefault(): void;
}

// Lets the page veto closing its window. While at least one handler is installed the
// native close is held back; if no handler prevents it, the window is closed for real.
const closeHandlers = new Set<(event: CloseRequestEvent) => void | Promise<void>>();
let closeListenerInstalled = false;

export async function onCloseRequested(
  handler: (event: CloseRequestEvent) => void | Promise<void>,
): Promise<() => Promise<void>> {
  const label = currentWindowLabel();
  closeHandlers.add(handler);
  if (!closeListenerInstalled) {
    closeListenerInstalled = true;
    listen('velmora://close-requested', () => {
      void runCloseHandlers(label);
    });
  }
  await invoke('shell:set_close_guard', { label, enabled: true });
  return async () => {
    closeHandlers.delete(handler);
    if (closeHandlers.size === 0) await invoke('shell:set_close_guard', { label, enabled: false });
  };
}

async function runCloseHandlers(label: string): Promise<void> {
  let prevented = false;
  const event: CloseRequestEvent = {
    preventDefault: () => {
      prevented = true;
    },
  };
  for (const handler of [...closeHandlers]) {
    try {
      await handler(event);
    } catch (error) {
      log.error('[Window] close handler failed:', error);
    }
  }
  if (!prevented) await invoke('shell:destroy_window', { label });
}

export function windowExists(label: string): Promise<boolean> {
  return invoke('shell:window_exists', { label });
}

export function setWindowVisible(label: string, visible: boolean): Promise<null> {
  return invoke('shell:window_visibility', { label, visible });
}

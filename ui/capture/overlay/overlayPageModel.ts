import { invoke as bridgeInvoke, listen as bridgeListen, type Unlisten } from '../../foundation/bridge';
import type { OverlayData, OverlayItem } from '../../foundation/bridgeTypes';
import { createLogger } from '../../foundation/logger';
import { createPublisher, type Observable } from '../../foundation/observable';
import { systemScheduler, type Scheduler, type TimerHandle } from '../../foundation/timers';

const logger = createLogger('Overlay');

export const POLL_MS = 100;
export const POLL_LIMIT_MS = 10_000;
export const DEFAULT_SECONDS = 10;

export interface OverlayPageState {
  items: OverlayItem[];
  secondsLeft: number;
  initialSeconds: number;
  error: string | null;
  acting: boolean;
}

export interface OverlayPagePorts {
  getData(): Promise<OverlayData>;
  action(action: 'upload' | 'skip', clientUid: string): Promise<void>;
  clear(): Promise<void>;
  close(): Promise<void>;
  onDataUpdated(handler: () => void): Unlisten;
  onCountdown(handler: (seconds: unknown) => void): Unlisten;
}

export interface OverlayPageModel extends Observable<OverlayPageState> {
  start(): void;
  stop(): void;
  upload(uid?: string): Promise<void>;
  skip(uid?: string): Promise<void>;
  close(): Promise<void>;
}

// Accepted content as a list of items: the single-capture form becomes one screenshot item.
export function itemsOf(data: OverlayData | null | undefined): OverlayItem[] | null {
  if (!data) return null;
  const items = Array.isArray(data.items) ? data.items : [];
  if (items.length > 0) return items;
  if (data.image_data && data.client_uid) {
    return [{ capture_type: 'screenshot', image_data: data.image_data, client_uid: data.client_uid, title: 'Screenshot Preview' }];
  }
  return data.is_ready ? [] : null;
}

// A data URL for an item's image; the MIME type is read off the base64 text.
export function imageSource(item: OverlayItem): string {
  const data = item.image_data;
  if (data.startsWith('data:')) return data;
  const mime = data.startsWith('UklGR')
    ? 'image/webp'
    : data.startsWith('/9j/')
      ? 'image/jpeg'
      : item.capture_type === 'screenshot'
        ? 'image/png'
        : 'image/webp';
  return `data:${mime};base64,${data}`;
}

export function nativeOverlayPorts(invoke: typeof bridgeInvoke = bridgeInvoke, listen = bridgeListen): OverlayPagePorts {
  return {
    getData: () => invoke('get_overlay_data'),
    action: async (action, clientUid) => {
      await invoke('overlay_action', { action, clientUid, client_uid: clientUid });
    },
    clear: async () => {
      await invoke('clear_overlay_data');
    },
    close: async () => {
      await invoke('close_screenshot_overlay');
    },
    onDataUpdated: (handler) => listen('overlay-data-updated', handler),
    onCountdown: (handler) => listen('countdown-update', handler),
  };
}

export function createOverlayPageModel(ports: OverlayPagePorts, scheduler: Scheduler = systemScheduler): OverlayPageModel {
  const state = createPublisher<OverlayPageState>({ items: [], secondsLeft: 0, initialSeconds: 0, error: null, acting: false });
  let poll: TimerHandle | null = null;
  let pollStarted = 0;
  let tick: TimerHandle | null = null;
  let unlisten: Unlisten[] = [];
  let loaded = false;

  const set = (changes: Partial<OverlayPageState>) => state.publish({ ...state.getState(), ...changes });

  function stopPolling() {
    if (poll !== null) scheduler.clearInterval(poll);
    poll = null;
  }

  function stopTicking() {
    if (tick !== null) scheduler.clearInterval(tick);
    tick = null;
  }

  function startTicking() {
    if (tick !== null) return;
    tick = scheduler.setInterval(() => {
      const left = state.getState().secondsLeft;
      if (left <= 1) {
        stopTicking();
        set({ secondsLeft: 0 });
        void act('upload');
        return;
      }
      set({ secondsLeft: left - 1 });
    }, 1000);
  }

  async function fetchItems(keepCountdown: boolean): Promise<void> {
    let data: OverlayData;
    try {
      data = await ports.getData();
    } catch (error) {
      logger.error('Failed to fetch data:', error instanceof Error ? error.message : String(error));
      if (!loaded) set({ error: 'Failed to load preview data' });
      return;
    }
    const items = itemsOf(data);
    if (!items || items.length === 0) return;
    stopPolling();
    loaded = true;
    // None of the shown captures is left: a new preview in a window closed from outside
    // (the page did not act on the old one) counts down on its own.
    const current = state.getState().items;
    const samePreview = items.some((item) => current.some((shown) => shown.client_uid === item.client_uid));
    if (keepCountdown && samePreview) {
      set({ items, error: null });
    } else {
      const seconds = data.countdown > 0 ? data.countdown : DEFAULT_SECONDS;
      set({ items, acting: false, error: null, secondsLeft: seconds, initialSeconds: seconds });
    }
    startTicking();
  }

  async function act(action: 'upload' | 'skip', uid?: string): Promise<void> {
    const { acting, items } = state.getState();
    if (acting) return;
    if (items.length === 0 && !uid) {
      logger.info(`handle${action === 'upload' ? 'Upload' : 'Skip'} ignored: items not loaded yet`);
      return;
    }
    set({ acting: true });
    try {
      const targets = uid ? [uid] : items.map((item) => item.client_uid);
      for (const target of targets) await ports.action(action, target);
      stopTicking();
      await ports.clear();
      await ports.close();
    } catch (error) {
      logger.error(`Failed to handle ${action}:`, error instanceof Error ? error.message : String(error));
      set({ acting: false });
    }
  }

  return {
    getState: state.getState,
    subscribe: state.subscribe,
    start() {
      pollStarted = scheduler.now();
      void fetchItems(false);
      poll = scheduler.setInterval(() => {
        if (scheduler.now() - pollStarted >= POLL_LIMIT_MS) {
          stopPolling();
          return;
        }
        void fetchItems(false);
      }, POLL_MS);
      unlisten = [
        ports.onDataUpdated(() => {
          logger.info('Received overlay-data-updated event, refreshing items without restarting countdown');
          // A new preview after an earlier one finished starts over with its own countdown.
          void fetchItems(loaded && !state.getState().acting);
        }),
        ports.onCountdown((seconds) => {
          if (typeof seconds !== 'number') return;
          const left = Math.max(0, seconds);
          set({ secondsLeft: left });
          if (left === 0) {
            stopTicking();
            void act('upload');
          }
        }),
      ];
    },
    stop() {
      stopPolling();
      stopTicking();
      for (const off of unlisten) off();
      unlisten = [];
    },
    upload: (uid) => act('upload', uid),
    skip: (uid) => act('skip', uid),
    close: async () => {
      try {
        await ports.close();
      } catch (error) {
        logger.error('Failed to close:', error instanceof Error ? error.message : String(error));
      }
    },
  };
}

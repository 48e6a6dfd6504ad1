import { createLogger } from '../foundation/logger';
import { systemScheduler, type Scheduler } from '../foundation/timers';
import { NOTIFICATION_EVENT_NAMES, userChannelName } from './eventNames';
import type { NotificationsApi } from './notificationsApi';
import type { RealtimeChannel, RealtimeClient } from './realtimeClient';
import { NOTIFICATION_COUNT_CHANGED_EVENT, NOTIFICATION_RECEIVED_EVENT, type NotificationItem } from './types';

// The bell's work: the unread count, the user's channel (one handler on six event names,
// so one notification can arrive more than once) and a 30-second poll as a safety net. The
// poll also lists what the channel already delivered: an id is delivered once, whichever
// path brings it (a preference change delivered twice reloads the preferences twice).

export const BELL_POLL_MS = 30000;
const POLL_PAGE = 5;

export interface BellDeps {
  api: NotificationsApi;
  realtime: () => RealtimeClient;
  scheduler?: Scheduler;
  events?: EventTarget;
  onCount(count: number): void;
  onNew?(item: NotificationItem): void;
}

export interface Bell {
  dispose(): void;
}

const bellLog = createLogger('NotificationBell');
const pusherLog = createLogger('PusherNotification');

// The largest id seen by a poll, for the life of the page: a new bell carries on from it.
let knownLargestId: number | null = null;
// Notifications already delivered, newest last; a poll lists at most a page, so a short memory
// suffices. Keyed with the creation time too: a backend may give a cleared notification's id
// to the next one.
const DELIVERED_MEMORY = 100;
const delivered: string[] = [];

function firstDelivery(id: number, createdAt: unknown): boolean {
  const key = typeof createdAt === 'string' ? `${id}@${createdAt}` : String(id);
  if (delivered.includes(key)) return false;
  delivered.push(key);
  if (delivered.length > DELIVERED_MEMORY) delivered.shift();
  return true;
}

export function resetKnownLargestIdForTesting(): void {
  knownLargestId = null;
  delivered.length = 0;
}

export function toNotificationItem(payload: Record<string, unknown>, nowIso: string): NotificationItem {
  return {
    ...payload,
    id: typeof payload.id === 'number' ? payload.id : Number(payload.id),
    type: typeof payload.type === 'string' ? payload.type : '',
    data_json: payload.data_json ?? null,
    read_at: typeof payload.read_at === 'string' ? payload.read_at : null,
    created_at: typeof payload.created_at === 'string' ? payload.created_at : nowIso,
  };
}

export function badgeText(count: number): string {
  return count > 99 ? '99+' : String(count);
}

export function bellTitle(count: number): string {
  return count > 0 ? `Notifications (${count} unread)` : 'Notifications';
}

export function startBell(userId: number | null, deps: BellDeps): Bell {
  const scheduler = deps.scheduler ?? systemScheduler;
  const events = deps.events ?? globalThis;
  let alive = true;

  const recount = () => {
    deps.api.fetchUnreadCount().then(
      (count) => {
        if (alive) deps.onCount(count);
      },
      () => undefined,
    );
  };

  const deliver = (item: NotificationItem) => {
    deps.onNew?.(item);
    events.dispatchEvent(new CustomEvent(NOTIFICATION_RECEIVED_EVENT, { detail: item }));
  };

  recount();
  const onCountChanged = () => recount();
  events.addEventListener(NOTIFICATION_COUNT_CHANGED_EVENT, onCountChanged);

  let channelName: string | null = null;
  let joined: RealtimeChannel | null = null;
  if (userId !== null) {
    channelName = userChannelName(userId);
    try {
      bellLog.info('Subscribing to Pusher channel:', channelName);
      const channel = deps.realtime().private(channelName);
      joined = channel;
      const handler = (payload: unknown) => {
        if (!alive || !payload || typeof payload !== 'object') return;
        const record = payload as Record<string, unknown>;
        const id = typeof record.id === 'number' ? record.id : null;
        if (id !== null && !firstDelivery(id, record.created_at)) return;
        pusherLog.info('Received real-time Pusher event:', record);
        const item = toNotificationItem(record, new Date(scheduler.now()).toISOString());
        recount();
        deliver(item);
      };
      for (const name of NOTIFICATION_EVENT_NAMES) channel.listen(name, handler);
      channel.onError((error) => bellLog.error('Pusher subscription error:', error));
    } catch (error) {
      bellLog.error('Pusher subscription error:', error);
    }
  }

  const poll = async () => {
    if (userId === null) return;
    try {
      const count = await deps.api.fetchUnreadCount();
      if (alive) deps.onCount(count);
      const page = await deps.api.list({ per_page: POLL_PAGE });
      if (!alive) return;
      const ids = page.data.map((n) => n.id).filter((id) => typeof id === 'number' && Number.isFinite(id));
      if (ids.length === 0) return;
      const largest = Math.max(...ids);
      const known = knownLargestId;
      if (known !== null && largest > known) {
        const fresh = page.data.filter((n) => n.id > known).sort((a, b) => a.id - b.id);
        for (const item of fresh) if (firstDelivery(item.id, item.created_at)) deliver(item);
      }
      knownLargestId = known === null ? largest : Math.max(known, largest);
    } catch {
      // The next poll tries again.
    }
  };
  void poll();
  const timer = scheduler.setInterval(poll, BELL_POLL_MS);

  return {
    dispose() {
      alive = false;
      scheduler.clearInterval(timer);
      events.removeEventListener(NOTIFICATION_COUNT_CHANGED_EVENT, onCountChanged);
      if (channelName !== null) {
        bellLog.info('Leaving Pusher channel:', channelName);
        try {
          joined?.leave();
        } catch (error) {
          bellLog.warn('Failed to leave channel:', error);
        }
      }
    },
  };
}

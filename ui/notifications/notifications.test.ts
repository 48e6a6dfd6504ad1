import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NOTIFICATION_EVENT_NAMES, wireEventName } from './eventNames';
import { badgeText, bellTitle, resetKnownLargestIdForTesting, startBell, BELL_POLL_MS } from './notificationBell';
import type { NotificationsApi } from './notificationsApi';
import { authorizeChannel, type RealtimeChannel, type RealtimeClient } from './realtimeClient';
import { realtimeSettingsFor } from './realtimeSettings';
import { reactToNotification } from './trackerReactions';
import { NOTIFICATION_RECEIVED_EVENT, type NotificationItem } from './types';
import { presentNotification } from '../views/notifications/presentation';

// A realtime client that keeps the handlers by wire event name, so a test can deliver
// one event the way the server would.
function fakeRealtime() {
  const bound = new Map<string, ((payload: unknown) => void)[]>();
  const left: string[] = [];
  const channel: RealtimeChannel = {
    listen(event, handler) {
      const wire = wireEventName(event);
      bound.set(wire, [...(bound.get(wire) ?? []), handler]);
      return channel;
    },
    onError: () => channel,
    leave: () => void left.push('App.Models.User.7'),
  };
  const client: RealtimeClient = { private: () => channel, leave: (name) => void left.push(name) };
  return { client, left, emit: (wire: string, payload: unknown) => (bound.get(wire) ?? []).forEach((h) => h(payload)) };
}

const note = (id: number, type = 'system.notice'): NotificationItem => ({
  id,
  type,
  data_json: {},
  read_at: null,
  created_at: '2026-03-04T10:00:00.000Z',
});

function fakeApi(pages: NotificationItem[][], count = 0) {
  let call = 0;
  const api = {
    counts: 0,
    list: vi.fn(() => Promise.resolve({ data: pages[Math.min(call++, pages.length - 1)] ?? [], meta: { current_page: 1, last_page: 1, per_page: 5, total: 0 } })),
    fetchUnreadCount: vi.fn(() => {
      api.counts += 1;
      return Promise.resolve(count);
    }),
    markRead: vi.fn(() => Promise.resolve()),
    markAllRead: vi.fn(() => Promise.resolve()),
    clearAll: vi.fn(() => Promise.resolve()),
  };
  return api satisfies NotificationsApi & { counts: number };
}

beforeEach(() => {
  resetKnownLargestIdForTesting();
  for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('event names', () => {
  it.each([
    ['.notification.created', 'notification.created'],
    ['notification.created', 'App\\Events\\notification\\created'],
    ['.NotificationCreated', 'NotificationCreated'],
    ['NotificationCreated', 'App\\Events\\NotificationCreated'],
    ['.Illuminate\\Notifications\\Events\\BroadcastNotificationCreated', 'Illuminate\\Notifications\\Events\\BroadcastNotificationCreated'],
    ['Illuminate\\Notifications\\Events\\BroadcastNotificationCreated', 'App\\Events\\Illuminate\\Notifications\\Events\\BroadcastNotificationCreated'],
  ])('%s is %s on the wire', (bound, wire) => {
    expect(wireEventName(bound)).toBe(wire);
    expect(NOTIFICATION_EVENT_NAMES).toContain(bound);
  });
});

describe('realtime settings', () => {
  it.each([
    ['https://api.velmora.app/api/v1', {}, { appKey: '7c41d0b95a3e8f26b1d4', cluster: 'us2', host: null, port: null, forceTLS: true }],
    ['http://127.0.0.1:8000/api/v1/', {}, { host: '127.0.0.1', port: 8000, forceTLS: false, authEndpoint: 'http://127.0.0.1:8000/api/v1/broadcasting/auth' }],
    ['http://localhost:9000/api/v1', { VITE_REALTIME_APP_KEY: 'other' }, { appKey: 'other', host: 'localhost', port: 9000 }],
    ['https://api.velmora.app/api/v1', { VITE_REALTIME_HOST: 'rt.example', VITE_REALTIME_PORT: '6001', VITE_REALTIME_TLS: 'false' }, { host: 'rt.example', port: 6001, forceTLS: false }],
  ])('%s %j', (base, build, expected) => {
    expect(realtimeSettingsFor(base, build)).toMatchObject(expected);
  });

  it('authorises a private channel with the bearer token through fetch, and reports refusals', async () => {
    const settings = realtimeSettingsFor('http://127.0.0.1:8000/api/v1', {});
    const fetcher = vi.fn(() => Promise.resolve({ ok: true, status: 200, json: () => Promise.resolve({ auth: 'key:sig' }) }));
    const done = await new Promise<unknown[]>((resolve) =>
      authorizeChannel(settings, fetcher, () => Promise.resolve('tok'))({ socketId: '1.2', channelName: 'private-App.Models.User.1' }, (...args) => resolve(args)),
    );
    expect(done).toEqual([null, { auth: 'key:sig' }]);
    expect(fetcher).toHaveBeenCalledWith('http://127.0.0.1:8000/api/v1/broadcasting/auth', {
      method: 'POST',
      headers: { Accept: 'application/json', 'Content-Type': 'application/json', Authorization: 'Bearer tok' },
      body: JSON.stringify({ socket_id: '1.2', channel_name: 'private-App.Models.User.1' }),
    });
    const refused = vi.fn(() => Promise.resolve({ ok: false, status: 403, json: () => Promise.resolve({}) }));
    const [error, data] = await new Promise<unknown[]>((resolve) =>
      authorizeChannel(settings, refused, () => Promise.resolve(null))({ socketId: '1.2', channelName: 'private-x' }, (...args) => resolve(args)),
    );
    expect(error).toBeInstanceOf(Error);
    expect(data).toBeNull();
  });
});

describe('bell', () => {
  it('one notification through two bindings reaches the listeners once', () => {
    const realtime = fakeRealtime();
    const api = fakeApi([[]]);
    const events = new EventTarget();
    const received: unknown[] = [];
    events.addEventListener(NOTIFICATION_RECEIVED_EVENT, (e) => received.push((e as CustomEvent).detail));
    const onNew = vi.fn();
    const bell = startBell(7, { api, realtime: () => realtime.client, events, onCount: () => undefined, onNew });
    const payload = { id: 41, type: 'system.notice', data_json: { message: 'hi' } };
    realtime.emit('notification.created', payload);
    realtime.emit('App\\Events\\notification\\created', payload);
    realtime.emit('NotificationCreated', null);
    expect(onNew).toHaveBeenCalledTimes(1);
    expect(received).toEqual([{ ...payload, read_at: null, created_at: expect.any(String) as unknown }]);
    // A different notification still comes through.
    realtime.emit('NotificationCreated', { id: 42, type: 'x' });
    expect(onNew).toHaveBeenCalledTimes(2);
    bell.dispose();
    expect(realtime.left).toEqual(['App.Models.User.7']);
  });

  it('the first poll only records; later polls deliver ids above the last known, and a new bell carries on', async () => {
    vi.useFakeTimers();
    const realtime = fakeRealtime();
    const api = fakeApi([[note(5), note(4)], [note(7), note(6), note(5)], [note(7)], [note(9), note(8)]], 3);
    const events = new EventTarget();
    const delivered: number[] = [];
    events.addEventListener(NOTIFICATION_RECEIVED_EVENT, (e) => delivered.push((e as CustomEvent<NotificationItem>).detail.id));
    const counts: number[] = [];
    const bell = startBell(7, { api, realtime: () => realtime.client, events, onCount: (n) => counts.push(n) });
    await vi.advanceTimersByTimeAsync(0);
    expect(delivered).toEqual([]);
    await vi.advanceTimersByTimeAsync(BELL_POLL_MS);
    expect(delivered).toEqual([6, 7]);
    await vi.advanceTimersByTimeAsync(BELL_POLL_MS);
    expect(delivered).toEqual([6, 7]);
    bell.dispose();
    expect(api.list.mock.calls[0]).toEqual([{ per_page: 5 }]);
    expect(counts.at(-1)).toBe(3);

    const again = startBell(7, { api, realtime: () => realtime.client, events, onCount: () => undefined });
    await vi.advanceTimersByTimeAsync(0);
    expect(delivered).toEqual([6, 7, 8, 9]);
    again.dispose();
  });

  it('a notification the channel delivered is not delivered again by the next poll, nor one a poll delivered by the channel', async () => {
    vi.useFakeTimers();
    const realtime = fakeRealtime();
    const api = fakeApi([[note(5)], [note(7, 'project.preferences_updated'), note(6), note(5)], [note(8), note(7), note(6)]]);
    const events = new EventTarget();
    const delivered: number[] = [];
    events.addEventListener(NOTIFICATION_RECEIVED_EVENT, (e) => delivered.push((e as CustomEvent<NotificationItem>).detail.id));
    const bell = startBell(7, { api, realtime: () => realtime.client, events, onCount: () => undefined });
    await vi.advanceTimersByTimeAsync(0);
    realtime.emit('notification.created', { ...note(7, 'project.preferences_updated'), data_json: { project_id: 2 } });
    await vi.advanceTimersByTimeAsync(BELL_POLL_MS);
    // The poll brings 6 (missed by the channel) but not 7 again.
    expect(delivered).toEqual([7, 6]);
    // The poll delivered 8 first; the channel's late copy of it is dropped.
    await vi.advanceTimersByTimeAsync(BELL_POLL_MS);
    realtime.emit('NotificationCreated', { ...note(8) });
    expect(delivered).toEqual([7, 6, 8]);
    // A backend that reuses a cleared notification's id: a new one all the same.
    realtime.emit('NotificationCreated', { ...note(8), created_at: '2026-03-04T11:00:00.000Z' });
    expect(delivered).toEqual([7, 6, 8, 8]);
    bell.dispose();
  });

  it.each([
    [0, 'Notifications', '0'],
    [7, 'Notifications (7 unread)', '7'],
    [99, 'Notifications (99 unread)', '99'],
    [150, 'Notifications (150 unread)', '99+'],
  ])('a count of %i: title %s, badge %s', (count, title, badge) => {
    expect(bellTitle(count)).toBe(title);
    expect(badgeText(count)).toBe(badge);
  });
});

describe('tracker reactions', () => {
  const deps = () => ({
    selectedProjectId: () => 3 as number | null,
    activeProjectId: () => null as number | null,
    reloadPreferences: vi.fn(() => Promise.resolve()),
    refresh: vi.fn(),
  });

  it.each([
    ['preferences of the selected project', { type: 'project.preferences_updated', data_json: { project_id: 3 } }, 1, 0],
    ['preferences of another project', { type: 'project.preferences_updated', data_json: { project_id: 4 } }, 0, 0],
    ['preferences without a project', { type: 'project.preferences_updated', data_json: {} }, 0, 0],
    ['anything else', { type: 'invitation.accepted', data_json: {} }, 0, 1],
  ])('%s', (_name, item, reloads, refreshes) => {
    const d = deps();
    reactToNotification(item, d);
    expect(d.reloadPreferences).toHaveBeenCalledTimes(reloads);
    expect(d.refresh).toHaveBeenCalledTimes(refreshes);
  });

  it("with no project selected, the preference store's project counts", () => {
    const d = { ...deps(), selectedProjectId: () => null, activeProjectId: () => 4 };
    reactToNotification({ type: 'project.preferences_updated', data_json: { project_id: 4 } }, d);
    expect(d.reloadPreferences).toHaveBeenCalledWith(4);
  });
});

describe('notification presentation', () => {
  it.each([
    ['project.quota_warning', {}, 'project', 'Plan & Quota Warning', 'New notification received'],
    ['project.preferences_updated', { message: 'Interval now 3 minutes' }, 'project', 'Preferences Updated', 'Interval now 3 minutes'],
    ['plan.limit', 'Limit reached', 'tracking', 'Plan & Quota Warning', 'Limit reached'],
    ['invitation.sent', {}, 'invitation', 'Invitation', 'New notification received'],
    ['system.notice', { title: 'Maintenance' }, 'system', 'Maintenance', 'New notification received'],
    ['other', null, 'system', 'System Notification', 'New notification received'],
  ])('%s', (type, data, kind, title, message) => {
    const p = presentNotification({ type, data_json: data, read_at: null, created_at: '2026-03-04T10:05:00.000Z' });
    expect(p).toMatchObject({ kind, title, message, unread: true });
    expect(p.time).toMatch(/^\d\d:\d\d$/);
  });
});

describe('realtime client', () => {
  it('the bell and the notifications screen share the channel: one leaving keeps the other subscribed', async () => {
    const { createRealtimeClient } = await import('./realtimeClient');
    const unsubscribed: string[] = [];
    const handlers = new Map<string, ((p: unknown) => void)[]>();
    const channel = {
      bind: (name: string, h: (p: unknown) => void) => handlers.set(name, [...(handlers.get(name) ?? []), h]),
      unbind: (name: string, h: (p: unknown) => void) => handlers.set(name, (handlers.get(name) ?? []).filter((x) => x !== h)),
    };
    const pusher = { subscribe: () => channel, unsubscribe: (wire: string) => void unsubscribed.push(wire), channel: () => channel };
    const client = createRealtimeClient({
      settings: realtimeSettingsFor('http://127.0.0.1:8000/api/v1', {}),
      createPusher: () => pusher as never,
    });
    const bellSeen = vi.fn();
    const screenSeen = vi.fn();
    const bell = client.private('App.Models.User.1').listen('.notification.created', bellSeen);
    const screen = client.private('App.Models.User.1').listen('.notification.created', screenSeen);
    screen.leave();
    expect(unsubscribed).toEqual([]);
    (handlers.get('notification.created') ?? []).forEach((h) => h({ id: 1 }));
    expect(bellSeen).toHaveBeenCalledTimes(1);
    expect(screenSeen).not.toHaveBeenCalled();
    bell.leave();
    expect(unsubscribed).toEqual(['private-App.Models.User.1']);
  });
});

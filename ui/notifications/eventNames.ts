// Event names as bound on a channel, and the names they match on the wire: a leading "."
// means "as written"; any other name is put in the event namespace with "\" separators.

export const EVENT_NAMESPACE = 'App.Events';

export function wireEventName(bound: string, namespace: string = EVENT_NAMESPACE): string {
  if (bound.startsWith('.')) return bound.slice(1);
  return `${namespace}.${bound}`.replace(/\./g, '\\');
}

export const NOTIFICATION_EVENT_NAMES = [
  '.notification.created',
  'notification.created',
  '.NotificationCreated',
  'NotificationCreated',
  '.Illuminate\\Notifications\\Events\\BroadcastNotificationCreated',
  'Illuminate\\Notifications\\Events\\BroadcastNotificationCreated',
] as const;

export const userChannelName = (userId: number | string) => `App.Models.User.${String(userId)}`;

import type { NotificationItem } from '../../notifications/types';

// How one notification reads on the notifications screen.

export type NotificationKind = 'project' | 'tracking' | 'invitation' | 'system';

export interface NotificationPresentation {
  kind: NotificationKind;
  title: string;
  message: string;
  time: string;
  unread: boolean;
}

const has = (text: string, ...words: string[]) => words.some((w) => text.includes(w));

export function presentNotification(item: Pick<NotificationItem, 'type' | 'data_json' | 'read_at' | 'created_at'>): NotificationPresentation {
  const type = typeof item.type === 'string' ? item.type : '';
  const data = item.data_json;
  const record = data && typeof data === 'object' ? (data as Record<string, unknown>) : null;

  const kind: NotificationKind = has(type, 'project', 'preference')
    ? 'project'
    : has(type, 'quota', 'plan', 'tracking')
      ? 'tracking'
      : has(type, 'invitation')
        ? 'invitation'
        : 'system';

  let title: string;
  if (has(type, 'preference')) title = 'Preferences Updated';
  else if (has(type, 'quota', 'plan')) title = 'Plan & Quota Warning';
  else if (has(type, 'project')) title = 'Project Notification';
  else if (has(type, 'invitation')) title = 'Invitation';
  else if (record && typeof record.title === 'string' && record.title !== '') title = record.title;
  else title = 'System Notification';

  let message: string;
  if (record && typeof record.message === 'string' && record.message !== '') message = record.message;
  else if (typeof data === 'string') message = data;
  else message = 'New notification received';

  const created = new Date(item.created_at);
  const time = Number.isNaN(created.getTime())
    ? ''
    : `${String(created.getHours()).padStart(2, '0')}:${String(created.getMinutes()).padStart(2, '0')}`;

  return { kind, title, message, time, unread: !item.read_at };
}

export type CategoryFilter = 'all' | 'project' | 'tracking' | 'system';

export const CATEGORIES: { filter: CategoryFilter; label: string }[] = [
  { filter: 'all', label: 'All' },
  { filter: 'project', label: 'Preferences' },
  { filter: 'tracking', label: 'Plan & Quota' },
  { filter: 'system', label: 'System' },
];

import { endpoints } from '../foundation/endpoints';
import { http as defaultHttp, type HttpClient } from '../foundation/http';
import { createLogger } from '../foundation/logger';
import type { NotificationPage } from './types';

// The user's notifications on the backend. Reads never raise (an empty page, a count of 0);
// the changes raise to the screen that asked.

export interface ListOptions {
  unread?: boolean;
  per_page?: number;
  category?: string;
}

export interface NotificationsApi {
  list(options?: ListOptions): Promise<NotificationPage>;
  fetchUnreadCount(): Promise<number>;
  markRead(id: number): Promise<unknown>;
  markAllRead(category?: string): Promise<unknown>;
  clearAll(): Promise<unknown>;
}

const logger = createLogger('NotificationsApi');

export function createNotificationsApi(client: HttpClient = defaultHttp): NotificationsApi {
  return {
    async list(options = {}) {
      const query = new URLSearchParams();
      if (options.unread) query.set('unread', '1');
      if (options.per_page !== undefined) query.set('per_page', String(options.per_page));
      if (options.category) query.set('category', options.category);
      const text = query.toString();
      try {
        const answer = await client.get<Partial<NotificationPage>>(`${endpoints.notifications.list}${text ? `?${text}` : ''}`);
        return {
          data: Array.isArray(answer?.data) ? answer.data : [],
          meta: answer?.meta ?? { current_page: 1, last_page: 1, per_page: options.per_page ?? 20, total: 0 },
        };
      } catch (error) {
        logger.warn('Failed to fetch notifications:', error);
        return { data: [], meta: { current_page: 1, last_page: 1, per_page: options.per_page ?? 20, total: 0 } };
      }
    },
    async fetchUnreadCount() {
      try {
        const answer = await client.get<{ data?: { total?: unknown } }>(endpoints.notifications.unreadCount);
        const total = answer?.data?.total;
        return typeof total === 'number' && Number.isFinite(total) ? total : 0;
      } catch (error) {
        logger.warn('Failed to fetch unread count:', error);
        return 0;
      }
    },
    markRead: (id) => client.post(endpoints.notifications.markRead(id)),
    markAllRead: (category) => client.post(endpoints.notifications.markAllRead, category ? { category } : undefined),
    clearAll: () => client.delete(endpoints.notifications.clearAll),
  };
}

export const notificationsApi: NotificationsApi = createNotificationsApi();

// A notification as the client reads it from the backend.
export interface NotificationItem {
  id: number;
  organization_id?: number;
  user_id?: number;
  type: string;
  data_json: unknown;
  read_at: string | null;
  created_at: string;
  [field: string]: unknown;
}

export interface NotificationPage {
  data: NotificationItem[];
  meta: { current_page: number; last_page: number; per_page: number; total: number };
}

export const NOTIFICATION_RECEIVED_EVENT = 'desktop-notification-received';
export const NOTIFICATION_COUNT_CHANGED_EVENT = 'desktop-notification-count-changed';

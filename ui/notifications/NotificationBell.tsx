import { useEffect, useRef, useState } from 'react';
import type { Scheduler } from '../foundation/timers';
import { badgeText, bellTitle, startBell } from './notificationBell';
import { notificationsApi as defaultApi, type NotificationsApi } from './notificationsApi';
import { realtimeClient, type RealtimeClient } from './realtimeClient';
import type { NotificationItem } from './types';
import './notifications.css';

export interface NotificationBellProps {
  userId: number | null;
  onOpen: () => void;
  onNewNotification?: (item: NotificationItem) => void;
  api?: NotificationsApi;
  realtime?: () => RealtimeClient;
  scheduler?: Scheduler;
}

export function BellIcon({ size = 18 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
      <path d="M6 8a6 6 0 0 1 12 0c0 7 3 9 3 9H3s3-2 3-9" />
      <path d="M10.3 21a1.94 1.94 0 0 0 3.4 0" />
    </svg>
  );
}

// The bell in the tracker's header: unread badge, live channel and poll.
export function NotificationBell({ userId, onOpen, onNewNotification, api = defaultApi, realtime = realtimeClient, scheduler }: NotificationBellProps) {
  const [count, setCount] = useState(0);
  const onNew = useRef(onNewNotification);
  useEffect(() => {
    onNew.current = onNewNotification;
  });

  useEffect(() => {
    const bell = startBell(userId, {
      api,
      realtime,
      scheduler,
      onCount: setCount,
      onNew: (item) => onNew.current?.(item),
    });
    return () => bell.dispose();
  }, [userId, api, realtime, scheduler]);

  const title = bellTitle(count);
  return (
    <button type="button" className="btn btn--ghost btn--small bell" title={title} aria-label={title} onClick={onOpen}>
      <BellIcon />
      {count > 0 && (
        <span className="bell__badge" aria-hidden="true">
          {badgeText(count)}
        </span>
      )}
    </button>
  );
}

import { useCallback, useEffect, useRef, useState } from 'react';
import { useAuth } from '../../foundation/AuthProvider';
import { createLogger } from '../../foundation/logger';
import { userChannelName } from '../../notifications/eventNames';
import { BellIcon } from '../../notifications/NotificationBell';
import { notificationsApi as defaultApi, type NotificationsApi } from '../../notifications/notificationsApi';
import { realtimeClient, type RealtimeChannel, type RealtimeClient } from '../../notifications/realtimeClient';
import { NOTIFICATION_COUNT_CHANGED_EVENT, NOTIFICATION_RECEIVED_EVENT, type NotificationItem } from '../../notifications/types';
import type { SubViewProps } from '../app/screens';
import { ArrowLeftIcon, ShieldIcon, Spinner } from '../icons';
import { CATEGORIES, presentNotification, type CategoryFilter, type NotificationKind } from './presentation';
import './notificationsView.css';

const logger = createLogger('NotificationsView');

function LayersIcon() {
  return (
    <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
      <path d="M12 3l9 5-9 5-9-5z" />
      <path d="M3 13l9 5 9-5" />
    </svg>
  );
}

function CircleIcon() {
  return (
    <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" aria-hidden="true" focusable="false">
      <circle cx="12" cy="12" r="8" />
    </svg>
  );
}

function KindIcon({ kind }: { kind: NotificationKind }) {
  if (kind === 'project') return <LayersIcon />;
  if (kind === 'tracking') return <ShieldIcon size={18} />;
  if (kind === 'system') return <CircleIcon />;
  return null;
}

export interface NotificationsScreenProps {
  back: () => void;
  userId: number | null;
  api?: NotificationsApi;
  realtime?: () => RealtimeClient;
  events?: EventTarget;
}

export function NotificationsScreen({ back, userId, api = defaultApi, realtime = realtimeClient, events = globalThis }: NotificationsScreenProps) {
  const [items, setItems] = useState<NotificationItem[]>([]);
  const [loading, setLoading] = useState(true);
  const [category, setCategory] = useState<CategoryFilter>('all');
  const [markingId, setMarkingId] = useState<number | null>(null);
  const [markingAll, setMarkingAll] = useState(false);
  const [clearing, setClearing] = useState(false);
  const categoryRef = useRef(category);

  // Callers show the loading state first; the list answers for the category asked.
  const load = useCallback(
    (filter: CategoryFilter) =>
      api
        .list({ per_page: 50, ...(filter !== 'all' ? { category: filter } : {}) })
        .then(
          (page) => setItems(Array.isArray(page?.data) ? page.data : []),
          (error: unknown) => logger.error('Failed to load notifications:', error),
        )
        .finally(() => setLoading(false)),
    [api],
  );

  useEffect(() => {
    categoryRef.current = category;
    void load(category);
  }, [category, load]);
  const reload = useCallback(() => {
    setLoading(true);
    void load(categoryRef.current);
  }, [load]);

  useEffect(() => {
    const onReceived = () => {
      logger.info('Real-time notification received - auto-refreshing list...');
      reload();
    };
    events.addEventListener(NOTIFICATION_RECEIVED_EVENT, onReceived);
    let channel: RealtimeChannel | null = null;
    if (userId !== null) {
      try {
        const name = userChannelName(userId);
        const onEvent = (payload: unknown) => {
          logger.info('Pusher event received - auto-refreshing notifications list:', payload);
          reload();
        };
        channel = realtime().private(name).listen('.notification.created', onEvent).listen('notification.created', onEvent);
      } catch (error) {
        logger.error('Pusher listener error:', error);
      }
    }
    return () => {
      events.removeEventListener(NOTIFICATION_RECEIVED_EVENT, onReceived);
      if (channel !== null) {
        try {
          channel.leave();
        } catch (error) {
          logger.warn('Failed to leave channel:', error);
        }
      }
    };
  }, [userId, realtime, events, reload]);

  const countChanged = () => events.dispatchEvent(new CustomEvent(NOTIFICATION_COUNT_CHANGED_EVENT));

  const markRead = async (id: number) => {
    if (markingId !== null) return;
    setMarkingId(id);
    try {
      await api.markRead(id);
      const now = new Date().toISOString();
      setItems((list) => list.map((n) => (n.id === id ? { ...n, read_at: now } : n)));
      countChanged();
    } catch (error) {
      logger.error('Mark read failed:', error);
    } finally {
      setMarkingId(null);
    }
  };

  const markAllRead = async () => {
    if (markingAll) return;
    setMarkingAll(true);
    try {
      await api.markAllRead(category !== 'all' ? category : undefined);
      const now = new Date().toISOString();
      setItems((list) => list.map((n) => ({ ...n, read_at: now })));
      countChanged();
    } catch (error) {
      logger.error('Mark all read failed:', error);
    } finally {
      setMarkingAll(false);
    }
  };

  const clearAll = async () => {
    if (clearing) return;
    setClearing(true);
    try {
      await api.clearAll();
      setItems([]);
      countChanged();
    } catch (error) {
      logger.error('Clear all failed:', error);
    } finally {
      setClearing(false);
    }
  };

  const unread = items.filter((n) => !n.read_at).length;

  return (
    <main className="screen notifications" data-view="notifications">
      <header className="notifications__header">
        <button type="button" className="btn btn--ghost btn--small" onClick={back} title="Back to Tracker" aria-label="Back to Tracker">
          <ArrowLeftIcon size={18} />
        </button>
        <h1 className="screen__title">Notifications</h1>
        {unread > 0 && <span className="notifications__unread">{unread} unread</span>}
        <span className="notifications__actions">
          {unread > 0 && (
            <button
              type="button"
              className="btn btn--ghost btn--small"
              title="Mark all notifications as read"
              disabled={markingAll}
              onClick={() => void markAllRead()}
            >
              {markingAll ? (
                <>
                  <Spinner /> Marking...
                </>
              ) : (
                'Mark all read'
              )}
            </button>
          )}
          {items.length > 0 && (
            <button type="button" className="btn btn--ghost btn--small" title="Clear all notifications" disabled={clearing} onClick={() => void clearAll()}>
              {clearing ? 'Clearing...' : 'Clear all'}
            </button>
          )}
        </span>
      </header>

      <div className="notifications__filters" role="group" aria-label="Category">
        {CATEGORIES.map((c) => (
          <button
            key={c.filter}
            type="button"
            className="notifications__filter"
            aria-pressed={category === c.filter}
            onClick={() => {
              if (c.filter === category) return;
              setLoading(true);
              setCategory(c.filter);
            }}
          >
            {c.label}
          </button>
        ))}
      </div>

      {loading ? (
        <p className="notifications__loading">
          <Spinner /> Loading notifications...
        </p>
      ) : items.length === 0 ? (
        <div className="notifications__empty">
          <BellIcon size={32} />
          <p className="notifications__empty-title">No notifications found</p>
          <p className="notifications__empty-text">When you receive updates from your organization or system, they will appear here.</p>
        </div>
      ) : (
        <ul className="notifications__list">
          {items.map((item) => {
            const p = presentNotification(item);
            return (
              <li key={item.id} className={`note-card${p.unread ? ' note-card--unread' : ''}`} data-kind={p.kind} data-unread={p.unread || undefined}>
                <span className="note-card__icon">
                  <KindIcon kind={p.kind} />
                </span>
                <div className="note-card__body">
                  <div className="note-card__head">
                    <span className="note-card__title">{p.title}</span>
                    <span className="note-card__time">{p.time}</span>
                  </div>
                  <p className="note-card__message">{p.message}</p>
                  {p.unread && (
                    <button
                      type="button"
                      className="btn btn--ghost btn--small note-card__read"
                      disabled={markingId === item.id}
                      onClick={() => void markRead(item.id)}
                    >
                      {markingId === item.id ? 'Marking...' : 'Mark as read'}
                    </button>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </main>
  );
}

export function NotificationsView({ back }: SubViewProps) {
  const { user } = useAuth();
  return <NotificationsScreen back={back} userId={typeof user?.id === 'number' ? user.id : null} />;
}

import { createLogger } from '../foundation/logger';
import { NOTIFICATION_RECEIVED_EVENT, type NotificationItem } from './types';

// The tracker view's answer to a server notification: a preference change for the project
// in use reloads its preferences; one for another project changes nothing; anything else
// refreshes the catalogue and state.

export interface TrackerReactionDeps {
  selectedProjectId(): number | null;
  activeProjectId(): number | null;
  reloadPreferences(projectId: number): Promise<unknown>;
  refresh(): void;
  events?: EventTarget;
}

const logger = createLogger('TrackerView');

export function reactToNotification(item: Partial<NotificationItem> | null | undefined, deps: TrackerReactionDeps): void {
  logger.info('Real-time notification received:', item?.type);
  if (item?.type === 'project.preferences_updated') {
    const data = item.data_json as { project_id?: unknown } | null | undefined;
    const projectId = Number(data?.project_id);
    const current = deps.selectedProjectId() ?? deps.activeProjectId();
    if (Number.isFinite(projectId) && projectId > 0 && projectId === current) {
      logger.info(`Refreshing preferences for project ${projectId} after server update`);
      deps.reloadPreferences(projectId).catch((error: unknown) => logger.warn('Failed to reload preferences:', error));
    }
    return;
  }
  deps.refresh();
}

export function listenForServerNotifications(deps: TrackerReactionDeps): () => void {
  const events = deps.events ?? globalThis;
  const listener = (event: Event) => reactToNotification((event as CustomEvent<NotificationItem>).detail, deps);
  events.addEventListener(NOTIFICATION_RECEIVED_EVENT, listener);
  return () => events.removeEventListener(NOTIFICATION_RECEIVED_EVENT, listener);
}

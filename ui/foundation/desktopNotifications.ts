import { invoke } from './bridge';
import { createLogger } from './logger';

const logger = createLogger('Notify');

// A desktop notification through the system's notification service. Never fails the caller:
// a desktop without a notification service simply shows nothing.
export async function sendDesktopNotification(title: string, body: string): Promise<boolean> {
  try {
    await invoke('notification:send', { title, body });
    return true;
  } catch (error) {
    logger.warn('Desktop notification not shown:', error instanceof Error ? error.message : String(error));
    return false;
  }
}

import { timerStateStore as defaultTimerState } from '../../entries/timerStateStore';
import { clientCache as defaultClientCache } from '../../foundation/clientCache';
import { clientSelectionStore as defaultSelectionStore } from '../../foundation/clientSelectionStore';
import { clearActiveOrganizationId } from '../../foundation/http';
import { createLogger } from '../../foundation/logger';
import { errorMessage } from '../../foundation/timers';
import { trackingContextStore as defaultContextStore } from '../../foundation/trackingContextStore';

// Before sign-out the running entry is stopped ("app_close") through the tracking
// controller's one stop: on the server or, when it cannot be reached, as a pending stop,
// with its queue twin closed and the services that follow it stopped. The offline queues
// stay for the next sign-in.

const log = createLogger('LogoutCleanup');

export interface LogoutCleanupDeps {
  // The controller's stop with reason "app_close".
  stopTimer: () => Promise<unknown>;
  timerState?: { clear(reason: 'logout'): Promise<void> };
  selectionStore?: { clear(): Promise<void> };
  clientCache?: { clear(): Promise<void> };
  contextStore?: { clear(reason: 'logout'): Promise<void> };
  clearActiveOrganization?: () => void;
}

export function createLogoutCleanup(deps: LogoutCleanupDeps): () => Promise<void> {
  const timerState = deps.timerState ?? defaultTimerState;
  const selectionStore = deps.selectionStore ?? defaultSelectionStore;
  const clientCache = deps.clientCache ?? defaultClientCache;
  const contextStore = deps.contextStore ?? defaultContextStore;
  const clearOrganization = deps.clearActiveOrganization ?? (() => clearActiveOrganizationId());

  return async () => {
    try {
      await deps.stopTimer();
    } catch (error) {
      log.error('Failed to stop the timer:', errorMessage(error));
    }
    await timerState.clear('logout');
    await selectionStore.clear();
    await clientCache.clear();
    clearOrganization();
    await contextStore.clear('logout');
    log.info('Preserving pending sync queues for auto-sync on next login');
  };
}

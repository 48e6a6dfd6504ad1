import { createLogger } from '../../foundation/logger';
import { systemScheduler, type Scheduler } from '../../foundation/timers';

const logger = createLogger('AutoResumeGuard');

export const AUTO_RESUME_DEBOUNCE_MS = 3000;

// One guard for every trigger of an automatic resume (idle return, input after unlock), so
// two triggers close together make one attempt.
export interface AutoResumeGuard {
  shouldAllowAutoResume(): boolean;
  markAutoResumeTriggered(): void;
  getNextResumeAttemptId(): number;
}

export function createAutoResumeGuard(scheduler: Scheduler = systemScheduler): AutoResumeGuard {
  let lastTriggeredAt = 0;
  let attempts = 0;
  return {
    shouldAllowAutoResume() {
      const since = scheduler.now() - lastTriggeredAt;
      if (since < AUTO_RESUME_DEBOUNCE_MS) {
        logger.info(`BLOCKED - only ${since}ms since last trigger (need ${AUTO_RESUME_DEBOUNCE_MS}ms)`);
        return false;
      }
      return true;
    },
    markAutoResumeTriggered() {
      lastTriggeredAt = scheduler.now();
    },
    getNextResumeAttemptId() {
      attempts += 1;
      return attempts;
    },
  };
}

export const autoResumeGuard: AutoResumeGuard = createAutoResumeGuard();

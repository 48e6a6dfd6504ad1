import { createPublisher, type Observable } from '../foundation/observable';
import { log } from '../foundation/logger';

// Whether a server or offline timer is active, for the close guard and the refresh-key
// guard. Memory only: a fresh process starts with no timer running.
const flag = createPublisher(false);

export interface TimerRunningFlag extends Observable<boolean> {
  setRunning(): void;
  setStopped(): void;
  isRunning(): boolean;
  // A page that has just loaded knows whether a timer runs only once the start-up restore
  // has read the stored state; until then the flag says "stopped" for every timer.
  markRestoreSettled(): void;
  restoreSettled(): boolean;
  whenRestoreSettled(): Promise<void>;
}

let settled = false;
let settle: () => void = () => undefined;
const settledPromise = new Promise<void>((resolve) => {
  settle = resolve;
});

export const timerRunningFlag: TimerRunningFlag = {
  getState: flag.getState,
  subscribe: flag.subscribe,
  setRunning() {
    flag.publish(true);
    log.info('[TimerRunningFlag] Timer marked as RUNNING');
  },
  setStopped() {
    flag.publish(false);
    log.info('[TimerRunningFlag] Timer marked as STOPPED');
  },
  isRunning: () => flag.getState(),
  markRestoreSettled() {
    settled = true;
    settle();
  },
  restoreSettled: () => settled,
  whenRestoreSettled: () => settledPromise,
};

export function setRunning(): void {
  timerRunningFlag.setRunning();
}

export function setStopped(): void {
  timerRunningFlag.setStopped();
}

export function isRunning(): boolean {
  return timerRunningFlag.isRunning();
}

// The asynchronous form the close guard awaits.
export function isTimerRunning(): Promise<boolean> {
  return Promise.resolve(timerRunningFlag.isRunning());
}

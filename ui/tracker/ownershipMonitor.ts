import { createLogger } from '../foundation/logger';
import { errorMessage } from '../foundation/timers';
import type { ControllerCore } from './core';
import type { EntryState } from './entryState';

// Notices when the server's view of the running timer changes under this device: stopped
// remotely, or taken over by another device. No stop is sent; the server already decided.

export const OWNERSHIP_CHECK_MS = 4000;

const log = createLogger('');

export function createOwnershipMonitor(core: ControllerCore, entries: EntryState): { checkOwnership(): Promise<void> } {
  const { deps } = core;

  async function clearStored(): Promise<void> {
    await deps.timerStateStore.clear('stopped').catch((error: unknown) => log.error('[TimerOwnershipCheck] Failed to clear timer state:', errorMessage(error)));
  }

  async function checkOwnership(): Promise<void> {
    const before = core.getState();
    if (!before.isOnline || before.isSyncing || before.isActionBusy || before.stopLock) return;
    try {
      const [server, deviceId] = await Promise.all([deps.timeEntriesApi.getRunning(), deps.getDeviceId()]);
      const s = core.getState();
      // A start, stop or sync that began while asking answers for itself.
      if (
        s.isActionBusy ||
        s.isSyncing ||
        s.stopLock ||
        s.runningEntry !== before.runningEntry ||
        s.offlineEntry !== before.offlineEntry
      ) {
        return;
      }
      if (!server) {
        if (s.runningEntry && !s.offlineEntry) {
          log.warn('[TimerOwnershipCheck] Server timer was stopped remotely! Stopping local timer...');
          await entries.endServerEntry(s.runningEntry, core.now(), { timerOnOtherDevice: false });
          await clearStored();
          core.toast('info', 'Timer was stopped remotely.');
          return;
        }
        if (s.timerOnOtherDevice) core.update({ timerOnOtherDevice: false });
        return;
      }
      const otherDevice =
        server.running_on_this_device === false ||
        (typeof server.device_id === 'string' && server.device_id !== '' && server.device_id !== deviceId);
      if (s.runningEntry && (server.id !== s.runningEntry.id || otherDevice)) {
        log.warn('[TimerOwnershipCheck] Timer was taken over by another device! Stopping local tracking...');
        await entries.endServerEntry(s.runningEntry, core.now(), { timerOnOtherDevice: true });
        await clearStored();
        core.toast('warning', 'Timer was started on another device. Local tracking stopped.');
        return;
      }
      if (s.timerOnOtherDevice !== otherDevice) core.update({ timerOnOtherDevice: otherDevice });
    } catch (error) {
      log.warn('[TimerOwnershipCheck] Network check failed (server unreachable):', errorMessage(error));
    }
  }

  return { checkOwnership };
}

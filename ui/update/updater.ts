import { invoke as bridgeInvoke, listen as bridgeListen, type Unlisten } from '../foundation/bridge';
import { createLogger } from '../foundation/logger';
import { createPublisher, type Observable } from '../foundation/observable';
import { systemScheduler, type Scheduler, type TimerHandle } from '../foundation/timers';

const logger = createLogger('AutoUpdate');

export type UpdateStatus = 'idle' | 'checking' | 'available' | 'up-to-date' | 'downloading' | 'downloaded' | 'error';

export interface OfferedUpdate {
  version: string;
  currentVersion: string;
  date: string;
  body: string;
  rawJson: unknown;
}

export interface UpdaterState {
  status: UpdateStatus;
  update: OfferedUpdate | null;
  progress: number;
  downloadedBytes: number;
  totalBytes: number;
  errorMessage: string | null;
  dismissed: boolean;
}

export interface DownloadProgressEvent {
  event: 'Started' | 'Progress' | 'Finished';
  data?: { contentLength?: number | null; chunkLength?: number };
}

// Whether this installation can replace its own program; when not, how it is updated.
export interface SelfUpdateInfo {
  available: boolean;
  how: string | null;
}

// The native side of updates: check, download-and-install with progress events, restart.
export interface UpdatePort {
  selfUpdate: () => Promise<SelfUpdateInfo>;
  check: () => Promise<OfferedUpdate | null>;
  downloadAndInstall: (onEvent: (event: DownloadProgressEvent) => void) => Promise<void>;
  restart: () => Promise<void>;
}

export const DOWNLOAD_FAILED_TEXT = 'Failed to download or install update';
export const SETTLE_MS = 5000;
export const FIRST_CHECK_MS = 3000;
export const CHECK_INTERVAL_MS = 1_800_000;

export interface Updater extends Observable<UpdaterState> {
  checkForUpdates(visible: boolean): Promise<void>;
  startDownloadAndInstall(): Promise<void>;
  dismissUpdate(): void;
  // Background checks: the first 3 s after the call, then every 30 minutes, for an
  // installation that updates itself; returns the stop.
  startBackgroundChecks(): () => void;
  // Null when the installation updates itself, else how it is updated (shown once, in the
  // preferences' update row, instead of offering updates that cannot be installed).
  howUpdated(): Promise<string | null>;
}

export const initialUpdaterState: UpdaterState = {
  status: 'idle',
  update: null,
  progress: 0,
  downloadedBytes: 0,
  totalBytes: 0,
  errorMessage: null,
  dismissed: false,
};

function failureText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function createUpdater(port: UpdatePort, scheduler: Scheduler = systemScheduler): Updater {
  const state = createPublisher<UpdaterState>(initialUpdaterState);
  let settleTimer: TimerHandle | null = null;
  let selfUpdate: Promise<SelfUpdateInfo> | null = null;

  // Asked once: the answer does not change while the program runs. A failure to ask counts as
  // "updates itself", as before the question existed.
  function eligibility(): Promise<SelfUpdateInfo> {
    selfUpdate ??= port.selfUpdate().catch((error: unknown) => {
      logger.error('Failed to learn whether updates can be installed:', failureText(error));
      return { available: true, how: null };
    });
    return selfUpdate;
  }

  function set(changes: Partial<UpdaterState>): void {
    const next = { ...state.getState(), ...changes };
    state.publish(next);
    if (changes.status === 'up-to-date' || changes.status === 'error') {
      if (settleTimer !== null) scheduler.clearTimeout(settleTimer);
      settleTimer = scheduler.setTimeout(() => {
        settleTimer = null;
        const now = state.getState().status;
        if (now === 'up-to-date' || now === 'error') set({ status: 'idle', errorMessage: null });
      }, SETTLE_MS);
    }
  }

  async function checkForUpdates(visible: boolean): Promise<void> {
    if (!(await eligibility()).available) return;
    if (visible) set({ status: 'checking', errorMessage: null, dismissed: false });
    try {
      const update = await port.check();
      if (update) {
        logger.info('New update available:', update.version);
        set({ status: 'available', update, dismissed: false });
        return;
      }
      logger.info('App is up to date.');
      const was = state.getState().status;
      set({ update: null, status: visible ? 'up-to-date' : was === 'available' ? 'available' : was === 'checking' ? 'idle' : was });
    } catch (error) {
      logger.error('Failed to check for updates:', failureText(error));
      if (visible) set({ status: 'error', errorMessage: failureText(error) });
    }
  }

  async function startDownloadAndInstall(): Promise<void> {
    if (!state.getState().update) return;
    set({ status: 'downloading', progress: 0, downloadedBytes: 0, totalBytes: 0, errorMessage: null });
    let received = 0;
    try {
      await port.downloadAndInstall((event) => {
        if (event.event === 'Started') {
          set({ totalBytes: event.data?.contentLength ?? 0 });
        } else if (event.event === 'Progress') {
          received += event.data?.chunkLength ?? 0;
          const total = state.getState().totalBytes;
          set({ downloadedBytes: received, progress: total > 0 ? Math.round((received / total) * 100) : 0 });
        } else if (event.event === 'Finished') {
          set({ status: 'downloaded', progress: 100 });
        }
      });
      set({ status: 'downloaded' });
      await port.restart();
    } catch (error) {
      logger.error('Error during download/install:', failureText(error));
      // The native facility answers with one text; the card shows the fixed one.
      set({
        status: 'error',
        errorMessage: error instanceof Error && !(error instanceof FacilityFailure) ? error.message : DOWNLOAD_FAILED_TEXT,
      });
    }
  }

  function startBackgroundChecks(): () => void {
    let interval: TimerHandle | null = null;
    let stopped = false;
    const first = scheduler.setTimeout(() => {
      void eligibility().then((info) => {
        if (stopped || !info.available) return;
        void checkForUpdates(false);
        interval = scheduler.setInterval(() => checkForUpdates(false), CHECK_INTERVAL_MS);
      });
    }, FIRST_CHECK_MS);
    return () => {
      stopped = true;
      scheduler.clearTimeout(first);
      if (interval !== null) scheduler.clearInterval(interval);
    };
  }

  return {
    getState: state.getState,
    subscribe: state.subscribe,
    checkForUpdates,
    startDownloadAndInstall,
    dismissUpdate: () => set({ dismissed: true }),
    startBackgroundChecks,
    howUpdated: async () => (await eligibility()).how,
  };
}

// A failure of the native update or process facility: one plain text, logged, while the card
// shows the fixed download text.
export class FacilityFailure extends Error {}

function facilityFailure(error: unknown): FacilityFailure {
  return new FacilityFailure(error instanceof Error ? error.message : String(error));
}

export function createNativeUpdatePort(
  invoke: typeof bridgeInvoke = bridgeInvoke,
  listen: (event: string, handler: (payload: unknown) => void) => Unlisten = bridgeListen,
): UpdatePort {
  return {
    selfUpdate: () => invoke('update:self_update'),
    check: () => invoke('update:check'),
    async downloadAndInstall(onEvent) {
      const stop = listen('update-download-progress', (payload) => onEvent(payload as DownloadProgressEvent));
      try {
        await invoke('update:download_and_install');
      } catch (error) {
        throw facilityFailure(error);
      } finally {
        stop();
      }
    },
    async restart() {
      try {
        await invoke('process:restart');
      } catch (error) {
        throw facilityFailure(error);
      }
    },
  };
}

let shared: Updater | null = null;

// One updater for the page: the update card and the preferences view share its state.
export function appUpdater(): Updater {
  shared ??= createUpdater(createNativeUpdatePort());
  return shared;
}

import { endpoints } from '../foundation/endpoints';
import { http } from '../foundation/http';
import { createLogger } from '../foundation/logger';
import { isBackendReachable } from '../foundation/reachability';
import { errorMessage, isoNow, systemScheduler, type Scheduler, type TimerHandle } from '../foundation/timers';
import { createForegroundWindowFeed, type ForegroundWindowFeed } from './foregroundWindowFeed';
import { nameSample, type Usage, type UsageType } from './usageNaming';
import { usageQueueStore, type UsageItem, type UsageQueueItem } from './usageQueueStore';

// Which application or web site is in the foreground while a timer runs, and for how
// many active seconds: sampled every second, checkpointed to the usage queue every five,
// and at the end of a session sent directly or left queued for the usage sync. Where the
// desktop tells each change of the foreground window, a sample could only differ from the last
// right after a change: it is taken at each change instead of every second, so a quiet page
// need not wake each second.

const log = createLogger('');

export const POLL_INTERVAL_MS = 1000;
export const CHECKPOINT_INTERVAL_MS = 5000;

// What the idle detection tells usage tracking; absent means "never idle".
export interface UsageIdleSource {
  isUserIdle(): boolean;
  // Since idleness was detected.
  getIdleDurationMs(): number;
  getCurrentOsIdleMs(): number;
}

export interface UsageQueuePort {
  upsert(item: UsageQueueItem): Promise<void>;
  add(item: UsageQueueItem): Promise<void>;
  removeByClientUid(uid: string): Promise<boolean>;
}

export interface UsageServiceDeps {
  scheduler?: Scheduler;
  getWindowInfo?: () => Promise<unknown>;
  windowFeed?: ForegroundWindowFeed;
  queue?: UsageQueuePort;
  idle?: () => UsageIdleSource | null;
  postUsage?: (timeEntryId: number, usageData: UsageItem[]) => Promise<unknown>;
  isReachable?: () => Promise<boolean>;
  browserOnline?: () => boolean;
  getOrganizationId?: () => number | null;
  random?: () => number;
}

export interface UsageSnapshot {
  isTracking: boolean;
  currentTimeEntryId: number | null;
  currentOfflineEntryClientUid: string | null;
  currentSessionUid: string | null;
  currentApp: string | null;
  currentType: UsageType;
  startTime: number | null;
  currentUsageData: UsageItem[];
}

function notFoundMessage(message: string): boolean {
  const lower = message.toLowerCase();
  return lower.includes('not found') || lower.includes('does not exist') || lower.includes('unknown command');
}

export function createUsageService(deps: UsageServiceDeps = {}) {
  const scheduler = deps.scheduler ?? systemScheduler;
  // A given window source is asked every second; the desktop's own tells its changes.
  const feed = deps.getWindowInfo ? null : (deps.windowFeed ?? createForegroundWindowFeed());
  const getWindowInfo = deps.getWindowInfo ?? (() => feed!.read());
  const queue = deps.queue ?? usageQueueStore;
  const idle = deps.idle ?? (() => null);
  const postUsage =
    deps.postUsage ?? ((id: number, usageData: UsageItem[]) => http.post(endpoints.usage.record(id), { usage_data: usageData }));
  const isReachable = deps.isReachable ?? (() => isBackendReachable());
  const browserOnline = deps.browserOnline ?? (() => typeof navigator === 'undefined' || navigator.onLine !== false);
  const getOrganizationId = deps.getOrganizationId ?? (() => http.getActiveOrganizationId());
  const random = deps.random ?? Math.random;

  let isTracking = false;
  let currentTimeEntryId: number | null = null;
  let currentOfflineEntryClientUid: string | null = null;
  let currentSessionUid: string | null = null;
  let currentApp: string | null = null;
  let currentType: UsageType = 'app';
  let startTime: number | null = null;
  let currentUsageData: UsageItem[] = [];
  let commandAvailable = false;
  let pollTimer: TimerHandle | null = null;
  let checkpointTimer: TimerHandle | null = null;
  let stopSamplingOnChange: (() => void) | null = null;
  // Bumped at every start and stop, so a late answer of an earlier session changes nothing.
  let generation = 0;
  // Bumped by every start and stop call: a start still checking the command gives way to
  // whatever was asked after it.
  let intent = 0;

  function newSessionUid(): string {
    return `usage_${scheduler.now()}_${random().toString(36).slice(2, 11)}`;
  }

  function activeSecondsOf(elapsed: number): number {
    if (elapsed <= 0) return 0;
    const source = idle();
    if (source?.isUserIdle()) return Math.max(0, elapsed - Math.floor(source.getIdleDurationMs() / 1000));
    return elapsed;
  }

  // Ends the current slice at whole seconds: the part of a second not yet counted stays
  // with the next slice, so checkpoints and switches lose no time.
  function closeSlice(): number {
    if (currentApp === null || startTime === null) return 0;
    const elapsed = Math.floor((scheduler.now() - startTime) / 1000);
    const seconds = activeSecondsOf(elapsed);
    if (elapsed > 0) startTime += elapsed * 1000;
    if (seconds > 0) addUsage(currentType, currentApp, seconds);
    return seconds;
  }

  function addUsage(type: UsageType, name: string, seconds: number): void {
    const item = currentUsageData.find((i) => i.type === type && i.name === name);
    if (item) item.time_spent += seconds;
    else currentUsageData.push({ type, name, time_spent: seconds });
    log.debug('[USAGE] Added usage:', { type, name, seconds });
  }

  function queueItem(status: 'checkpoint' | 'queued', sessionStart: number | null): UsageQueueItem {
    const now = isoNow(scheduler);
    return {
      client_uid: currentSessionUid!,
      time_entry_id: currentTimeEntryId,
      offline_time_entry_client_uid: currentOfflineEntryClientUid,
      organization_id: getOrganizationId(),
      usage_data: currentUsageData.map((i) => ({ ...i })),
      session_start_time: sessionStart === null ? now : new Date(sessionStart).toISOString(),
      session_end_time: now,
      total_duration: currentUsageData.reduce((sum, i) => sum + i.time_spent, 0),
      status,
      last_error: null,
      retry_count: 0,
    };
  }

  async function sampleUsage(): Promise<Usage | null> {
    try {
      return nameSample(await getWindowInfo());
    } catch (error) {
      const message = errorMessage(error);
      log.warn('[USAGE] Error getting window info:', message);
      if (notFoundMessage(message)) {
        log.warn('[USAGE] The window-info command is not available');
        log.warn('[USAGE] Usage tracking needs "get_current_window_info"');
        log.warn('[USAGE] Usage tracking stays off until the command exists');
      }
      return null;
    }
  }

  // "No foreground window" proves the command exists; only a missing command disables tracking.
  async function commandCheck(): Promise<boolean> {
    if (commandAvailable) return true;
    try {
      await getWindowInfo();
      commandAvailable = true;
    } catch (error) {
      const message = errorMessage(error);
      if (!notFoundMessage(message)) {
        commandAvailable = true;
        return true;
      }
      log.error('[USAGE] Window-info command failed:', message);
      log.error('[USAGE] Usage tracking is disabled until the window-info command exists');
      return false;
    }
    return true;
  }

  async function poll(): Promise<void> {
    const mine = generation;
    const usage = await sampleUsage();
    if (!usage || !isTracking || mine !== generation) return;
    if (usage.name === currentApp) return;
    const previous = currentApp;
    const total = startTime === null ? 0 : Math.floor((scheduler.now() - startTime) / 1000);
    const added = closeSlice();
    if (previous !== null) {
      log.debug('[USAGE TRACK]', {
        from: previous,
        to: usage.name,
        added,
        at: isoNow(scheduler),
        type: usage.type,
        elapsed: total,
        osIdleSeconds: Math.floor((idle()?.getCurrentOsIdleMs() ?? 0) / 1000),
      });
    }
    currentApp = usage.name;
    currentType = usage.type;
    // A switch keeps the uncounted part of a second; a first usage starts now.
    if (previous === null || startTime === null) startTime = scheduler.now();
  }

  async function checkpoint(): Promise<void> {
    if (!isTracking || !currentSessionUid) return;
    closeSlice();
    if (currentUsageData.length === 0) return;
    try {
      await queue.upsert(queueItem('checkpoint', startTime));
      log.debug('[USAGE CHECKPOINT] Flushed in-progress session to disk:', currentSessionUid);
    } catch (error) {
      log.warn('[USAGE CHECKPOINT] Failed to flush session:', errorMessage(error));
    }
  }

  function startTimers(): void {
    clearTimers();
    const mine = generation;
    const pollEverySecond = () => {
      pollTimer = scheduler.setInterval(poll, POLL_INTERVAL_MS);
    };
    if (feed) {
      stopSamplingOnChange = feed.onTold(() => void poll());
      void feed.watch().then((told) => {
        if (!told && mine === generation && isTracking && pollTimer === null) pollEverySecond();
      });
    } else {
      pollEverySecond();
    }
    checkpointTimer = scheduler.setInterval(checkpoint, CHECKPOINT_INTERVAL_MS);
    void poll();
    log.info(`[USAGE] Polling started (${POLL_INTERVAL_MS}ms interval)`);
  }

  function stopTimers(): void {
    clearTimers();
    feed?.unwatch();
  }

  function clearTimers(): void {
    if (pollTimer !== null) scheduler.clearInterval(pollTimer);
    if (checkpointTimer !== null) scheduler.clearInterval(checkpointTimer);
    stopSamplingOnChange?.();
    pollTimer = null;
    checkpointTimer = null;
    stopSamplingOnChange = null;
  }

  function reset(): void {
    isTracking = false;
    generation += 1;
    currentTimeEntryId = null;
    currentOfflineEntryClientUid = null;
    currentSessionUid = null;
    currentApp = null;
    currentType = 'app';
    startTime = null;
    currentUsageData = [];
    log.info('[USAGE] Stopped successfully');
  }

  async function begin(entryId: number | null, offlineUid: string | null): Promise<void> {
    const mine = ++intent;
    if (!(await commandCheck()) || mine !== intent) return;
    if (isTracking) await endSession();
    if (mine !== intent) return;
    currentTimeEntryId = entryId;
    currentOfflineEntryClientUid = offlineUid;
    currentSessionUid = newSessionUid();
    currentUsageData = [];
    currentApp = null;
    currentType = 'app';
    startTime = null;
    isTracking = true;
    generation += 1;
    startTimers();
  }

  function stop(): Promise<void> {
    intent += 1;
    return endSession();
  }

  async function endSession(): Promise<void> {
    if (!isTracking) return;
    stopTimers();
    generation += 1;
    closeSlice();
    log.info('[USAGE] Finalized session usage:', currentUsageData.length);
    const sessionUid = currentSessionUid;
    if (currentUsageData.length === 0 || !sessionUid) {
      reset();
      return;
    }
    const item = queueItem('queued', startTime);
    const entryId = currentTimeEntryId;
    // The state is cleared before the awaits, so a start that follows at once begins clean.
    reset();
    if (entryId !== null && browserOnline()) {
      try {
        if (await isReachable()) {
          await postUsage(entryId, item.usage_data);
          try {
            await queue.removeByClientUid(sessionUid);
          } catch (error) {
            log.warn('[USAGE] Failed to clean up checkpoint after direct upload:', errorMessage(error));
          }
          return;
        }
      } catch {
        // Sent through the queue instead.
      }
    }
    try {
      await queue.upsert(item);
    } catch {
      // The last checkpoint, if any, stays and is promoted at the next start.
    }
  }

  return {
    async start(timeEntryId: number): Promise<void> {
      if (!(typeof timeEntryId === 'number' && Number.isFinite(timeEntryId) && timeEntryId > 0)) {
        log.warn('[USAGE] Cannot start tracking: invalid timeEntryId');
        return;
      }
      await begin(timeEntryId, null);
    },

    async startOffline(clientUid: string): Promise<void> {
      if (!clientUid) {
        log.warn('[USAGE] Cannot start offline tracking: missing client_uid');
        return;
      }
      await begin(null, clientUid);
    },

    stop,

    async pause(): Promise<void> {
      log.info('[POWER EVENT] PAUSE');
      if (!isTracking) {
        log.info('[USAGE] Pause ignored: not tracking');
        return;
      }
      closeSlice();
      if (currentUsageData.length > 0 && currentSessionUid) {
        const now = isoNow(scheduler);
        try {
          await queue.add({ ...queueItem('queued', startTime), created_at: now, updated_at: now });
          log.info('[USAGE] Saved session data before pause');
        } catch (error) {
          log.warn('[USAGE] Failed to save session data before pause:', errorMessage(error));
        }
      }
      currentApp = null;
      startTime = null;
      currentUsageData = [];
      currentSessionUid = newSessionUid();
      // What the next second's poll would do: find the foreground usage again.
      if (pollTimer === null && stopSamplingOnChange !== null) void poll();
    },

    async resume(): Promise<void> {
      log.info('[POWER EVENT] RESUME');
      if (!isTracking) {
        log.info('[USAGE] Resume ignored: not tracking');
        return;
      }
      startTime = scheduler.now();
      currentSessionUid = newSessionUid();
      currentUsageData = [];
      const mine = generation;
      const usage = await sampleUsage();
      if (usage && isTracking && mine === generation) {
        currentApp = usage.name;
        currentType = usage.type;
        log.debug('[USAGE] Window detected on resume:', usage.name);
      }
    },

    // Either match counts: an offline entry that was promoted keeps its offline tracking
    // until it stops, and the controller asks with both of its ids.
    isTrackingWith(entryId: number | null, clientUid: string | null): boolean {
      if (!isTracking) return false;
      if (entryId !== null && entryId === currentTimeEntryId) return true;
      return clientUid !== null && clientUid === currentOfflineEntryClientUid;
    },

    isActive(): boolean {
      return isTracking;
    },

    getSnapshot(): UsageSnapshot {
      return {
        isTracking,
        currentTimeEntryId,
        currentOfflineEntryClientUid,
        currentSessionUid,
        currentApp,
        currentType,
        startTime,
        currentUsageData: currentUsageData.map((i) => ({ ...i })),
      };
    },
  };
}

export type UsageService = ReturnType<typeof createUsageService>;

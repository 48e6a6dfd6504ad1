import { deviceIdentity } from '../foundation/deviceIdentity';
import { endpoints } from '../foundation/endpoints';
import { http as defaultHttp, type HttpClient } from '../foundation/http';
import { isoNow, systemScheduler, type Scheduler } from '../foundation/timers';
import { failureMessage, failureStatus } from './timeEntryFailures';
import { log } from '../foundation/logger';

// The server's time entry; fields the client does not read are kept as they came.
export interface TimeEntry {
  id: number;
  user_id: number;
  project_id: number;
  project?: { name: string } | null;
  task_id: number | null;
  notes: string | null;
  started_at: string;
  ended_at: string | null;
  is_running: boolean;
  duration_seconds: number | null;
  duration_hours: number | null;
  formatted_duration: string | null;
  is_locked: boolean;
  source: string;
  client_uid: string | null;
  device_id: string | null;
  running_on_this_device?: boolean;
  created_at: string;
  updated_at: string;
  [field: string]: unknown;
}

export interface StartTimeEntryRequest {
  project_id: number;
  task_id?: number | null;
  notes?: string | null;
  source_timezone?: string | null;
  started_at?: string | null;
}

export type StopReason =
  | 'manual_stop'
  | 'app_close'
  | 'shutdown'
  | 'recovery'
  | 'auto_sleep'
  | 'auto_lock'
  | 'auto_idle'
  | 'promoted_offline_stop';

export interface StopTimeEntryRequest {
  ended_at?: string | null;
  reason?: string | null;
  notes?: string | null;
  mouse_count?: number | null;
  keyboard_count?: number | null;
  source_timezone?: string | null;
}

export interface ReconcileOfflineRequest {
  project_id: number;
  task_id?: number | null;
  started_at?: string | null;
  source_timezone?: string | null;
  notes?: string | null;
  is_billable?: boolean;
  client_uid: string;
  device_id?: string | null;
}

export interface TimerConflict {
  id: number;
  client_uid: string;
  conflict_type: string;
  client_started_at?: string | null;
  [field: string]: unknown;
}

export type ConflictResolution = 'accept_trimmed' | 'discard';

export interface TodaySummaryProject {
  project_id: number;
  project_name: string;
  duration_seconds: number;
  formatted_time: string;
}

export interface TodaySummary {
  date: string;
  total_seconds: number;
  formatted_total_time: string;
  entries_count: number;
  completed_entries_count: number;
  is_currently_running: boolean;
  screenshots_count: number;
  cam_captures_count: number;
  mouse_count: number;
  keyboard_count: number;
  activity_score: number;
  projects: TodaySummaryProject[];
  [field: string]: unknown;
}

export interface TimeEntriesApi {
  start(request: StartTimeEntryRequest): Promise<TimeEntry>;
  stop(id: number, request?: StopTimeEntryRequest): Promise<TimeEntry>;
  forceStop(request?: StopTimeEntryRequest): Promise<TimeEntry | null>;
  getRunning(): Promise<TimeEntry | null>;
  getById(id: number): Promise<TimeEntry | null>;
  update(id: number, changes: { notes?: string | null }): Promise<TimeEntry>;
  reconcileOffline(request: ReconcileOfflineRequest): Promise<TimeEntry>;
  listTimerConflicts(): Promise<TimerConflict[]>;
  resolveTimerConflict(conflictId: number, resolution: ConflictResolution): Promise<void>;
  getTodaySummary(): Promise<TodaySummary>;
}

export interface TimeEntriesApiDeps {
  http?: HttpClient;
  scheduler?: Scheduler;
  getDeviceId?: () => Promise<string>;
}

interface Envelope<T> {
  data?: T;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function dataOf<T>(answer: unknown): T {
  return (isRecord(answer) ? (answer as Envelope<T>).data : undefined) as T;
}

// Leaves out every field without a value, so the server applies its own default.
function withoutEmpty(body: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(body)) {
    if (value !== undefined && value !== null) out[key] = value;
  }
  return out;
}

function errorLine(error: unknown): string {
  return `status=${failureStatus(error)} msg="${failureMessage(error)}"`;
}

export function createTimeEntriesApi(deps: TimeEntriesApiDeps = {}): TimeEntriesApi {
  const client = deps.http ?? defaultHttp;
  const scheduler = deps.scheduler ?? systemScheduler;
  const getDeviceId = deps.getDeviceId ?? (() => deviceIdentity.getDeviceId());
  const org = () => String(client.getActiveOrganizationId());

  async function optionalDeviceId(warning: string): Promise<string | undefined> {
    try {
      const id = await getDeviceId();
      return id || undefined;
    } catch (error) {
      log.warn(warning, error);
      return undefined;
    }
  }

  return {
    async start(request) {
      const deviceId = await optionalDeviceId('[TimeEntryStart] Failed to get Device ID:');
      const body: Record<string, unknown> = { project_id: request.project_id };
      if (request.task_id !== undefined && request.task_id !== null) body.task_id = request.task_id;
      if (typeof request.notes === 'string' && request.notes !== '') body.notes = request.notes;
      if (request.source_timezone) body.source_timezone = request.source_timezone;
      body.started_at = request.started_at || isoNow(scheduler);
      if (deviceId !== undefined) body.device_id = deviceId;
      const orgId = org();
      log.info(
        `[TimeEntryStart] API call: orgId=${orgId} projectId=${request.project_id} taskId=${String(request.task_id ?? null)} deviceId=${String(deviceId ?? null)}`,
      );
      try {
        const entry = dataOf<TimeEntry>(await client.post(endpoints.timeEntries.create, body));
        log.info(`[TimeEntryStart] API response: id=${String(entry?.id)} status=201`);
        return entry;
      } catch (error) {
        log.error(`[TimeEntryStart] API error: orgId=${orgId} ${errorLine(error)}`);
        throw error;
      }
    },

    async stop(id, request = {}) {
      const orgId = org();
      log.info(`[TimeEntryStop] API call: entryId=${id} orgId=${orgId}`);
      try {
        const entry = dataOf<TimeEntry>(await client.post(endpoints.timeEntries.stop(id), withoutEmpty({ ...request })));
        log.info(`[TimeEntryStop] API response: id=${String(entry?.id ?? id)} status=200`);
        return entry;
      } catch (error) {
        log.error(`[TimeEntryStop] API error: entryId=${id} orgId=${orgId} ${errorLine(error)}`);
        throw error;
      }
    },

    async forceStop(request = {}) {
      log.info(`[TimeEntryForceStop] API call: orgId=${org()}`);
      try {
        const data = dataOf<TimeEntry | null>(
          await client.post(endpoints.timeEntries.forceStop, withoutEmpty({ ...request })),
        );
        log.info(`[TimeEntryForceStop] API response: status=200 id=${data ? String(data.id) : 'none'}`);
        return data ?? null;
      } catch (error) {
        log.error(`[TimeEntryForceStop] API error: ${errorLine(error)}`);
        throw error;
      }
    },

    async getRunning() {
      const data = dataOf<unknown>(await client.get(endpoints.timeEntries.running));
      return isRecord(data) && data.id !== undefined && data.id !== null ? (data as TimeEntry) : null;
    },

    async getById(id) {
      log.info(`[TimeEntryApi] getById id=${id}`);
      try {
        const entry = dataOf<TimeEntry>(await client.get(endpoints.timeEntries.byId(id)));
        log.info(`[TimeEntryApi] getById response: found, project_id=${String(entry?.project_id)}`);
        return entry ?? null;
      } catch (error) {
        log.error(`[TimeEntryApi] getById error: ${errorLine(error)}`);
        if (failureStatus(error) === 404) return null;
        throw error;
      }
    },

    async update(id, changes) {
      const orgId = org();
      log.info(`[TimeEntryUpdate] API call: entryId=${id} orgId=${orgId}`);
      try {
        const entry = dataOf<TimeEntry>(await client.patch(endpoints.timeEntries.byId(id), { ...changes }));
        log.info(`[TimeEntryUpdate] API response: id=${String(entry?.id ?? id)} status=200`);
        return entry;
      } catch (error) {
        log.error(`[TimeEntryUpdate] API error: entryId=${id} orgId=${orgId} ${errorLine(error)}`);
        throw error;
      }
    },

    async reconcileOffline(request) {
      const body: Record<string, unknown> = { project_id: request.project_id };
      if (request.task_id !== undefined && request.task_id !== null) body.task_id = request.task_id;
      body.started_at = request.started_at || isoNow(scheduler);
      if (request.source_timezone) body.source_timezone = request.source_timezone;
      if (typeof request.notes === 'string' && request.notes !== '') body.notes = request.notes;
      body.is_billable = request.is_billable ?? false;
      body.client_uid = request.client_uid;
      if (request.device_id) body.device_id = request.device_id;
      return dataOf<TimeEntry>(await client.post(endpoints.timeEntries.reconcileOffline, body));
    },

    async listTimerConflicts() {
      const data = dataOf<unknown>(await client.get(endpoints.timeEntries.syncConflicts));
      return Array.isArray(data) ? (data as TimerConflict[]) : [];
    },

    async resolveTimerConflict(conflictId, resolution) {
      await client.post(endpoints.timeEntries.resolveSyncConflict(conflictId), { resolution });
    },

    async getTodaySummary() {
      const answer = await client.get<unknown>(endpoints.timeEntries.todaySummary);
      if (isRecord(answer) && answer.data !== undefined && answer.data !== null) return answer.data as TodaySummary;
      return answer as TodaySummary;
    },
  };
}

export const timeEntriesApi: TimeEntriesApi = createTimeEntriesApi();

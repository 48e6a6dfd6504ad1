import { endpoints } from '../../foundation/endpoints';
import { http as defaultHttp, type HttpClient } from '../../foundation/http';
import { timeEntriesApi as defaultTimeEntriesApi, type TimeEntriesApi } from '../timeEntriesApi';

// One element of the batch body, built from a queued offline entry.
export interface BatchSyncItem {
  client_uid: string;
  project_id: number;
  task_id: number | null;
  started_at: string;
  source_timezone?: string;
  ended_at: string | null;
  notes: string | null;
  is_billable: boolean;
  source: string;
  mouse_count?: number;
  keyboard_count?: number;
  device_id: string | null;
}

export interface BatchAck {
  client_uid?: string | null;
  id?: number | null;
}

export interface BatchError {
  client_uid?: string | null;
  index?: number | null;
  error?: string | null;
  code?: string | null;
  conflict_id?: number | null;
}

export interface BatchSyncAnswer {
  created: BatchAck[];
  existing: BatchAck[];
  errors: BatchError[];
}

export interface ReconcileResult {
  client_uid: string;
  status: string;
  server_id?: number | null;
  conflict_id?: number | null;
}

export interface TimeEntrySyncApi {
  batchSyncTimeEntries(entries: BatchSyncItem[]): Promise<BatchSyncAnswer>;
  reconcileTimeEntries(clientUids: string[]): Promise<ReconcileResult[]>;
  listTimerConflicts: TimeEntriesApi['listTimerConflicts'];
  resolveTimerConflict: TimeEntriesApi['resolveTimerConflict'];
}

function record(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

function list<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

export function createTimeEntrySyncApi(
  client: HttpClient = defaultHttp,
  entriesApi: TimeEntriesApi = defaultTimeEntriesApi,
): TimeEntrySyncApi {
  return {
    async batchSyncTimeEntries(entries) {
      const data = record(record(await client.post(endpoints.sync.timeEntriesBatch, { entries })).data);
      return { created: list(data.created), existing: list(data.existing), errors: list(data.errors) };
    },
    async reconcileTimeEntries(clientUids) {
      const answer = record(await client.post(endpoints.sync.timeEntriesReconcile, { client_uids: clientUids }));
      return list<ReconcileResult>(answer.results);
    },
    listTimerConflicts: () => entriesApi.listTimerConflicts(),
    resolveTimerConflict: (conflictId, resolution) => entriesApi.resolveTimerConflict(conflictId, resolution),
  };
}

export const timeEntrySyncApi: TimeEntrySyncApi = createTimeEntrySyncApi();

// What the sync engine needs of the evidence queues (screenshots, webcam photos,
// usage). Those queues register here when they exist; until then their sync steps
// count nothing and log nothing.

export type TimeEntryIdMap = ReadonlyMap<string, number>;

export interface MediaQueueStats {
  queued: number;
  syncing: number;
  failed: number;
  authenticationBlocked: number;
  dependencyBlocked: number;
  permanent: number;
}

export interface MediaQueueItem {
  client_uid: string;
  status: string;
  retry_count: number;
  error_code?: string | null;
  time_entry_id?: number | null;
  offline_time_entry_client_uid?: string | null;
}

export interface ScreenshotSyncQueue {
  getStats(): Promise<MediaQueueStats>;
  getAll(): Promise<MediaQueueItem[]>;
  applyTimeEntryMapping(map: TimeEntryIdMap): Promise<number>;
  resetRetry(clientUid: string): Promise<unknown>;
  removeByClientUid(clientUid: string): Promise<unknown>;
  // The screenshot service's queue drain.
  syncQueuedScreenshots(): Promise<{ synced: number; failed: number }>;
}

export interface CamCaptureSyncItem extends MediaQueueItem {
  project_id?: number | null;
  captured_at: string;
  image_data: string;
  width: number;
  height: number;
  mime_type: string;
  next_retry_at?: string | null;
  updated_at?: string | null;
}

export interface CamCaptureSyncQueue {
  getStats(): Promise<MediaQueueStats>;
  getAll(): Promise<CamCaptureSyncItem[]>;
  getPending(): Promise<CamCaptureSyncItem[]>;
  applyTimeEntryMapping(map: TimeEntryIdMap): Promise<number>;
  markAsDependencyBlocked(clientUid: string): Promise<unknown>;
  markAsSyncing(clientUids: string[]): Promise<unknown>;
  remove(clientUid: string): Promise<unknown>;
  markAsFailed(clientUid: string, message: string, consumeRetry: boolean, code?: string): Promise<unknown>;
  resetRetry(clientUid: string): Promise<unknown>;
}

export interface UsageSyncQueue {
  applyTimeEntryMapping(map: TimeEntryIdMap): Promise<number>;
  syncPending(): Promise<{ synced: number; failed: number }>;
  getQueueStats(): Promise<{ pending: number }>;
}

export interface UsageTracker {
  isTrackingWith(serverId: number): boolean | Promise<boolean>;
  stop(): void | Promise<void>;
}

export interface SyncMedia {
  screenshots?: ScreenshotSyncQueue;
  camCaptures?: CamCaptureSyncQueue;
  usage?: UsageSyncQueue;
  usageTracker?: UsageTracker;
}

let registered: SyncMedia = {};

// Later queues call this once they exist; each call replaces the named parts.
export function registerSyncMedia(parts: SyncMedia): void {
  registered = { ...registered, ...parts };
}

export function getSyncMedia(): SyncMedia {
  return registered;
}

export function resetSyncMedia(): void {
  registered = {};
}

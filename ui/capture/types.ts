import type { CapturedScreen } from '../foundation/bridgeTypes';

export type { CapturedScreen };

export interface ScreenshotSettings {
  enabled: boolean;
  intervalMinutes: number;
  showPreview: boolean;
  previewTimeoutSeconds: number;
  blurEnabled: boolean;
  useOverlayPreview: boolean;
}

// What the service holds until the preference layer pushes the effective settings.
export const SERVICE_INITIAL_SETTINGS: ScreenshotSettings = {
  enabled: true,
  intervalMinutes: 10,
  showPreview: true,
  previewTimeoutSeconds: 10,
  blurEnabled: false,
  useOverlayPreview: true,
};

// What a user without saved settings starts from.
export const STORE_DEFAULT_SETTINGS: ScreenshotSettings = {
  enabled: true,
  intervalMinutes: 5,
  showPreview: true,
  previewTimeoutSeconds: 10,
  blurEnabled: true,
  useOverlayPreview: true,
};

export interface ScreenshotCapRecord {
  organizationId: number;
  organizationName: string;
  planKey: string;
  screenshotsCap: number | null;
  screenshotsRemaining: number | null;
  screenshotsUsed: number;
  lastUpdated: string;
}

export type PendingStatus = 'pending' | 'uploading' | 'uploaded' | 'failed' | 'skipped';

export interface PendingScreenshot {
  screenshot: CapturedScreen;
  timeEntryId: number | null;
  offlineTimeEntryClientUid: string | null;
  approved: boolean;
  status: PendingStatus;
  previewCountdown?: number;
  error?: string;
}

export type ScreenshotEvent =
  | { type: 'capture_started' }
  | { type: 'capture_complete'; screenshot: CapturedScreen }
  | { type: 'capture_failed'; error: string }
  | { type: 'screenshot_cap_reached'; organizationId: number }
  | { type: 'preview_started'; screenshot: PendingScreenshot; useOverlayPreview: boolean }
  | { type: 'preview_countdown'; remaining: number }
  | { type: 'screenshot_skipped'; clientUid: string }
  | { type: 'upload_started'; clientUid: string }
  | { type: 'upload_complete'; clientUid: string }
  | { type: 'upload_failed'; clientUid: string; error: string }
  | { type: 'screenshot_queued'; clientUid: string }
  | { type: 'stale_timer_detected'; timeEntryId: number };

export type ScreenshotQueueStatus =
  | 'pending_review'
  | 'queued'
  | 'syncing'
  | 'synced'
  | 'failed'
  | 'permanently_failed'
  | 'dependency_blocked';

export interface ScreenshotQueueItem {
  client_uid: string;
  time_entry_id: number | null;
  offline_time_entry_client_uid: string | null;
  organization_id: number | null;
  width: number;
  height: number;
  mime_type: string;
  captured_at: string;
  source: string;
  is_final: boolean;
  image_data_path: string;
  file_size: number;
  image_data_inline: string | null;
  status: ScreenshotQueueStatus;
  last_error: string | null;
  retry_count: number;
  error_code: string | null;
  next_retry_at: string | null;
  sync_started_at: string | null;
  sync_owner_id: string | null;
  last_attempt_at?: string;
  created_at: string;
  updated_at: string;
}

export const TERMINAL_CODES: ReadonlySet<string> = new Set([
  'authentication_blocked',
  'dependency_blocked',
  'validation_failed',
  'screenshot_quota_user',
  'screenshot_quota_org',
  'local_media_missing',
  'stale_time_entry',
]);

export const CAP_REFUSAL = "You've used all your screenshots according to your plan. Please contact your admin.";

// How the screenshot and webcam previews share one overlay window and decide together: each
// service sees the other through these ports (wired at start-up), never through imports.
export interface PendingCamCapturePreview {
  capture: { client_uid: string; image_data: string; mime_type: string };
  countdown: number;
  status: 'pending' | 'approved' | 'skipped';
  generation: number;
}

export interface CamPreviewPort {
  isEnabled(): boolean;
  isCapturingState(): boolean;
  // Only a photo whose status is "pending".
  getPendingCamCapture(): PendingCamCapturePreview | null;
  // Takes a photo now (its preview joins an open overlay through "overlay-data-updated").
  captureNow(): Promise<unknown>;
  approveCurrentPreview(fromOverlay: boolean): Promise<void>;
  skipCurrentPreview(fromOverlay: boolean): Promise<void>;
}

export interface ScreenshotPreviewPort {
  isCapturingState(): boolean;
  // Only a screenshot whose status is "pending".
  getPendingScreenshot(): PendingScreenshot | null;
  approveCurrentPreview(fromOverlay: boolean): Promise<void>;
  skipCurrentPreview(fromOverlay: boolean): Promise<void>;
}

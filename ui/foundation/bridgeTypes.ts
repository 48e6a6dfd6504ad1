import type { OfferedUpdate } from '../update/updater';
// The native command contract as the UI layer sees it: argument and result types by name.

export interface CapturedScreen {
  client_uid: string;
  image_data: string;
  width: number;
  height: number;
  mime_type: string;
  captured_at: string;
  screen_index: number;
}
export interface WindowInfo {
  title: string;
  processName: string;
}
// How complete the desktop's input counting is as the counts are read: on Wayland only X11
// programs' input reaches us ("limited"), so zeros there may have measured nothing.
export type InputCounting = 'available' | 'limited' | 'unavailable' | 'unknown';
export interface ActivityCounts {
  mouse: number;
  keyboard: number;
  counting?: InputCounting;
}
export interface InputTrackingStatus {
  active: boolean;
  last_error: string | null;
}
export interface OverlayItem {
  capture_type: string;
  image_data: string;
  client_uid: string;
  title: string | null;
}
export interface OverlayData {
  items: OverlayItem[];
  image_data: string | null;
  countdown: number;
  client_uid: string | null;
  is_ready: boolean;
}
export interface SavedScreenshotFile {
  file_path: string;
  file_size: number;
}
export type MacPermission = 'accessibility' | 'inputMonitoring' | 'screenRecording' | 'camera';
export interface PermissionReport {
  accessibility: boolean;
  inputMonitoring: boolean;
  screenRecording: boolean;
  camera: boolean;
  allGranted: boolean;
  inputTrackingReady: boolean;
}
export interface CamPhotoRecord {
  client_uid: string;
  image_data: string;
  width: number;
  height: number;
  mime_type: string;
  captured_at: string;
}
export interface WebcamAccessReport {
  available: boolean;
  accessible: boolean;
  device: string | null;
  reason: string | null;
}
export interface SnapPermissionReport {
  is_snap: boolean;
  all_granted: boolean;
  session_type: string;
  missing_plugs: string[];
  camera_accessible: boolean;
  camera_reason: string | null;
  input_status: string;
  input_available: boolean;
  input_message: string | null;
  // How screenshots are taken here and whether the desktop lets us (absent from older builds).
  screenshot_mechanism?: string;
  screenshot_consent?: ScreenshotConsent;
  screenshot_message?: string;
  screenshot_fix_command?: string | null;
}
export type ScreenshotConsent = 'not_needed' | 'not_asked' | 'granted' | 'refused' | 'unavailable' | 'unknown';
export type CapabilityName = 'screenshots' | 'idle' | 'lock' | 'foreground_window' | 'input_counts' | 'camera' | 'tray' | 'notifications';
export interface CapabilityState {
  state: 'available' | 'limited' | 'unavailable' | 'needs_setup';
  mechanism: string;
  detail: string;
  consent?: 'approved' | 'denied' | 'ask' | 'not_needed';
}
export interface DesktopCapabilityReport {
  session: { display: 'x11' | 'wayland' | 'none'; family: 'gnome' | 'kde' | 'wlroots' | 'unknown'; desktop: string; description: string; windows: string };
  capabilities: Record<CapabilityName, CapabilityState>;
}
export interface TimestampPayload {
  timestamp: string;
}
export interface OverlayActionPayload {
  action: string;
  client_uid: string;
}
export interface AppInfo {
  name: string;
  version: string;
  identifier: string;
}
export interface OsInfo {
  platform: 'linux';
  hostname: string;
  locale: string;
  arch: string;
  version: string;
}

type NoArgs = Record<string, never> | undefined;

export interface StoreGetResult {
  found: boolean;
  value: unknown;
}
type StorePath = { path: string };
type StorePathKey = { path: string; key: string };

export type HttpHeaderPair = [name: string, value: string];
export interface NativeHttpRequest {
  rid: number;
  method: string;
  url: string;
  headers: HttpHeaderPair[];
  // base64 of the raw body bytes
  body: string | null;
  connectTimeoutMs: number | null;
  timeoutMs: number | null;
}
export interface NativeHttpResponse {
  status: number;
  statusText: string;
  headers: HttpHeaderPair[];
  // base64 of the raw body bytes
  body: string;
  url: string;
}

export interface CommandMap {
  start_timer_command: { args: NoArgs; result: null };
  stop_timer_command: { args: NoArgs; result: null };
  debug_trigger_shutdown: { args: NoArgs; result: null };
  get_idle_ms: { args: NoArgs; result: number };
  is_workstation_locked: { args: NoArgs; result: boolean };
  is_session_locked_wts: { args: NoArgs; result: boolean };
  get_and_reset_activity: { args: NoArgs; result: ActivityCounts };
  start_input_tracking: { args: NoArgs; result: InputTrackingStatus };
  stop_input_tracking: { args: NoArgs; result: null };
  get_input_tracking_status: { args: NoArgs; result: InputTrackingStatus };
  get_current_window_info: { args: NoArgs; result: WindowInfo };
  // Facilities of the same services, shaped to save calls across the bridge.
  'activity:idle_state': { args: NoArgs; result: { idle_ms: number; locked: boolean } };
  'activity:watch_foreground_window': {
    args: { enabled: boolean };
    result: { watching: boolean; window: ForegroundWindowAnswer } | null;
  };
  open_external_url: { args: { url: string }; result: null };
  capture_screenshot: { args: NoArgs; result: CapturedScreen[] };
  capture_primary_screenshot: { args: NoArgs; result: CapturedScreen };
  save_screenshot_to_disk: {
    args: { clientUid: string; imageData: string; fileExtension?: string };
    result: SavedScreenshotFile;
  };
  read_screenshot_from_disk: { args: { filePath: string }; result: string };
  delete_screenshot_file: { args: { filePath: string }; result: null };
  screenshot_file_exists: { args: { filePath: string }; result: boolean };
  show_screenshot_overlay: { args: NoArgs; result: null };
  close_screenshot_overlay: { args: NoArgs; result: null };
  set_overlay_data: { args: { imageData: string; countdown: number; clientUid: string }; result: null };
  set_dual_overlay_data: { args: { items: OverlayItem[]; countdown: number }; result: null };
  get_overlay_data: { args: NoArgs; result: OverlayData };
  clear_overlay_data: { args: NoArgs; result: null };
  update_overlay_countdown: { args: { countdown: number }; result: null };
  overlay_action: { args: { action: string; clientUid: string; client_uid?: string }; result: null };
  capture_webcam_native: { args: NoArgs; result: CamPhotoRecord };
  check_webcam_available: { args: NoArgs; result: boolean };
  check_webcam_access: { args: NoArgs; result: WebcamAccessReport };
  reset_camera_permission: { args: NoArgs; result: null };
  get_macos_permissions: { args: NoArgs; result: PermissionReport };
  get_macos_permission_catalog: { args: NoArgs; result: unknown[] };
  request_macos_permission: { args: { permission: MacPermission }; result: 'granted' };
  open_macos_privacy_settings: { args: { permission: MacPermission }; result: null };
  check_linux_snap_permissions: { args: { requireCamera: boolean }; result: SnapPermissionReport };
  get_desktop_capabilities: { args: NoArgs; result: DesktopCapabilityReport };

  // Shell facilities
  'shell:app_info': { args: NoArgs; result: AppInfo };
  'shell:os_info': { args: NoArgs; result: OsInfo };
  'shell:emit': { args: { event: string; payload?: unknown }; result: null };
  'shell:emit_through': { args: { label: string; event: string; payload?: unknown }; result: boolean };
  'shell:window_exists': { args: { label: string }; result: boolean };
  'shell:set_close_guard': { args: { label: string; enabled: boolean }; result: null };
  'shell:destroy_window': { args: { label: string }; result: null };
  'shell:window_visibility': { args: { label: string; visible: boolean }; result: null };

  // Key-value store files, by bare file name
  'store:open': { args: StorePath; result: null };
  'store:get': { args: StorePathKey; result: StoreGetResult };
  'store:set': { args: StorePathKey & { value: unknown }; result: null };
  'store:delete': { args: StorePathKey; result: boolean };
  'store:has': { args: StorePathKey; result: boolean };
  'store:keys': { args: StorePath; result: string[] };
  'store:values': { args: StorePath; result: unknown[] };
  'store:entries': { args: StorePath; result: [string, unknown][] };
  'store:length': { args: StorePath; result: number };
  'store:clear': { args: StorePath; result: null };
  'store:reset': { args: StorePath; result: null };
  'store:reload': { args: StorePath; result: null };
  'store:save': { args: StorePath; result: null };
  'store:set_and_save': { args: StorePathKey & { value: unknown }; result: null };
  'store:delete_and_save': { args: StorePathKey; result: boolean };

  // Desktop facilities
  'notification:send': { args: { title: string; body: string }; result: null };
  'autostart:is_enabled': { args: NoArgs; result: boolean };
  'autostart:enable': { args: NoArgs; result: null };
  'autostart:disable': { args: NoArgs; result: null };
  'dialog:message': { args: { title: string; message: string; kind?: 'info' | 'warning' | 'error' }; result: null };
  'dialog:confirm': { args: { title: string; message: string }; result: boolean };
  'process:restart': { args: NoArgs; result: null };
  'process:exit': { args: { code?: number }; result: null };
  'update:self_update': { args: NoArgs; result: { available: boolean; how: string | null } };
  'update:check': { args: NoArgs; result: OfferedUpdate | null };
  'update:download_and_install': { args: NoArgs; result: null };

  // Image encoding on the worker pool (the web view cannot encode WebP)
  'image:encode_webp': {
    args: { imageData: string; quality: number; maxSide: number; maxBytes?: number };
    result: {
      image_data: string;
      size: number;
      width: number;
      height: number;
      quality: number;
      attempts: number;
      source_width: number;
      source_height: number;
    };
  };

  // HTTP; a rejection means no response arrived
  'http:fetch': { args: NativeHttpRequest; result: NativeHttpResponse };
  'http:cancel': { args: { rid: number }; result: null };
}

export type CommandName = keyof CommandMap;
export type CommandArgs<K extends CommandName> = CommandMap[K]['args'];
export type CommandResult<K extends CommandName> = CommandMap[K]['result'];

export interface EventMap {
  system_session_locked: TimestampPayload;
  system_session_unlocked: TimestampPayload;
  system_shutdown_detected: TimestampPayload;
  system_sleep_started: TimestampPayload;
  system_resumed: TimestampPayload;
  'tray-start-timer': null;
  'tray-stop-timer': null;
  'tray-open-preferences': null;
  'overlay-data-updated': null;
  'countdown-update': number;
  'overlay-action': OverlayActionPayload;
  'velmora://close-requested': { label: string };
  'foreground-window-changed': ForegroundWindowAnswer;
}

// What "get_current_window_info" would answer now: the window, or its error text.
export type ForegroundWindowAnswer = WindowInfo | { error: string };
export type EventName = keyof EventMap;

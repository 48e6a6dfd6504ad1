#include "velmora/core/command_catalogue.hpp"

namespace velmora {
namespace {

const std::vector<std::string> kPermissions = {"accessibility", "inputMonitoring",
                                               "screenRecording", "camera"};

std::vector<CommandSpec> build() {
  using enum CommandMode;
  const ArgSpec countdown{"countdown", ArgType::Countdown};
  const ArgSpec client_uid{"clientUid", ArgType::Text};
  const ArgSpec image_data{"imageData", ArgType::Text};
  const ArgSpec file_path{"filePath", ArgType::Text};
  const ArgSpec permission{"permission", ArgType::Choice, kPermissions};
  return {
      // Several calls in one bridge message: {calls: [{cmd, args}...]}; the answer is one entry
      // per call, {ok: result} or {error: text}, in order.
      {std::string(kBatchCommand), Deferred, {{"calls", ArgType::List}}},
      // Timer and system
      {"start_timer_command", Sync},
      {"stop_timer_command", Sync},
      {"debug_trigger_shutdown", Sync},
      {"get_idle_ms", Sync},
      {"is_workstation_locked", Sync},
      {"is_session_locked_wts", Sync},
      {"get_and_reset_activity", Sync},
      {"start_input_tracking", Sync},
      {"stop_input_tracking", Sync},
      {"get_input_tracking_status", Sync},
      {"get_current_window_info", Sync},
      {"get_desktop_capabilities", Sync},
      {"open_external_url", Sync, {{"url", ArgType::Text}}},
      // Screen capture and files
      // Deferred: on Wayland the desktop portal answers later, off the main thread.
      {"capture_screenshot", Deferred},
      {"capture_primary_screenshot", Deferred},
      {"save_screenshot_to_disk", Async, {client_uid, image_data}},
      {"read_screenshot_from_disk", Async, {file_path}},
      {"delete_screenshot_file", Async, {file_path}},
      {"screenshot_file_exists", Async, {file_path}},
      // Preview overlay
      {"show_screenshot_overlay", Async},
      {"close_screenshot_overlay", Async},
      {"set_overlay_data", Async, {image_data, countdown, client_uid}},
      {"set_dual_overlay_data", Async, {{"items", ArgType::List}, countdown}},
      {"get_overlay_data", Async},
      {"clear_overlay_data", Async},
      {"update_overlay_countdown", Async, {countdown}},
      {"overlay_action", Async, {{"action", ArgType::Text}, client_uid}},
      // Camera and platform permissions
      {"capture_webcam_native", Async},
      {"check_webcam_available", Async},
      {"check_webcam_access", Async},  // opens devices: never on the main thread
      {"reset_camera_permission", Sync},
      {"get_macos_permissions", Sync},
      {"get_macos_permission_catalog", Sync},
      {"request_macos_permission", Sync, {permission}},
      {"open_macos_privacy_settings", Sync, {permission}},
      {"check_linux_snap_permissions", Async, {{"requireCamera", ArgType::Boolean}}},
  };
}

}  // namespace

const std::vector<CommandSpec>& command_catalogue() {
  static const std::vector<CommandSpec> catalogue = build();
  return catalogue;
}

}  // namespace velmora

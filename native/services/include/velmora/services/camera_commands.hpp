#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/command_registry.hpp"
#include "velmora/core/url_allow_list.hpp"
#include "velmora/services/capture_access.hpp"
#include "velmora/services/input_activity.hpp"
#include "velmora/services/webcam.hpp"

namespace velmora {

// What the camera and permission commands need from the desktop; fakes in tests.
struct CameraDesktop {
  std::shared_ptr<Camera> camera;
  // Hands a checked URL to the desktop's default handler; an error text when that fails.
  std::function<Result<Unit>(const std::string& url)> open_uri;
  // The desktop's camera privacy page, where one exists; failures are ignored.
  std::function<void()> open_camera_privacy;
  // Re-applies the web view's stored camera permission (nothing to store on this web view).
  std::function<void()> reset_camera_permission;
  // Environment lookup (SNAP, XDG_SESSION_TYPE, …).
  std::function<std::optional<std::string>(const std::string&)> env;
  // Inside a snap: whether the named plug is connected (snapctl is-connected).
  std::function<bool(const std::string& plug)> snap_plug_connected;
  std::function<InputAvailability()> input;
  // The web origins "open_external_url" opens (the maker's and the backends' own sites);
  // besides them only "mailto:" without a query (check_external_link).
  std::vector<std::string> web_origins;
  // How screenshots are taken and whether the desktop lets us; without it the report
  // leaves the screenshot fields out.
  std::function<CaptureAccess()> screenshots;
};

// The desktop's own: V4L2 camera, GIO default handlers, snapctl, the process environment.
CameraDesktop desktop_camera_services(std::function<InputAvailability()> input,
                                      std::vector<std::string> web_origins,
                                      std::function<CaptureAccess()> screenshots);

// "capture_webcam_native", "check_webcam_available", "check_webcam_access",
// "reset_camera_permission", "check_linux_snap_permissions", "open_external_url" and the
// four macOS permission commands with their answers for a system without those permissions.
void register_camera_commands(CommandRegistry& registry, CameraDesktop desktop);

}  // namespace velmora

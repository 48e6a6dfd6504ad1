#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velmora/core/result.hpp"
#include "velmora/services/capture_access.hpp"

namespace velmora {

// One attached screen, in the desktop's coordinates (physical pixels).
struct ScreenInfo {
  std::string name;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
};

// 8-bit RGBA rows, width × height × 4 bytes.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Lists the attached screens in a stable order and reads the pixels of one. Errors are
// plain texts; a fault inside the facility may also surface as an exception, which
// the callers turn into their own texts.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  virtual Result<std::vector<ScreenInfo>> list_screens() = 0;
  virtual Result<RgbaImage> capture(const ScreenInfo& screen) = 0;
  // Whether a capture may wait on the desktop (a portal, a consent question): such a
  // facility is called off the main thread.
  virtual bool may_block() const { return false; }
  // Lets a capture that waits on the desktop give up (the program is ending).
  virtual void abandon() {}
};

class CaptureAccessProbe {
 public:
  virtual ~CaptureAccessProbe() = default;
  // May ask the session bus; call it off the main thread.
  virtual CaptureAccess access() = 0;
};

// The X11 facility over XCB (RandR monitors, MIT-SHM with a GetImage fallback). Opens its
// own display connection on first use; call it from one thread only.
std::unique_ptr<ScreenCapture> make_x11_screen_capture();
// Where an X11 capture may be stopped in crash tests.
enum class CaptureStage { SharedMemoryAttached };
void set_capture_hook_for_tests(std::function<void(CaptureStage)> hook);

// The Wayland facility: the outputs' layout from xdg-output and the pixels from the
// desktop portal's Screenshot interface (never an X11 capture, which is black there).
// One desktop capture serves every screen of one listing. Not for concurrent use.
std::shared_ptr<ScreenCapture> make_portal_screen_capture();
// What the portal lets us do, read from the permission store and the last answer.
std::shared_ptr<CaptureAccessProbe> make_portal_capture_access();

struct DesktopCapture {
  std::shared_ptr<ScreenCapture> capture;
  std::shared_ptr<CaptureAccessProbe> access;
};

// The Wayland facility through the portal's ScreenCast interface: the desktop asks the
// person once (persist_mode 2); the restore token it gives back is kept in a user-only file
// in `token_dir` (mode 0700) and sent with every later capture, which then does not ask.
// Each capture opens a session, reads one frame per screen from PipeWire and closes it.
DesktopCapture make_screencast_capture(const std::filesystem::path& token_dir);
// Where the program keeps that token: a folder of its own in the application data.
std::filesystem::path screencast_token_dir();

// The session's facility: X11 outside Wayland. On Wayland, by what the desktop's portal
// offers (asked on the capture thread, at the first use): its Screenshot interface; the
// ScreenCast interface (version 4 or later, so the choice is remembered) where Screenshot
// is missing or turns out to ask before every capture; never an X11 capture.
DesktopCapture make_desktop_screen_capture();

// Whether every pixel is black: what a compositor that hides the screen from X11
// clients hands out, never a real capture we want to upload.
bool is_all_black(const RgbaImage& image);

}  // namespace velmora

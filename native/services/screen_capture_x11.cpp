#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "screen_capture.hpp"

namespace velmora {
namespace {

// Xlib reports protocol errors through a process-wide handler whose default ends the
// process; while we talk to the server we catch them instead and restore the previous
// handler (GDK's) afterwards.
int g_x_error = 0;
int record_x_error(Display*, XErrorEvent* event) {
  g_x_error = event->error_code;
  return 0;
}

class XErrorTrap {
 public:
  explicit XErrorTrap(Display* dpy) : dpy_(dpy) {
    XSync(dpy_, False);
    g_x_error = 0;
    previous_ = XSetErrorHandler(record_x_error);
  }
  ~XErrorTrap() {
    XSync(dpy_, False);
    XSetErrorHandler(previous_);
  }
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;
  // Flushes the requests so far and tells whether any failed.
  bool failed() {
    XSync(dpy_, False);
    return g_x_error != 0;
  }

 private:
  Display* dpy_;
  XErrorHandler previous_;
};

// Position of the highest set bit of a channel mask and its width.
struct Channel {
  int shift = 0;
  int bits = 0;
};
Channel channel_of(unsigned long mask) {
  Channel c;
  if (!mask) return c;
  while (!(mask & 1)) {
    mask >>= 1;
    ++c.shift;
  }
  while (mask & 1) {
    mask >>= 1;
    ++c.bits;
  }
  return c;
}
inline std::uint8_t scale8(unsigned long value, const Channel& c) {
  if (c.bits >= 8) return static_cast<std::uint8_t>(value >> (c.bits - 8));
  if (c.bits == 0) return 0;
  return static_cast<std::uint8_t>((value * 255) / ((1UL << c.bits) - 1));
}

Result<RgbaImage> to_rgba(XImage* img, int width, int height) {
  RgbaImage out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  const Channel r = channel_of(img->red_mask), g = channel_of(img->green_mask),
                b = channel_of(img->blue_mask);
  std::uint8_t* dst = out.pixels.data();
  const bool fast = img->bits_per_pixel == 32 && img->byte_order == LSBFirst &&
                    img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
                    img->blue_mask == 0xff;
  for (int y = 0; y < height; ++y) {
    if (fast) {
      const auto* src = reinterpret_cast<const std::uint8_t*>(img->data + y * img->bytes_per_line);
      for (int x = 0; x < width; ++x, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
      continue;
    }
    for (int x = 0; x < width; ++x, dst += 4) {
      const unsigned long p = XGetPixel(img, x, y);
      dst[0] = scale8((p & img->red_mask) >> r.shift, r);
      dst[1] = scale8((p & img->green_mask) >> g.shift, g);
      dst[2] = scale8((p & img->blue_mask) >> b.shift, b);
      dst[3] = 255;
    }
  }
  return out;
}

class X11ScreenCapture final : public ScreenCapture {
 public:
  ~X11ScreenCapture() override {
    if (dpy_) XCloseDisplay(dpy_);
  }

  Result<std::vector<ScreenInfo>> list_screens() override {
    if (auto opened = open(); !opened) return opened.error();
    const Window root = DefaultRootWindow(dpy_);
    std::vector<ScreenInfo> screens;
    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(dpy_, &event_base, &error_base)) {
      int count = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(dpy_, root, True, &count);
      for (int i = 0; monitors && i < count; ++i) {
        ScreenInfo s;
        char* name = monitors[i].name ? XGetAtomName(dpy_, monitors[i].name) : nullptr;
        s.name = name ? name : "monitor-" + std::to_string(i);
        if (name) XFree(name);
        s.x = monitors[i].x;
        s.y = monitors[i].y;
        s.width = monitors[i].width;
        s.height = monitors[i].height;
        s.primary = monitors[i].primary != 0;
        screens.push_back(std::move(s));
      }
      if (monitors) XRRFreeMonitors(monitors);
    }
    if (screens.empty()) {
      // No RandR: the whole root window is the one screen.
      ScreenInfo s{"default",
                   0,
                   0,
                   DisplayWidth(dpy_, DefaultScreen(dpy_)),
                   DisplayHeight(dpy_, DefaultScreen(dpy_)),
                   true};
      screens.push_back(std::move(s));
    }
    // Left to right, then top to bottom: the same order on every call whatever the
    // server's own list does after a hot-plug.
    std::stable_sort(screens.begin(), screens.end(), [](const ScreenInfo& a, const ScreenInfo& b) {
      return a.x != b.x ? a.x < b.x : a.y < b.y;
    });
    if (std::none_of(screens.begin(), screens.end(), [](auto& s) { return s.primary; }))
      screens.front().primary = true;
    return screens;
  }

  Result<RgbaImage> capture(const ScreenInfo& screen) override {
    if (auto opened = open(); !opened) return opened.error();
    // Crop the monitor to the root window so a stale geometry cannot ask past its edge.
    const int root_w = DisplayWidth(dpy_, DefaultScreen(dpy_));
    const int root_h = DisplayHeight(dpy_, DefaultScreen(dpy_));
    const int x = std::clamp(screen.x, 0, root_w), y = std::clamp(screen.y, 0, root_h);
    const int w = std::min(screen.width, root_w - x), h = std::min(screen.height, root_h - y);
    if (w <= 0 || h <= 0) return make_error("screen " + screen.name + " is outside the desktop");
    if (auto shm = capture_shm(x, y, w, h)) return shm;
    return capture_plain(x, y, w, h);
  }

 private:
  Result<Unit> open() {
    if (dpy_) return Unit{};
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) {
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      return make_error(wayland && *wayland
                            ? "no X11 display in this Wayland session (DISPLAY is not set)"
                            : "no display (DISPLAY is not set)");
    }
    dpy_ = XOpenDisplay(name);
    if (!dpy_) return make_error(std::string("cannot open X display ") + name);
    int major = 0, minor = 0;
    Bool pixmaps = False;
    shm_available_ = XShmQueryVersion(dpy_, &major, &minor, &pixmaps) == True;
    return Unit{};
  }

  Result<RgbaImage> capture_shm(int x, int y, int w, int h) {
    if (!shm_available_) return make_error("XShm unavailable");
    const int screen = DefaultScreen(dpy_);
    XShmSegmentInfo seg{};
    XImage* img = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), DefaultDepth(dpy_, screen),
                                  ZPixmap, nullptr, &seg, w, h);
    if (!img) return make_error("XShmCreateImage failed");
    seg.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * img->height,
                       IPC_CREAT | 0600);
    if (seg.shmid < 0) {
      XDestroyImage(img);
      return make_error("shmget failed");
    }
    seg.shmaddr = img->data = static_cast<char*>(shmat(seg.shmid, nullptr, 0));
    seg.readOnly = False;
    Result<RgbaImage> result = make_error("XShm capture failed");
    if (seg.shmaddr != reinterpret_cast<char*>(-1)) {
      XErrorTrap trap(dpy_);
      bool attached = XShmAttach(dpy_, &seg) && !trap.failed();
      if (attached) {
        const bool got =
            XShmGetImage(dpy_, DefaultRootWindow(dpy_), img, x, y, AllPlanes) && !trap.failed();
        if (got) result = to_rgba(img, w, h);
        XShmDetach(dpy_, &seg);
      } else {
        // A remote or sandboxed server refuses the segment; stop trying for this display.
        shm_available_ = false;
      }
      shmdt(seg.shmaddr);
    }
    shmctl(seg.shmid, IPC_RMID, nullptr);
    img->data = nullptr;
    XDestroyImage(img);
    return result;
  }

  Result<RgbaImage> capture_plain(int x, int y, int w, int h) {
    XErrorTrap trap(dpy_);
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!img || trap.failed()) {
      if (img) XDestroyImage(img);
      return make_error("XGetImage failed (X error " + std::to_string(g_x_error) + ")");
    }
    auto out = to_rgba(img, w, h);
    XDestroyImage(img);
    return out;
  }

  Display* dpy_ = nullptr;
  bool shm_available_ = false;
};

}  // namespace

std::unique_ptr<ScreenCapture> make_x11_screen_capture() {
  return std::make_unique<X11ScreenCapture>();
}

bool is_all_black(const RgbaImage& image) {
  const auto& p = image.pixels;
  // A malformed buffer is the encoder's to reject, with its own reason.
  if (p.empty() || p.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return false;
  for (std::size_t i = 0; i + 3 < p.size(); i += 4)
    if (p[i] | p[i + 1] | p[i + 2]) return false;
  return true;
}

}  // namespace velmora

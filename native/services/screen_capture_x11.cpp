/*
 * Captures the X11 desktop as RGBA images over an XCB connection and lists the monitors that can
 * be captured. X11ScreenCapture opens its connection lazily on first use. At that point it records
 * the root window, the root's true-colour pixel layout, and whether the server offers MIT-SHM and
 * RandR 1.5. list_screens reports the RandR monitors, or else the whole root, sorted by position.
 * capture crops a monitor to the current root size and fetches it through a shared SysV segment,
 * falling back to a plain GetImage. Both paths end in to_rgba, which turns the server's layout
 * into 8-bit RGBA with opaque alpha.
 */
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "screen_capture.hpp"

namespace velmora {
namespace {

// Every request's error comes back to the request that caused it (checked cookies), on
// this connection only: no process-wide error handler is swapped, so another thread's
// X connection (the input watcher's) is neither disturbed nor blamed.
struct FreeDeleter {
  // XCB replies and errors are allocated with malloc and must be released with free. XcbReply owns
  // them, so every early return frees them.
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// The hook is a function-local static, so one hook is shared by every capturer in the process and
// is created on first use.
std::function<void(CaptureStage)>& capture_hook() {
  static std::function<void(CaptureStage)> hook;
  return hook;
}
// An empty hook is skipped, so ordinary captures cost only the emptiness check.
void at_stage(CaptureStage stage) {
  if (capture_hook()) capture_hook()(stage);
}

// Position of the lowest set bit of a channel mask and its width.
struct Channel {
  int shift = 0;
  int bits = 0;
};
// Finds the lowest run of set bits. For example, the 16-bit red mask 0xf800 has 11 trailing zeros
// and then 5 ones, giving shift 11 and bits 5. A zero mask yields {0, 0}, which scale8 maps to 0.
Channel channel_of(std::uint32_t mask) {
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
// Wider channels drop their low bits; a 10-bit 1023 shifted right by 2 gives 255. Narrower
// channels are scaled so their maximum reaches 255: for 5 bits, 31 gives 255 and 16 gives
// 16*255/31 = 131.
inline std::uint8_t scale8(std::uint32_t value, const Channel& c) {
  if (c.bits >= 8) return static_cast<std::uint8_t>(value >> (c.bits - 8));
  if (c.bits == 0) return 0;
  return static_cast<std::uint8_t>((value * 255) / ((1U << c.bits) - 1));
}

// How the root window's pixels are laid out in an image the server sends.
struct PixelLayout {
  int bits_per_pixel = 0;
  int scanline_pad = 0;
  bool lsb_first = true;
  std::uint32_t red = 0, green = 0, blue = 0;

  // Bytes per row, with the row's bit length rounded up to the scanline pad. For width 1366 at 24
  // bpp with a 32-bit pad, 32784 bits round up to 32800, giving 4100 bytes. pixel_layout rejects a
  // zero pad before this can divide by it.
  std::size_t stride(int width) const {
    const std::size_t bits = static_cast<std::size_t>(width) * bits_per_pixel;
    const std::size_t pad = static_cast<std::size_t>(scanline_pad);
    return (bits + pad - 1) / pad * pad / 8;
  }
};

Result<RgbaImage> to_rgba(const std::uint8_t* data, std::size_t size, const PixelLayout& layout,
                          int width, int height) {
  const std::size_t stride = layout.stride(width);
  // Rows are read at the padded stride, so the buffer must hold stride times height bytes.
  // Otherwise the last rows would read past it.
  if (size < stride * static_cast<std::size_t>(height))
    return make_error("the X server sent a short image");
  // Only whole-byte sizes can be assembled below, since bytes is bits_per_pixel / 8.
  if (layout.bits_per_pixel != 16 && layout.bits_per_pixel != 24 && layout.bits_per_pixel != 32)
    return make_error("unsupported pixel size " + std::to_string(layout.bits_per_pixel));
  RgbaImage out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  const Channel r = channel_of(layout.red), g = channel_of(layout.green),
                b = channel_of(layout.blue);
  const int bytes = layout.bits_per_pixel / 8;
  // This is the common 32-bit little-endian xRGB layout, where memory holds B, G, R and an unused
  // byte. The fast path only reorders those bytes, skipping the mask and scale work.
  const bool fast = bytes == 4 && layout.lsb_first && layout.red == 0xff0000 &&
                    layout.green == 0xff00 && layout.blue == 0xff;
  std::uint8_t* dst = out.pixels.data();
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = data + static_cast<std::size_t>(y) * stride;
    if (fast) {
      for (int x = 0; x < width; ++x, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
      continue;
    }
    for (int x = 0; x < width; ++x, src += bytes, dst += 4) {
      std::uint32_t p = 0;
      // Builds the pixel value in the server's byte order. For 24 bpp MSB-first bytes 12 34 56, i
      // = 0 takes src[2] into the low byte, giving p = 0x123456.
      for (int i = 0; i < bytes; ++i) {
        const int at = layout.lsb_first ? i : bytes - 1 - i;
        p |= static_cast<std::uint32_t>(src[at]) << (8 * i);
      }
      // Each mask picks its channel, the shift moves it down to bit 0, and scale8 brings it to 8
      // bits.
      dst[0] = scale8((p & layout.red) >> r.shift, r);
      dst[1] = scale8((p & layout.green) >> g.shift, g);
      dst[2] = scale8((p & layout.blue) >> b.shift, b);
      dst[3] = 255;
    }
  }
  return out;
}

std::string error_text(const char* what, const xcb_generic_error_t* error) {
  return std::string(what) + " failed (X error " + std::to_string(error->error_code) + ")";
}

// A SysV segment that the server shares with us for one image. It is marked for removal
// as soon as the server has attached it, so it goes with the last of us to let go, even
// when this process is killed in the middle of a capture.
class SharedSegment {
 public:
  // The segment is owner-only and attached read-only here, because only the server writes into it.
  // On any failure valid() stays false, and an id that was created is removed again.
  explicit SharedSegment(std::size_t size) {
    id_ = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id_ < 0) return;
    void* at = ::shmat(id_, nullptr, SHM_RDONLY);
    // shmat reports failure as (void*)-1, not as a null pointer.
    if (at == reinterpret_cast<void*>(-1)) {
      remove();
      return;
    }
    data_ = static_cast<std::uint8_t*>(at);
    size_ = size;
  }
  // Detaches, then removes. remove() resets id_ to -1, so it is harmless after an earlier call.
  ~SharedSegment() {
    if (data_) ::shmdt(data_);
    remove();
  }
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;
  bool valid() const { return data_ != nullptr; }
  int id() const { return id_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // IPC_RMID on a segment that is still attached only marks it; the system frees it after the last
  // detach.
  void remove() {
    if (id_ >= 0) ::shmctl(id_, IPC_RMID, nullptr);
    id_ = -1;
  }

 private:
  int id_ = -1;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class X11ScreenCapture final : public ScreenCapture {
 public:
  Result<std::vector<ScreenInfo>> list_screens() override {
    if (auto opened = open(); !opened) return opened.error();
    std::vector<ScreenInfo> screens;
    if (randr_available_) {
      xcb_generic_error_t* raw = nullptr;
      // The final argument asks for active monitors only. The error, if any, is owned by `error`
      // so it is freed even though only the reply is checked.
      XcbReply<xcb_randr_get_monitors_reply_t> monitors(xcb_randr_get_monitors_reply(
          conn_.get(), xcb_randr_get_monitors(conn_.get(), root_, 1), &raw));
      XcbReply<xcb_generic_error_t> error(raw);
      if (monitors) {
        int i = 0;
        for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
             xcb_randr_monitor_info_next(&it), ++i) {
          ScreenInfo s;
          // RandR monitor names are atoms. A monitor that is unnamed or whose name cannot be
          // fetched is named by its position in the reply, such as monitor-1.
          s.name = atom_name(it.data->name);
          if (s.name.empty()) s.name = "monitor-" + std::to_string(i);
          s.x = it.data->x;
          s.y = it.data->y;
          s.width = it.data->width;
          s.height = it.data->height;
          s.primary = it.data->primary != 0;
          screens.push_back(std::move(s));
        }
      }
    }
    // This also covers a RandR reply that failed or listed no monitors.
    if (screens.empty()) {
      // No RandR: the whole root window is the one screen.
      screens.push_back({"default", 0, 0, root_width_, root_height_, true});
    }
    // Left to right, then top to bottom: the same order on every call whatever the
    // server's own list does after a hot-plug.
    std::stable_sort(screens.begin(), screens.end(), [](const ScreenInfo& a, const ScreenInfo& b) {
      return a.x != b.x ? a.x < b.x : a.y < b.y;
    });
    // The sort has put the leftmost, then topmost, monitor first, so that one becomes primary when
    // the server marked none.
    if (std::none_of(screens.begin(), screens.end(), [](auto& s) { return s.primary; }))
      screens.front().primary = true;
    return screens;
  }

  Result<RgbaImage> capture(const ScreenInfo& screen) override {
    if (auto opened = open(); !opened) return opened.error();
    // Re-reads the root size, because the desktop may have been resized since open().
    refresh_root_size();
    // Crop the monitor to the root window so a stale geometry cannot ask past its edge.
    const int x = std::clamp(screen.x, 0, root_width_), y = std::clamp(screen.y, 0, root_height_);
    const int w = std::min(screen.width, root_width_ - x),
              h = std::min(screen.height, root_height_ - y);
    if (w <= 0 || h <= 0) return make_error("screen " + screen.name + " is outside the desktop");
    // Any shared-memory failure is dropped here and the plain request is tried instead.
    if (shm_available_) {
      auto shm = capture_shm(x, y, w, h);
      if (shm) return shm;
    }
    return capture_plain(x, y, w, h);
  }

 private:
  // Does nothing once connected. conn_ is stored only after every step succeeds, so a failed open
  // leaves the object unconnected and the next call tries again, while the local unique_ptr
  // disconnects the failed attempt.
  Result<Unit> open() {
    if (conn_) return Unit{};
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) {
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      return make_error(wayland && *wayland
                            ? "no X11 display in this Wayland session (DISPLAY is not set)"
                            : "no display (DISPLAY is not set)");
    }
    int screen_number = 0;
    std::unique_ptr<xcb_connection_t, ConnectionDeleter> conn(xcb_connect(name, &screen_number));
    // On failure xcb_connect still returns a connection in an error state, which the unique_ptr
    // disconnects on return.
    if (xcb_connection_has_error(conn.get()))
      return make_error(std::string("cannot open X display ") + name);
    const xcb_setup_t* setup = xcb_get_setup(conn.get());
    auto screens = xcb_setup_roots_iterator(setup);
    // screen_number comes from DISPLAY; for example, ":0.1" selects the second root.
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return make_error(std::string("X display ") + name + " has no such screen");
    const xcb_screen_t* screen = screens.data;
    root_ = screen->root;
    root_width_ = screen->width_in_pixels;
    root_height_ = screen->height_in_pixels;
    if (auto layout = pixel_layout(setup, screen); !layout) {
      return layout.error();
    } else {
      layout_ = *layout;
    }
    const auto* shm = xcb_get_extension_data(conn.get(), &xcb_shm_id);
    shm_available_ = shm && shm->present;
    const auto* randr = xcb_get_extension_data(conn.get(), &xcb_randr_id);
    if (randr && randr->present) {
      // Monitors came with RandR 1.5.
      XcbReply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
          conn.get(), xcb_randr_query_version(conn.get(), 1, 5), nullptr));
      randr_available_ = version && (version->major_version > 1 || version->minor_version >= 5);
    }
    conn_ = std::move(conn);
    return Unit{};
  }

  // The last pixmap format matching the root depth, and the root visual's masks, are taken. A
  // visual without colour masks, such as a palette one, leaves them zero and is rejected.
  static Result<PixelLayout> pixel_layout(const xcb_setup_t* setup, const xcb_screen_t* screen) {
    PixelLayout layout;
    layout.lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
      if (f.data->depth != screen->root_depth) continue;
      layout.bits_per_pixel = f.data->bits_per_pixel;
      layout.scanline_pad = f.data->scanline_pad;
    }
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        if (v.data->visual_id != screen->root_visual) continue;
        layout.red = v.data->red_mask;
        layout.green = v.data->green_mask;
        layout.blue = v.data->blue_mask;
      }
    }
    if (!layout.bits_per_pixel || !layout.scanline_pad ||
        !(layout.red | layout.green | layout.blue))
      return make_error("the X display's pixel format is not a true-colour one");
    return layout;
  }

  void refresh_root_size() {
    XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(conn_.get(), xcb_get_geometry(conn_.get(), root_), nullptr));
    // If the request fails, the last known size is kept.
    if (!geometry) return;
    root_width_ = geometry->width;
    root_height_ = geometry->height;
  }

  std::string atom_name(xcb_atom_t atom) {
    // Atom 0 is None, which has no name to fetch.
    if (!atom) return {};
    XcbReply<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(conn_.get(), xcb_get_atom_name(conn_.get(), atom), nullptr));
    if (!reply) return {};
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
  }

  Result<RgbaImage> capture_shm(int x, int y, int w, int h) {
    // Sized with the same stride that to_rgba will use, so the size check there passes for a
    // complete image.
    SharedSegment segment(layout_.stride(w) * static_cast<std::size_t>(h));
    if (!segment.valid()) return make_error("no shared memory segment");
    const xcb_shm_seg_t seg = xcb_generate_id(conn_.get());
    XcbReply<xcb_generic_error_t> refused(xcb_request_check(
        conn_.get(),
        xcb_shm_attach_checked(conn_.get(), seg, static_cast<std::uint32_t>(segment.id()), 0)));
    // Marked for removal right after the server has attached it, whether or not the attach
    // succeeded. From here on, the segment disappears once both sides detach.
    segment.remove();
    if (refused) {
      // A remote or sandboxed server cannot share our memory; stop trying on this display.
      shm_available_ = false;
      return make_error(error_text("MIT-SHM attach", refused.get()));
    }
    // Tests can act at this point, between the attach and the image request.
    at_stage(CaptureStage::SharedMemoryAttached);
    xcb_generic_error_t* raw = nullptr;
    XcbReply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(
        conn_.get(),
        xcb_shm_get_image(conn_.get(), root_, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(h), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
        &raw));
    XcbReply<xcb_generic_error_t> error(raw);
    // The reply only confirms the transfer; the pixels are read from this process's mapping of the
    // segment.
    Result<RgbaImage> out = image ? to_rgba(segment.data(), segment.size(), layout_, w, h)
                                  : make_error(error ? error_text("MIT-SHM GetImage", error.get())
                                                     : std::string("MIT-SHM GetImage failed"));
    // The detach is checked so that any error reply is collected and freed. The capture's result
    // does not depend on it.
    XcbReply<xcb_generic_error_t> detached(
        xcb_request_check(conn_.get(), xcb_shm_detach_checked(conn_.get(), seg)));
    return out;
  }

  Result<RgbaImage> capture_plain(int x, int y, int w, int h) {
    xcb_generic_error_t* raw = nullptr;
    XcbReply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        conn_.get(),
        xcb_get_image(conn_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h), ~0U),
        &raw));
    XcbReply<xcb_generic_error_t> error(raw);
    if (!image)
      return make_error(error ? error_text("GetImage", error.get())
                              : std::string("GetImage failed (the X connection is gone)"));
    return to_rgba(xcb_get_image_data(image.get()),
                   static_cast<std::size_t>(xcb_get_image_data_length(image.get())), layout_, w, h);
  }

  std::unique_ptr<xcb_connection_t, ConnectionDeleter> conn_;
  xcb_window_t root_ = 0;
  int root_width_ = 0;
  int root_height_ = 0;
  PixelLayout layout_;
  // Set in open() and cleared for good once an attach is refused.
  bool shm_available_ = false;
  bool randr_available_ = false;
};

}  // namespace

// Passing an empty function turns the hook off.
void set_capture_hook_for_tests(std::function<void(CaptureStage)> hook) {
  capture_hook() = std::move(hook);
}

std::unique_ptr<ScreenCapture> make_x11_screen_capture() {
  return std::make_unique<X11ScreenCapture>();
}

bool is_all_black(const RgbaImage& image) {
  const auto& p = image.pixels;
  // A malformed buffer is the encoder's to reject, with its own reason.
  if (p.empty() || p.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return false;
  // Only the colour bytes are tested, so alpha never counts. Any nonzero red, green or blue byte
  // ends the scan.
  for (std::size_t i = 0; i + 3 < p.size(); i += 4)
    if (p[i] | p[i + 1] | p[i + 2]) return false;
  return true;
}

}  // namespace velmora

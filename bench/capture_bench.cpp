// Main-thread block of "capture_primary_screenshot" at 1920 × 1080 and the WebP
// conversion, beside a bare XShm grab + libpng encode measured in the same run.
// Needs an X server at 1920 × 1080 (bench/capture.sh starts one).
#include <benchmark/benchmark.h>

// After benchmark: Xlib defines macros (None, Bool) that clash with C++ names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <png.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <random>
#include <vector>

#include "capture_commands.hpp"
#include "png_codec.hpp"
#include "velmora/core/base64.hpp"
#include "webp_encoder.hpp"

namespace {

// Something like a desktop: flat panels, gradients and a band of "text" noise.
void paint_desktop(Display* dpy) {
  // Covers the screen with an override-redirect window, which a window manager neither moves nor
  // decorates, then paints it so that the root-window grabs below see desktop-like content instead
  // of a blank screen.
  const int w = DisplayWidth(dpy, DefaultScreen(dpy)), h = DisplayHeight(dpy, DefaultScreen(dpy));
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, w, h, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
  XMapRaised(dpy, win);
  // Waits until the window is mapped, because XGetImage reads its contents and fails on a window
  // that is not viewable.
  XSync(dpy, False);
  // The image comes back in the server's own pixel layout; XPutPixel then writes into it in that
  // layout.
  XImage* img = XGetImage(dpy, win, 0, 0, w, h, AllPlanes, ZPixmap);
  // A fixed seed gives the same noise in every run, so encoded sizes and timings compare across
  // runs.
  std::mt19937 rng(1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Pixels are 0xRRGGBB. Cases in order: a 260-pixel sidebar, a 48-row top bar whose red rises
      // with y, a dark speckle on about one pixel in three in every third 18-row band between x
      // 300 and 1500, and below row 700 a gradient.
      unsigned long p = 0xf5f6fa;
      if (x < 260)
        p = 0x1b2130;
      else if (y < 48)
        p = (static_cast<unsigned long>(40 + y) << 16) | 0x5bd8;
      else if ((y / 18) % 3 == 0 && x > 300 && x < 1500 && (rng() % 3 == 0))
        p = 0x3b4456;
      else if (y > 700)
        p = (static_cast<unsigned long>(x * 255 / w) << 16) | ((y * 255 / h) << 8) | 128;
      XPutPixel(img, x, y, p);
    }
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  // Writes the painted image back so the window shows it; the XSync below makes sure it landed
  // before any grab.
  XPutImage(dpy, win, gc, img, 0, 0, 0, 0, w, h);
  XFreeGC(dpy, gc);
  XDestroyImage(img);
  XSync(dpy, False);
}

// When no X server is reachable, dpy stays null and nothing is painted; each benchmark checks this
// and skips.
struct Desktop {
  Display* dpy = XOpenDisplay(nullptr);
  Desktop() {
    if (dpy) paint_desktop(dpy);
  }
  ~Desktop() {
    if (dpy) XCloseDisplay(dpy);
  }
};
// A function-local static, so the desktop is painted once, on first use, is shared by all three
// benchmarks, and is closed at exit.
Desktop& desktop() {
  static Desktop d;
  return d;
}

void BM_BareXShmGrabAndPng(benchmark::State& state) {
  Display* dpy = desktop().dpy;
  if (!dpy) return state.SkipWithError("no X display");
  const int scr = DefaultScreen(dpy), w = DisplayWidth(dpy, scr), h = DisplayHeight(dpy, scr);
  XShmSegmentInfo seg{};
  // Passing no data makes Xlib build only the image header; its data pointer is aimed at the
  // shared segment below.
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, scr), DefaultDepth(dpy, scr), ZPixmap,
                                nullptr, &seg, w, h);
  seg.shmid =
      shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
  seg.shmaddr = img->data = static_cast<char*>(shmat(seg.shmid, nullptr, 0));
  XShmAttach(dpy, &seg);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  for (auto _ : state) {
    XShmGetImage(dpy, DefaultRootWindow(dpy), img, 0, 0, AllPlanes);
    for (int y = 0; y < h; ++y) {
      // Rows are addressed by bytes_per_line, since a row can be longer than w × 4.
      const auto* src = reinterpret_cast<const std::uint8_t*>(img->data + y * img->bytes_per_line);
      auto* dst = &rgba[static_cast<std::size_t>(y) * w * 4];
      for (int x = 0; x < w; ++x, src += 4, dst += 4) {
        // Source bytes are read as B, G, R, unused, then stored as RGBA with opaque alpha.
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
    }
    png_image out;
    std::memset(&out, 0, sizeof out);
    out.version = PNG_IMAGE_VERSION;
    out.width = w;
    out.height = h;
    out.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // The first call, with no buffer, only reports the size needed; the second writes into a
    // vector of that size.
    png_image_write_to_memory(&out, nullptr, &size, 0, rgba.data(), 0, nullptr);
    std::vector<std::uint8_t> png(size);
    png_image_write_to_memory(&out, png.data(), &size, 0, rgba.data(), 0, nullptr);
    benchmark::DoNotOptimize(png.data());
    state.counters["png_bytes"] = static_cast<double>(size);
  }
  XShmDetach(dpy, &seg);
  shmdt(seg.shmaddr);
  shmctl(seg.shmid, IPC_RMID, nullptr);
  // The data pointer is cleared so XDestroyImage does not free memory that belongs to the already
  // detached segment.
  img->data = nullptr;
  XDestroyImage(img);
}
BENCHMARK(BM_BareXShmGrabAndPng)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The whole sync command body: list, grab, PNG, base64, UUID and the JSON record.
void BM_CapturePrimaryScreenshot(benchmark::State& state) {
  if (!desktop().dpy) return state.SkipWithError("no X display");
  auto capture = velmora::make_x11_screen_capture();
  const velmora::CaptureClock now = [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
  for (auto _ : state) {
    auto record = velmora::capture_primary_screen(*capture, now);
    // A failed capture reports its error and ends the benchmark.
    if (!record) return state.SkipWithError(record.error().message.c_str());
    // Calling dump() keeps the JSON serialisation inside the timed loop.
    benchmark::DoNotOptimize(record->dump().size());
  }
}
BENCHMARK(BM_CapturePrimaryScreenshot)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The WebP conversion the upload and the queue use (worker pool, off the main thread).
void BM_WebpConversion(benchmark::State& state) {
  if (!desktop().dpy) return state.SkipWithError("no X display");
  auto capture = velmora::make_x11_screen_capture();
  auto screens = capture->list_screens();
  // One capture, PNG and base64 text are made once, outside the timing; each iteration then
  // decodes them and encodes WebP.
  auto image = capture->capture(screens->front());
  const auto png = velmora::png::encode_rgba(*image).value();
  const std::string base64 = velmora::base64::encode(png);
  for (auto _ : state) {
    auto bytes = velmora::base64::decode(base64).value();
    auto decoded = velmora::png::decode_rgba(bytes, 1u << 26).value();
    auto webp = velmora::webp::encode_within(decoded, {}, bytes.size()).value();
    state.counters["webp_bytes"] = static_cast<double>(webp.bytes.size());
    // Records how many attempts encode_within reported for this image.
    state.counters["attempts"] = webp.attempts;
  }
}
BENCHMARK(BM_WebpConversion)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

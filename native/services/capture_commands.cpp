#include "capture_commands.hpp"

#include <cstdio>
#include <exception>
#include <mutex>

#include "png_codec.hpp"
#include "velmora/core/base64.hpp"
#include "velmora/core/uuid.hpp"

namespace velmora {
namespace {

SysNanos system_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Json captured_screen(const std::vector<std::uint8_t>& png, const RgbaImage& image,
                     const std::string& captured_at, int index) {
  return Json{{"client_uid", make_uuid_v4()}, {"image_data", base64::encode(png)},
              {"width", image.width},         {"height", image.height},
              {"mime_type", "image/png"},     {"captured_at", captured_at},
              {"screen_index", index}};
}

Result<std::vector<ScreenInfo>> list(ScreenCapture& capture) {
  Result<std::vector<ScreenInfo>> screens = make_error("");
  try {
    screens = capture.list_screens();
  } catch (...) {
    return make_error("Screenshot backend unavailable");
  }
  if (!screens) return make_error("Failed to get screens: " + screens.error().message);
  if (screens->empty()) return make_error("No screens found");
  return screens;
}

// A black frame is refused: it is what a session that hides the screen returns.
Result<RgbaImage> grab(ScreenCapture& capture, const ScreenInfo& screen) {
  auto image = capture.capture(screen);
  if (image && is_all_black(*image))
    return make_error("the screen came back entirely black (screen contents not accessible)");
  return image;
}

}  // namespace

Result<Json> capture_all_screens(ScreenCapture& capture, const CaptureClock& now) {
  auto screens = list(capture);
  if (!screens) return screens.error();
  const std::string captured_at = format_rfc3339(now());
  Json out = Json::array();
  for (std::size_t i = 0; i < screens->size(); ++i) {
    Result<RgbaImage> image = make_error("");
    try {
      image = grab(capture, (*screens)[i]);
    } catch (...) {
      std::fprintf(stderr, "Panic during screen capture on screen %zu\n", i);
      continue;
    }
    if (!image) {
      std::fprintf(stderr, "Failed to capture screen %zu: %s\n", i, image.error().message.c_str());
      continue;
    }
    auto png = png::encode_rgba(*image);
    if (!png) {
      std::fprintf(stderr, "Failed to encode screenshot for screen %zu: %s\n", i,
                   png.error().message.c_str());
      continue;
    }
    out.push_back(captured_screen(*png, *image, captured_at, static_cast<int>(i)));
  }
  std::fflush(stderr);
  if (out.empty()) return make_error("Failed to capture any screenshots");
  return out;
}

Result<Json> capture_primary_screen(ScreenCapture& capture, const CaptureClock& now) {
  auto screens = list(capture);
  if (!screens) return screens.error();
  const std::string captured_at = format_rfc3339(now());
  const ScreenInfo* primary = &screens->front();
  for (const auto& s : *screens)
    if (s.primary) {
      primary = &s;
      break;
    }
  Result<RgbaImage> image = make_error("");
  try {
    image = grab(capture, *primary);
  } catch (...) {
    return make_error("Failed to capture primary screen");
  }
  if (!image) {
    // The text is fixed; the reason goes to the log so a refused black frame is explained.
    std::fprintf(stderr, "[Capture] Primary screen %s: %s\n", primary->name.c_str(),
                 image.error().message.c_str());
    std::fflush(stderr);
    return make_error("Failed to capture primary screen");
  }
  auto png = png::encode_rgba(*image);
  if (!png) return make_error("Failed to encode: " + png.error().message);
  return captured_screen(*png, *image, captured_at, 0);
}

namespace {

using CaptureBody = Result<Json> (*)(ScreenCapture&, const CaptureClock&);

// Owns the capture thread; at the end it lets a capture waiting on the desktop give up
// before joining, so quitting is not held up by a question left unanswered.
class CaptureRunner {
 public:
  CaptureRunner(DesktopCapture capture, MainThread& main)
      : capture_(std::move(capture.capture)), probe_(std::move(capture.access)), main_(main) {
    if (!capture_->may_block()) {
      access_ = probe_->access();
      return;
    }
    access_ = {"", "unknown", "Checking whether this desktop lets Velmora take screenshots…", ""};
    thread_ = std::make_unique<WorkerPool>(1);
    thread_->submit([this] { refresh_access(); });
  }
  ~CaptureRunner() {
    capture_->abandon();
    thread_.reset();
  }
  CaptureRunner(const CaptureRunner&) = delete;
  CaptureRunner& operator=(const CaptureRunner&) = delete;

  void run(CaptureBody body, Reply reply) {
    if (!thread_) {
      reply(serialize(body(*capture_, system_now)));
      return;
    }
    // The thread is joined in the destructor, before the members the job uses go.
    thread_->submit([this, body, reply = std::move(reply)] {
      auto answer = std::make_shared<SerializedResult>(serialize(body(*capture_, system_now)));
      main_.post([reply, answer] { reply(std::move(*answer)); });
      refresh_access();
    });
  }

  CaptureAccess access() const {
    std::lock_guard lock(mutex_);
    return access_;
  }

 private:
  void refresh_access() {
    CaptureAccess now = probe_->access();
    std::lock_guard lock(mutex_);
    access_ = std::move(now);
  }

  std::shared_ptr<ScreenCapture> capture_;
  std::shared_ptr<CaptureAccessProbe> probe_;
  MainThread& main_;
  mutable std::mutex mutex_;
  CaptureAccess access_;
  std::unique_ptr<WorkerPool> thread_;
};

}  // namespace

CaptureAccessReader register_capture_commands(CommandRegistry& registry, DesktopCapture capture,
                                              MainThread& main) {
  auto runner = std::make_shared<CaptureRunner>(std::move(capture), main);
  registry.add_deferred("capture_screenshot", [runner](const CommandArgs&, Reply reply) {
    runner->run(capture_all_screens, std::move(reply));
  });
  registry.add_deferred("capture_primary_screenshot", [runner](const CommandArgs&, Reply reply) {
    runner->run(capture_primary_screen, std::move(reply));
  });
  return [runner] { return runner->access(); };
}

}  // namespace velmora

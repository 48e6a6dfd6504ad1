#include "capture_commands.hpp"

#include <cstdio>
#include <exception>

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

void register_capture_commands(CommandRegistry& registry, std::shared_ptr<ScreenCapture> capture) {
  registry.add("capture_screenshot",
               [capture](const CommandArgs&) { return capture_all_screens(*capture, system_now); });
  registry.add("capture_primary_screenshot", [capture](const CommandArgs&) {
    return capture_primary_screen(*capture, system_now);
  });
}

}  // namespace velmora

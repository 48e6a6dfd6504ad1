#pragma once

#include <functional>
#include <stdexcept>
#include <utility>

#include "screen_capture.hpp"

namespace velmora {

// Scripted screens for tests: a list (or a listing error/fault) and, per screen index,
// an image, an error text or a thrown fault.
class FakeScreenCapture : public ScreenCapture {
 public:
  struct Screen {
    ScreenInfo info;
    std::function<Result<RgbaImage>()> grab;
  };

  std::vector<Screen> screens;
  std::string list_error;  // non-empty: listing fails with this text
  bool list_throws = false;

  Result<std::vector<ScreenInfo>> list_screens() override {
    if (list_throws) throw std::runtime_error("listing fault");
    if (!list_error.empty()) return make_error(list_error);
    std::vector<ScreenInfo> out;
    for (const auto& s : screens) out.push_back(s.info);
    return out;
  }

  Result<RgbaImage> capture(const ScreenInfo& screen) override {
    for (auto& s : screens)
      if (s.info.name == screen.name) return s.grab();
    return make_error("no such screen");
  }

  static RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                         std::uint8_t b) {
    RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
      img.pixels[i] = r;
      img.pixels[i + 1] = g;
      img.pixels[i + 2] = b;
      img.pixels[i + 3] = 255;
    }
    return img;
  }
};

}  // namespace velmora

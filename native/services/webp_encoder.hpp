#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "screen_capture.hpp"
#include "velmora/core/command_registry.hpp"
#include "velmora/core/result.hpp"

namespace velmora::webp {

// What the facility takes in at most: the widest desktops (three 4K screens side by side are
// 25 million pixels) fit, a PNG bomb does not.
inline constexpr std::uint64_t kMaxInputPixels = 40'000'000;
inline constexpr std::size_t kMaxInputBase64 = 64u << 20;

struct Limits {
  double quality = 0.8;            // 0..1
  std::uint32_t max_side = 1920;   // longest side of the output
  std::size_t max_bytes = 524288;  // 0.5 MB
  int extra_attempts = 10;         // re-encodes after the first
};

struct Encoded {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double quality = 0;
  int attempts = 0;
};

// One lossy encode of `image` scaled to width × height.
Result<std::vector<std::uint8_t>> encode_once(const RgbaImage& image, std::uint32_t width,
                                              std::uint32_t height, double quality);

// Fits the image in the limits: scale down to max_side, encode at the quality; while the
// result is over max_bytes (or bigger than the source PNG, when given), re-encode with the
// quality × 0.95 and, when the first result was over max_bytes, the size × 0.95 too.
Result<Encoded> encode_within(const RgbaImage& image, const Limits& limits,
                              std::optional<std::size_t> source_png_size = std::nullopt);

}  // namespace velmora::webp

namespace velmora {

// "image:encode_webp" on the worker pool. Arguments: "quality" (0..1), "maxSide", and
// either "imageData" (base64 PNG) or "rgba" (base64 raw pixels) with "width" and
// "height"; optional "maxBytes". Answer: image_data (base64 WebP), size, width, height,
// quality, attempts, source_width, source_height.
void register_image_facilities(CommandRegistry& registry);

}  // namespace velmora

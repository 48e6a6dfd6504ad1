#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "screen_capture.hpp"
#include "velmora/core/result.hpp"

namespace velmora::png {

// 8-bit RGBA PNG with libpng's default compression and filtering.
Result<std::vector<std::uint8_t>> encode_rgba(const RgbaImage& image);
// Any PNG, expanded to 8-bit RGBA. The header's size is checked before any pixel memory is
// taken: a few hundred bytes can declare a 32767 × 32767 image.
Result<RgbaImage> decode_rgba(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);

}  // namespace velmora::png

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::base64 {

// Standard alphabet with padding.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
// Nothing for text that is not valid padded base64.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace velmora::base64

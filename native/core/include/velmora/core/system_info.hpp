#pragma once

#include <string>
#include <string_view>

namespace velmora {

// "de_DE.UTF-8@euro" → "de-DE"; "C" and "POSIX" → "en-US".
std::string bcp47_locale(std::string_view posix_locale);

}  // namespace velmora

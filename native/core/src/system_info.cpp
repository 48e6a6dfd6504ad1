/*
 * Converts POSIX locale names to BCP 47 tags: "de_DE.UTF-8@euro" becomes "de-DE", while empty, C
 * and POSIX give "en-US".
 */
#include "velmora/core/system_info.hpp"

namespace velmora {

std::string bcp47_locale(std::string_view posix_locale) {
  auto cut = posix_locale.find_first_of(".@");
  std::string tag(posix_locale.substr(0, cut));
  if (tag.empty() || tag == "C" || tag == "POSIX") return "en-US";
  for (auto& c : tag)
    if (c == '_') c = '-';
  return tag;
}

}  // namespace velmora

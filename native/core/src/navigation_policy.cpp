/*
 * Decides what the web view may load. Pages from the app's own origin or the configured dev server
 * stay in the view, http(s) and mailto links go to the system, and anything else is blocked.
 * Origins are compared only after url_origin reduces each URL to a lowercased scheme and
 * authority.
 */
#include "velmora/core/navigation_policy.hpp"

#include <algorithm>
#include <cctype>

namespace velmora {

std::string url_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  auto rest = url.substr(scheme_end + 3);
  const auto host_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, host_end);
  // Credentials ("user@host") never form part of the origin.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string origin = std::string(url.substr(0, scheme_end)) + "://" + std::string(authority);
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

bool is_ui_origin(std::string_view page_url, std::string_view dev_server_url) {
  const auto origin = url_origin(page_url);
  if (origin.empty()) return false;
  if (origin == kAppOrigin) return true;
  // The dev server counts only when one is configured; otherwise only kAppOrigin matches.
  return !dev_server_url.empty() && origin == url_origin(dev_server_url);
}

Navigation classify_navigation(std::string_view url, std::string_view dev_server_url) {
  if (url == "about:blank") return Navigation::Allow;
  if (is_ui_origin(url, dev_server_url)) return Navigation::Allow;
  const auto origin = url_origin(url);
  if (origin.rfind("https://", 0) == 0 || origin.rfind("http://", 0) == 0)
    return Navigation::OpenExternally;
  // mailto has no "://" and so no origin, which is why it is matched on the raw URL,
  // case-sensitively.
  if (url.rfind("mailto:", 0) == 0) return Navigation::OpenExternally;
  return Navigation::Block;
}

}  // namespace velmora

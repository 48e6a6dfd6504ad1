/*
 * Builds the page's Content-Security-Policy. page_reach collects the deduplicated origins the page
 * may connect to from the allow list, the release URL, the realtime host and the local backends.
 * content_security_policy turns those lists into the header string.
 */
#include "velmora/core/page_policy.hpp"

#include "velmora/core/navigation_policy.hpp"

namespace velmora {
namespace {

// Each source gets a leading space so it can follow the directive name directly; an empty list
// leaves the directive with no sources.
std::string joined(const std::vector<std::string>& sources) {
  std::string out;
  for (const auto& s : sources) out += " " + s;
  return out;
}

}  // namespace

PageReach page_reach(const UrlAllowList& list, std::string_view realtime_host) {
  PageReach reach;
  // Drops empty origins and exact duplicates, keeping first-seen order.
  auto add = [&](std::string origin) {
    if (origin.empty()) return;
    for (const auto& known : reach.connect)
      if (known == origin) return;
    reach.connect.push_back(std::move(origin));
  };
  add("'self'");
  if (!list.production_host.empty()) add("https://" + list.production_host);
  if (!list.development_host.empty()) add("https://" + list.development_host);
  for (const auto& host : list.maker_hosts)
    if (!host.empty()) add("https://" + host);
  if (list.release_url.starts_with("https://")) add(url_origin(list.release_url));
  if (!realtime_host.empty()) add("wss://" + std::string(realtime_host));
  for (const auto& local : list.local_origins) {
    const std::string origin = url_origin_of(local);
    if (!origin.starts_with("http://")) continue;
    add(origin);
    add("ws://" + origin.substr(7));  // the local backend's realtime socket
  }
  return reach;
}

std::string content_security_policy(const PageReach& reach) {
  return "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self' data:; "
         "img-src" +
         joined(reach.images) + "; media-src" + joined(reach.media) + "; connect-src" +
         joined(reach.connect) +
         "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'";
}

}  // namespace velmora

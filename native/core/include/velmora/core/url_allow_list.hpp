#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/result.hpp"

namespace velmora {

// The places the UI layer may send HTTP requests to.
struct UrlAllowList {
  std::string production_host;           // https, any path
  std::string development_host;          // https, any path
  std::vector<std::string> maker_hosts;  // https, exactly these hosts, any path
  std::string release_url;               // https, anything below this location
  // Plain-http origins of a local backend ("http://127.0.0.1:8000"), any path. Only
  // development and test builds carry them: in a release, whoever binds the port first would
  // receive the sign-in and the token.
  std::vector<std::string> local_origins;
};

// Scheme and host compare case-insensitively, paths exactly. URLs that parsers read
// differently are refused rather than guessed at: user info ("a@b"), characters outside
// printable ASCII, percent signs or brackets in the host, and dot segments below the
// release location.
bool is_url_allowed(std::string_view url, const UrlAllowList& list);

// "scheme://host[:port]" of an http(s) URL in lower case, the port only when it is not the
// scheme's default; nothing for anything else (or a URL refused as above).
std::string url_origin_of(std::string_view url);

// Links the page may hand to the system browser: pages of the given web origins
// ("https://velmora.app"), and "mailto:" addresses without a query (a subject or body the
// page fills in could carry data out). Anything else is refused with the reason.
Result<Unit> check_external_link(std::string_view url, const std::vector<std::string>& web_origins);

}  // namespace velmora

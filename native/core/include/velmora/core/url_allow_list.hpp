#pragma once

#include <string>
#include <string_view>

namespace velmora {

// The places the UI layer may send HTTP requests to, besides the local backend on
// port 8000 of localhost and 127.0.0.1 (plain http, any path).
struct UrlAllowList {
  std::string production_host;   // https, any path
  std::string development_host;  // https, any path
  std::string maker_domain;      // https, the domain and every sub-domain, any path
  std::string release_url;       // https, anything below this location
};

// Scheme and host compare case-insensitively, paths exactly. URLs that parsers read
// differently are refused rather than guessed at: user info ("a@b"), characters outside
// printable ASCII, percent signs or brackets in the host, and dot segments below the
// release location.
bool is_url_allowed(std::string_view url, const UrlAllowList& list);

}  // namespace velmora

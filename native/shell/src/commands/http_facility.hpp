#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/command_registry.hpp"
#include "velmora/core/url_allow_list.hpp"

namespace velmora {

// HTTP for the UI layer, on libcurl, off the main thread; answers arrive on the main thread.
//
//   http:fetch {rid: integer, method: text, url: text, headers: [[name, value]...],
//               body: null | base64 text, connectTimeoutMs: null | integer,
//               timeoutMs: null | integer (whole request; null or 0: the default limit)}
//     -> {"status": integer, "statusText": text, "headers": [[name, value]...],
//         "body": base64 text, "url": final url}
//   http:cancel {rid} -> null (no effect when the request is not in flight)
//
// Any HTTP status is an answer, 3xx included: redirects are not followed. Rejections,
// meaning no response arrived:
//   "URL not allowed: <url>"                 refused before any connection
//   "error sending request: <reason>"        connect, DNS, TLS or time-limit failure, e.g.
//        "error sending request: Connection refused"
//        "error sending request: Timeout was reached"
//        "error sending request: Couldn't resolve host name"
//   "Request cancelled"                      http:cancel, or the application is ending
//   "Request id already in use: <rid>"       a fetch with the rid of one still in flight
//   "Invalid method: <method>", "Invalid header: <name>", "Invalid request body: not base64",
//   "Header not allowed: <name>"  a name a browser's fetch forbids (Host, Content-Length,
//                                 Connection, Transfer-Encoding, Cookie, Proxy-*, Sec-*, ...)
//   "Invalid connectTimeoutMs: ..." / "Invalid timeoutMs: ..."   malformed calls
//   "error sending request: the answer is larger than <n> bytes"  (HttpLimits)
//   "error sending request: too many requests in flight (<n>)"    (HttpLimits)
// A request without a total time limit gets HttpLimits::default_timeout.
using UrlPolicy = std::function<bool(std::string_view url)>;

// Space-separated build settings as a list.
std::vector<std::string> split_setting(std::string_view text);

// The allow-list fixed at build time (production, development, maker, release settings, and
// the local backend's origins in development and test builds only).
UrlAllowList build_allow_list();

// The web origins "open_external_url" opens: the maker's hosts, the product site and the
// backends' dashboards (and the local dashboard in development and test builds).
std::vector<std::string> build_external_web_origins();

// The origins an API base URL may have: the production and development backends, and the
// local backend in development and test builds. The page ignores a stored base URL elsewhere.
std::vector<std::string> build_api_origins();

// The Content-Security-Policy of the packaged pages, from the same build settings plus the
// realtime host (see velmora/core/page_policy.hpp).
std::string page_content_security_policy();

// What one page may take of the process through the facility, whatever it asks: an endless
// or stalled answer, or a flood of requests, must not hold memory, sockets or the HTTP thread.
struct HttpLimits {
  std::size_t max_response_bytes = 64u << 20;  // an answer's body
  std::size_t max_in_flight = 32;              // transfers at once
  // Given to a request that names no total time limit (null or 0).
  std::chrono::milliseconds default_timeout{120'000};
};

void register_http_facility(CommandRegistry& registry, MainThread& main, UrlPolicy allowed = {},
                            HttpLimits limits = {});

}  // namespace velmora

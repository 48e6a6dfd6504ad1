#pragma once

#include <functional>
#include <string_view>

#include "velmora/core/command_registry.hpp"
#include "velmora/core/url_allow_list.hpp"

namespace velmora {

// HTTP for the UI layer, on libcurl, off the main thread; answers arrive on the main thread.
//
//   http:fetch {rid: integer, method: text, url: text, headers: [[name, value]...],
//               body: null | base64 text, connectTimeoutMs: null | integer,
//               timeoutMs: null | integer (whole request; null or 0: no limit)}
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
using UrlPolicy = std::function<bool(std::string_view url)>;

// The allow-list fixed at build time (production, development, maker, release settings).
UrlAllowList build_allow_list();

// The Content-Security-Policy of the packaged pages, from the same build settings plus the
// realtime host (see velmora/core/page_policy.hpp).
std::string page_content_security_policy();

void register_http_facility(CommandRegistry& registry, MainThread& main, UrlPolicy allowed = {});

}  // namespace velmora

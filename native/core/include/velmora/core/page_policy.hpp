#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/url_allow_list.hpp"

namespace velmora {

// What the page itself may reach with fetch, XHR, WebSocket, <img> and media, enforced
// by the Content-Security-Policy served with every packaged file. The bridge's HTTP
// facility has its own allow-list; this keeps the page's direct requests inside the
// same set. When the page gains a new peer (a notifications socket, a capture source),
// add its origin or source list here and nowhere else.
struct PageReach {
  std::vector<std::string> connect;  // fetch/XHR/WebSocket/EventSource origins
  std::vector<std::string> images = {"'self'", "data:", "blob:"};
  std::vector<std::string> media = {"'self'", "blob:", "mediastream:"};  // camera preview
};

// The API hosts, the maker's hosts, the release origin and the realtime host (https/wss),
// plus the local backend's origins (http/ws) that only development and test builds list.
PageReach page_reach(const UrlAllowList& list, std::string_view realtime_host);

// The policy text: scripts, styles and everything else only from the app itself.
std::string content_security_policy(const PageReach& reach);

}  // namespace velmora

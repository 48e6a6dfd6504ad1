/*
 * Checks the Content-Security-Policy built from a UrlAllowList and a websocket host. It covers
 * which sources each directive gets, and that release or empty settings add no plain http, no ws
 * and no wildcard source. directives splits the policy text so the tests can compare each
 * directive's sources.
 */
#include "velmora/core/page_policy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace velmora {
namespace {

// Directive name -> its sources, as a browser splits the policy.
std::map<std::string, std::vector<std::string>> directives(const std::string& policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream parts(policy);
  std::string part;
  while (std::getline(parts, part, ';')) {
    std::stringstream words(part);
    std::string name, word;
    // The first word of each part is the directive name. A part with only a name adds no map
    // entry, so at() on that name would throw.
    words >> name;
    while (words >> word) out[name].push_back(word);
  }
  return out;
}

TEST(PagePolicy, ThePageReachesOnlyTheAllowListedHostsAndTheLocalBackend) {
  const UrlAllowList list{"api.velmora.app",
                          "dev-api.velmora.app",
                          {"nordvane.com", "www.nordvane.com"},
                          "https://releases.nordvane.com/velmora/",
                          {"http://127.0.0.1:8000", "http://localhost:8000/"}};
  const auto d = directives(content_security_policy(page_reach(list, "ws-us2.pusher.com")));
  using V = std::vector<std::string>;
  EXPECT_EQ(d.at("default-src"), V{"'self'"});
  EXPECT_EQ(d.at("script-src"), V{"'self'"});
  EXPECT_EQ(d.at("style-src"), V{"'self'"});
  EXPECT_EQ(d.at("img-src"), (V{"'self'", "data:", "blob:"}));
  EXPECT_EQ(d.at("media-src"), (V{"'self'", "blob:", "mediastream:"}));
  EXPECT_EQ(d.at("object-src"), V{"'none'"});
  // Each host becomes an https origin, and the release URL is cut down to its origin. The
  // websocket host becomes wss. Each local backend yields both its http and its ws origin, with
  // any trailing slash dropped.
  EXPECT_EQ(d.at("connect-src"),
            (V{"'self'", "https://api.velmora.app", "https://dev-api.velmora.app",
               "https://nordvane.com", "https://www.nordvane.com", "https://releases.nordvane.com",
               "wss://ws-us2.pusher.com", "http://127.0.0.1:8000", "ws://127.0.0.1:8000",
               "http://localhost:8000", "ws://localhost:8000"}));
}

// A release build lists no local backend: no plain http or ws source at all, and no
// wildcard host.
TEST(PagePolicy, AReleaseBuildHasNoPlainHttpAndNoWildcards) {
  const UrlAllowList list{"api.velmora.app",
                          "dev-api.velmora.app",
                          {"nordvane.com"},
                          "https://releases.nordvane.com/velmora/",
                          {}};
  const auto d = directives(content_security_policy(page_reach(list, "ws-us2.pusher.com")));
  for (const auto& source : d.at("connect-src")) {
    EXPECT_FALSE(source.starts_with("http://")) << source;
    EXPECT_FALSE(source.starts_with("ws://")) << source;
    // No source may hold a '*', so the page cannot reach arbitrary hosts through a pattern.
    EXPECT_EQ(source.find('*'), std::string::npos) << source;
  }
}

TEST(PagePolicy, EmptySettingsAddNoWildcards) {
  const auto d = directives(content_security_policy(page_reach(UrlAllowList{}, "")));
  for (const auto& source : d.at("connect-src")) {
    EXPECT_EQ(source.find('*'), std::string::npos) << source;
    EXPECT_NE(source, "https://") << source;
  }
}

}  // namespace
}  // namespace velmora

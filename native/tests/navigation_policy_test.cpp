/*
 * Table-driven checks of classify_navigation and is_ui_origin. The first test maps each URL, with
 * an optional dev-server origin, to Allow, Block or OpenExternally; the second checks the origin
 * test used for permission requests.
 */
#include "velmora/core/navigation_policy.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(NavigationPolicy, OnlyTheUiOriginStaysInTheWindow) {
  struct Case {
    const char* url;
    const char* dev;
    Navigation expected;
  };
  const Case cases[] = {
      {"velmora://app/index.html", "", Navigation::Allow},
      {"velmora://app/#/overlay", "", Navigation::Allow},
      {"VELMORA://APP/index.html", "", Navigation::Allow},
      {"velmora://evil/index.html", "", Navigation::Block},
      {"about:blank", "", Navigation::Allow},
      {"https://example.com/page", "", Navigation::OpenExternally},
      {"http://localhost:1420/", "", Navigation::OpenExternally},
      {"http://localhost:1420/src/x.ts", "http://localhost:1420", Navigation::Allow},
      {"http://localhost:1421/", "http://localhost:1420", Navigation::OpenExternally},
      {"mailto:help@example.com", "", Navigation::OpenExternally},
      {"file:///etc/passwd", "", Navigation::Block},
      {"javascript:alert(1)", "", Navigation::Block},
      {"https://velmora://app@evil.com/", "", Navigation::OpenExternally},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_navigation(c.url, c.dev), c.expected) << c.url;
}

TEST(NavigationPolicy, PermissionOriginCheckIgnoresCredentialsTricks) {
  EXPECT_TRUE(is_ui_origin("velmora://app/index.html", ""));
  EXPECT_FALSE(is_ui_origin("https://velmora.app/", ""));
  EXPECT_FALSE(is_ui_origin("http://app@evil.com/", ""));
  EXPECT_FALSE(is_ui_origin("", ""));
}

}  // namespace
}  // namespace velmora

#include "velmora/core/url_allow_list.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(UrlAllowList, Table) {
  const UrlAllowList list{"api.velmora.app",
                          "dev-api.velmora.app",
                          {"nordvane.com", "www.nordvane.com"},
                          "https://releases.nordvane.com/velmora/",
                          {"http://127.0.0.1:8000", "http://localhost:8000"}};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      // Local backend: plain http on port 8000 only.
      {"http://localhost:8000/api/v1/auth/me", true},
      {"http://127.0.0.1:8000/api/v1/time-entries?page=2#top", true},
      {"http://127.0.0.1:8000", true},
      {"http://LOCALHOST:8000/x", true},
      {"http://127.0.0.1:8001/api", false},
      {"http://127.0.0.1/api", false},
      {"https://127.0.0.1:8000/api", false},
      {"http://127.0.0.1:8000@evil.com/", false},
      {"http://evil.com@127.0.0.1:8000/", false},
      {"http://127.0.0.2:8000/", false},
      {"http://[::1]:8000/", false},
      {"http://localhost.:8000/", false},
      {"http://127.0.0.1:8000/\napi", false},
      {"http://127.0.0.1:8000\\@evil.com/", false},
      // Backend hosts: https on the default port, any path, any letter case of the host.
      {"https://api.velmora.app/api/v1/auth/login", true},
      {"HTTPS://API.Velmora.APP/api/v1", true},
      {"https://api.velmora.app:443/api/v1", true},
      {"https://dev-api.velmora.app/api/v1", true},
      {"https://api.velmora.app", true},
      {"http://api.velmora.app/api/v1", false},
      {"https://api.velmora.app:8443/api/v1", false},
      {"https://api.velmora.app.evil.com/api/v1", false},
      {"https://api.velmora.app@evil.com/api/v1", false},
      {"https://user:pw@api.velmora.app/", false},
      {"https://evil.com/?api.velmora.app", false},
      {"https://evil.com#@api.velmora.app", false},
      {"https://xapi.velmora.app/", false},
      {"https://api%2evelmora.app/", false},
      {"ftp://api.velmora.app/", false},
      {"//api.velmora.app/", false},
      {"https:/api.velmora.app/", false},
      {"https://api.velmora.app:/", false},
      {"https://api.velmora.app/ path", false},
      // The maker's hosts, exactly: no other sub-domain.
      {"https://nordvane.com/privacy", true},
      {"https://www.nordvane.com/", true},
      {"https://a.b.nordvane.com/x", false},
      {"https://anything.nordvane.com/", false},
      {"https://evilnordvane.com/", false},
      {"https://nordvane.com.evil.com/", false},
      {"http://nordvane.com/", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_url_allowed(c.url, list), c.allowed) << c.url;
}

TEST(UrlAllowList, ReleaseLocationCoversOnlyWhatIsBelowIt) {
  const UrlAllowList list{"api.velmora.app",
                          "dev-api.velmora.app",
                          {"maker.example"},
                          "https://releases.nordvane.com/velmora/",
                          {}};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://releases.nordvane.com/velmora/latest.json", true},
      {"https://RELEASES.nordvane.com/velmora/1.0.6/velmora.deb?sig=1", true},
      {"https://releases.nordvane.com/velmora/", true},
      {"https://releases.nordvane.com/velmora", false},
      {"https://releases.nordvane.com/velmorax/latest.json", false},
      {"https://releases.nordvane.com/other/latest.json", false},
      {"https://releases.nordvane.com/VELMORA/latest.json", false},
      {"https://releases.nordvane.com/velmora/../other/x", false},
      {"https://releases.nordvane.com/velmora/%2e%2e/other/x", false},
      {"https://releases.nordvane.com/velmora/%2E./other", false},
      {"https://releases.nordvane.com/velmora/./x", false},
      {"https://releases.nordvane.com/velmora/a..b/x", true},
      {"http://releases.nordvane.com/velmora/latest.json", false},
      {"https://releases.nordvane.com:444/velmora/latest.json", false},
      {"https://cdn.releases.nordvane.com/velmora/latest.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_url_allowed(c.url, list), c.allowed) << c.url;
}

// A release build lists no local origins: the local backend's port is anyone's to bind.
TEST(UrlAllowList, WithoutLocalOriginsNoPlainHttpIsAllowed) {
  const UrlAllowList release{"api.velmora.app",
                             "dev-api.velmora.app",
                             {"nordvane.com"},
                             "https://releases.nordvane.com/velmora/",
                             {}};
  for (const char* url : {"http://127.0.0.1:8000/api/v1/auth/login", "http://localhost:8000/",
                          "http://api.velmora.app/"})
    EXPECT_FALSE(is_url_allowed(url, release)) << url;
  EXPECT_TRUE(is_url_allowed("https://api.velmora.app/api/v1/auth/login", release));
}

TEST(ExternalLinks, OnlyTheAppsOwnSitesAndPlainMailAddresses) {
  const std::vector<std::string> origins = {"https://velmora.app", "https://app.velmora.app",
                                            "http://localhost:5173"};
  struct Case {
    const char* url;
    const char* error;  // nullptr: opened
  };
  const Case cases[] = {
      {"https://velmora.app/privacy-policy/", nullptr},
      {"https://app.velmora.app/login?email=a%40b.c", nullptr},
      {"HTTPS://App.Velmora.APP:443/login", nullptr},
      {"http://localhost:5173/login", nullptr},
      {"mailto:support@nordvane.com", nullptr},
      {"MAILTO:support@nordvane.com", nullptr},
      {"https://evil.example/?d=token",
       "https://evil.example is not one of the app's own web sites"},
      {"https://velmora.app.evil.example/",
       "https://velmora.app.evil.example is not one of the app's own web sites"},
      {"http://velmora.app/", "http://velmora.app is not one of the app's own web sites"},
      {"https://velmora.app:8443/",
       "https://velmora.app:8443 is not one of the app's own web sites"},
      {"https://user@velmora.app/",
       "only web pages of the app's own sites and mail addresses are opened"},
      {"mailto:x@evil.example?body=token",
       "a mail link may not carry a subject, body or other fields"},
      {"mailto:x@evil.example#x", "a mail link may not carry a subject, body or other fields"},
      {"mailto:", "only web pages of the app's own sites and mail addresses are opened"},
      {"file:///etc/passwd", "only web pages of the app's own sites and mail addresses are opened"},
      {"javascript:alert(1)",
       "only web pages of the app's own sites and mail addresses are opened"},
      {"", "only web pages of the app's own sites and mail addresses are opened"},
  };
  for (const auto& c : cases) {
    const auto checked = check_external_link(c.url, origins);
    if (!c.error) {
      EXPECT_TRUE(checked) << c.url << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.url;
      EXPECT_EQ(checked.error().message, c.error) << c.url;
    }
  }
}

}  // namespace
}  // namespace velmora

#include "commands/http_facility.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "loopback_server.hpp"
#include "test_support.hpp"
#include "velmora/core/base64.hpp"
#include "velmora/core/http_client.hpp"

namespace velmora {
namespace {

using testing::Answer;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::TestLoop;

Json fetch_args(std::int64_t rid, const std::string& method, const std::string& url,
                Json headers = Json::array(), Json body = nullptr, Json timeout_ms = nullptr) {
  return Json{{"rid", rid},
              {"method", method},
              {"url", url},
              {"headers", headers},
              {"body", body},
              {"connectTimeoutMs", 5000},
              {"timeoutMs", timeout_ms}};
}

std::string decoded(const Json& base64_text) {
  auto bytes = base64::decode(base64_text.get<std::string>());
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The facility with loopback on any port allowed, as the test servers use ephemeral ports.
struct HttpFixture : ::testing::Test {
  HttpFixture() {
    register_http_facility(registry, loop.main(), [](std::string_view url) {
      return url.starts_with("http://127.0.0.1:");
    });
  }
  Answer call(const std::string& name, const Json& args) {
    return testing::call(registry, pool, loop, name, args);
  }
  // Starts a fetch and returns a slot that is filled when it is answered.
  std::shared_ptr<std::optional<Answer>> start(const Json& args) {
    auto slot = std::make_shared<std::optional<Answer>>();
    const auto main_id = std::this_thread::get_id();
    registry.dispatch("http:fetch", args, pool, loop.main(), [slot, main_id](SerializedResult r) {
      EXPECT_EQ(std::this_thread::get_id(), main_id);
      *slot = r.ok() ? Answer{true, r.value()} : Answer{false, r.error().message};
    });
    return slot;
  }
  Answer wait(const std::shared_ptr<std::optional<Answer>>& slot) {
    EXPECT_TRUE(loop.run_until([&] { return slot->has_value(); }));
    return slot->value_or(Answer{false, "<no answer>"});
  }

  TestLoop loop;
  WorkerPool pool{1};
  CommandRegistry registry;
};

TEST_F(HttpFixture, HeadersAndBodyArriveAsSentAndTheAnswerComesBackWhole) {
  LoopbackServer server([](const ReceivedRequest& r, const std::atomic<bool>&, int) {
    return LoopbackServer::response(
        "201 Created", {{"X-Reply", "yes"}, {"Content-Type", "application/octet-stream"}},
        "echo:" + r.body);
  });
  const std::string body("{\"a\":1}\0\xff\x01 bytes", 16);
  const Json headers =
      Json::parse(R"([["Content-Type","application/json"],["Accept","application/json"],
      ["X-Client","desktop"],["Authorization","Bearer tok-123"],["X-Organization-Id","42"],["X-Empty",""]])");
  const std::string url = server.url("/api/v1/time-entries?x=1&y=%20");
  const Answer a =
      call("http:fetch", fetch_args(1, "POST", url, headers, base64::encode(body), 10000));
  ASSERT_TRUE(a.ok) << a.text;

  const Json r = a.json();
  EXPECT_EQ(r["status"], 201);
  EXPECT_EQ(r["statusText"], "Created");
  EXPECT_EQ(r["url"], url);
  EXPECT_EQ(decoded(r["body"]), "echo:" + body);
  EXPECT_NE(std::find(r["headers"].begin(), r["headers"].end(), Json::array({"X-Reply", "yes"})),
            r["headers"].end())
      << r["headers"].dump();

  ASSERT_EQ(server.requests().size(), 1u);
  const ReceivedRequest got = server.requests()[0];
  EXPECT_EQ(got.request_line(), "POST /api/v1/time-entries?x=1&y=%20 HTTP/1.1");
  EXPECT_EQ(got.body, body);
  for (const auto& pair : headers)
    EXPECT_EQ(got.header(pair[0].get<std::string>()), pair[1].get<std::string>()) << got.head;
  EXPECT_EQ(got.header("Content-Length"), std::to_string(body.size()));
  EXPECT_FALSE(got.header("Expect")) << got.head;
}

TEST_F(HttpFixture, MethodsAndBodiesReachTheServer) {
  LoopbackServer server([](const ReceivedRequest&, const std::atomic<bool>&, int) {
    return LoopbackServer::response("200 OK", {}, "{}");
  });
  struct Case {
    const char* method;
    Json body;
    const char* request_line_method;
    const char* sent_body;
    const char* content_length;  // nullptr: no such header
  };
  const Case cases[] = {
      {"GET", nullptr, "GET", "", nullptr},
      {"get", nullptr, "GET", "", nullptr},
      {"DELETE", nullptr, "DELETE", "", nullptr},
      {"POST", nullptr, "POST", "", "0"},
      {"PUT", base64::encode(std::string_view("[1]")), "PUT", "[1]", "3"},
      {"PATCH", base64::encode(std::string_view("{}")), "PATCH", "{}", "2"},
  };
  std::int64_t rid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const Answer a =
        call("http:fetch", fetch_args(++rid, c.method, server.url("/p"), Json::array(), c.body));
    ASSERT_TRUE(a.ok) << a.text;
    ASSERT_TRUE(server.wait_for_requests(static_cast<std::size_t>(rid - 100)));
    const ReceivedRequest got = server.requests().back();
    EXPECT_EQ(got.request_line(), std::string(c.request_line_method) + " /p HTTP/1.1");
    EXPECT_EQ(got.body, c.sent_body);
    if (c.content_length) {
      EXPECT_EQ(got.header("Content-Length"), c.content_length);
      // libcurl would label a raw body as a form when the caller gave no type.
      EXPECT_FALSE(got.header("Content-Type")) << got.head;
    } else {
      EXPECT_FALSE(got.header("Content-Length")) << got.head;
    }
  }
}

TEST_F(HttpFixture, ErrorStatusesAndRedirectsAreAnswersNotRejections) {
  struct Case {
    std::string reply;
    int status;
    const char* status_text;
    const char* body;
  };
  const Case cases[] = {
      {LoopbackServer::response("500 Internal Server Error", {{"Content-Type", "text/html"}},
                                "<h1>x</h1>"),
       500, "Internal Server Error", "<h1>x</h1>"},
      {LoopbackServer::response("422 Unprocessable Content", {},
                                R"({"message":"bad","code":"timer_conflict"})"),
       422, "Unprocessable Content", R"({"message":"bad","code":"timer_conflict"})"},
      {LoopbackServer::response("302 Found", {{"Location", "https://evil.example/"}}, ""), 302,
       "Found", ""},
      {LoopbackServer::response("204 No Content", {}, ""), 204, "No Content", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackServer server(
        [&](const ReceivedRequest&, const std::atomic<bool>&, int) { return c.reply; });
    const Answer a = call("http:fetch", fetch_args(1, "GET", server.url("/x")));
    ASSERT_TRUE(a.ok) << a.text;
    const Json r = a.json();
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["statusText"], c.status_text);
    EXPECT_EQ(decoded(r["body"]), c.body);
    EXPECT_EQ(r["url"], server.url("/x"));
    EXPECT_EQ(server.connections(), 1);  // the redirect was not followed
  }
}

TEST_F(HttpFixture, StalledServerIsCutAtTheTimeLimit) {
  LoopbackServer server(testing::stall);
  const Answer a =
      call("http:fetch", fetch_args(1, "GET", server.url("/slow"), Json::array(), nullptr, 300));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "error sending request: Timeout was reached");
  EXPECT_EQ(server.requests().size(), 1u);
}

// What a page may take of the process, whatever it asks: an endless answer is cut at the byte
// cap, a stalled one at the default time limit when the page set none, and requests beyond
// the in-flight cap are refused at once.
TEST(HttpFacilityLimits, EndlessStalledAndTooManyAnswersAreCut) {
  TestLoop loop;
  WorkerPool pool{1};
  CommandRegistry registry;
  register_http_facility(
      registry, loop.main(),
      [](std::string_view url) { return url.starts_with("http://127.0.0.1:"); },
      HttpLimits{.max_response_bytes = 256 * 1024,
                 .max_in_flight = 2,
                 .default_timeout = std::chrono::milliseconds(400)});
  auto fetch = [&](std::int64_t rid, const std::string& url) {
    return testing::call(registry, pool, loop, "http:fetch", fetch_args(rid, "GET", url));
  };

  LoopbackServer endless(testing::endless);
  EXPECT_EQ(fetch(1, endless.url("/endless")).text,
            "error sending request: the answer is larger than 262144 bytes");

  LoopbackServer stalled(testing::stall);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(2, stalled.url("/stalled")).text, "error sending request: Timeout was reached");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // Two stalled requests hold both places; a third is refused before any connection.
  std::vector<std::shared_ptr<std::optional<Answer>>> held;
  for (std::int64_t rid : {3, 4}) {
    auto slot = std::make_shared<std::optional<Answer>>();
    registry.dispatch("http:fetch", fetch_args(rid, "GET", stalled.url("/held")), pool, loop.main(),
                      [slot](SerializedResult r) {
                        *slot = r.ok() ? Answer{true, r.value()} : Answer{false, r.error().message};
                      });
    held.push_back(slot);
  }
  ASSERT_TRUE(stalled.wait_for_requests(3));
  const int connections = stalled.connections();
  EXPECT_EQ(fetch(5, stalled.url("/third")).text,
            "error sending request: too many requests in flight (2)");
  EXPECT_EQ(stalled.connections(), connections);
  // Once they end, places are free again.
  for (const auto& slot : held) {
    ASSERT_TRUE(loop.run_until([&] { return slot->has_value(); }));
    EXPECT_EQ((*slot)->text, "error sending request: Timeout was reached");
  }
  LoopbackServer quick([](const ReceivedRequest&, const std::atomic<bool>&, int) {
    return LoopbackServer::response("200 OK", {}, "ok");
  });
  EXPECT_TRUE(fetch(6, quick.url()).ok);
}

TEST_F(HttpFixture, CancelRejectsTheFetchAndFreesItsId) {
  LoopbackServer server(testing::stall);
  auto slot = start(fetch_args(7, "GET", server.url("/slow")));
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_FALSE(slot->has_value());

  // An id in flight cannot be taken twice.
  const Answer twice = call("http:fetch", fetch_args(7, "GET", server.url("/other")));
  EXPECT_EQ(twice.text, "Request id already in use: 7");

  const Answer cancelled = call("http:cancel", Json{{"rid", 7}});
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.text, "null");
  const Answer a = wait(slot);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "Request cancelled");

  // Cancelling what is not in flight does nothing; the id is free again.
  EXPECT_TRUE(call("http:cancel", Json{{"rid", 7}}).ok);
  LoopbackServer quick([](const ReceivedRequest&, const std::atomic<bool>&, int) {
    return LoopbackServer::response("200 OK", {}, "ok");
  });
  EXPECT_TRUE(call("http:fetch", fetch_args(7, "GET", quick.url())).ok);
}

TEST_F(HttpFixture, ParallelRequestsDoNotWaitForAStalledOne) {
  LoopbackServer slow(testing::stall);
  LoopbackServer quick([](const ReceivedRequest& r, const std::atomic<bool>&, int) {
    return LoopbackServer::response("200 OK", {}, r.request_line());
  });
  auto stalled = start(fetch_args(1, "GET", slow.url()));
  ASSERT_TRUE(slow.wait_for_requests(1));
  std::vector<std::shared_ptr<std::optional<Answer>>> slots;
  for (int i = 0; i < 20; ++i)
    slots.push_back(start(fetch_args(10 + i, "GET", quick.url("/" + std::to_string(i)))));
  for (int i = 0; i < 20; ++i) {
    const Answer a = wait(slots[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(decoded(a.json()["body"]), "GET /" + std::to_string(i) + " HTTP/1.1");
  }
  EXPECT_FALSE(stalled->has_value());
  call("http:cancel", Json{{"rid", 1}});
  EXPECT_EQ(wait(stalled).text, "Request cancelled");
}

// A server that drops a kept-alive connection right after reading the next request on
// it: libcurl would resend that request on a fresh connection.
TEST_F(HttpFixture, OnlySafeMethodsAreResentWhenAReusedConnectionDies) {
  struct Case {
    const char* method;
    int expected_sends;
    bool ok;
  };
  const Case cases[] = {{"POST", 1, false},
                        {"PATCH", 1, false},
                        {"PUT", 1, false},
                        {"DELETE", 1, false},
                        {"GET", 2, true}};
  std::int64_t rid = 1;
  for (const auto& c : cases) {
    std::atomic<int> seen{0};
    LoopbackServer server(
        [&seen](const ReceivedRequest& r, const std::atomic<bool>&, int fd) {
          if (r.request_line().starts_with("GET /warm"))
            return LoopbackServer::response("200 OK", {}, "warm", /*close=*/false);
          if (++seen == 1) {
            ::shutdown(fd, SHUT_RDWR);
            return std::string();
          }
          return LoopbackServer::response("200 OK", {}, "again");
        },
        /*keep_alive=*/true);
    ASSERT_TRUE(call("http:fetch", fetch_args(rid++, "GET", server.url("/warm"))).ok);
    const Json body = std::string_view(c.method) == "GET" ? Json() : Json(base64::encode("{}"));
    const Answer a =
        call("http:fetch", fetch_args(rid++, c.method, server.url("/act"), Json::array(), body));
    EXPECT_EQ(seen.load(), c.expected_sends) << c.method;
    EXPECT_EQ(a.ok, c.ok) << c.method << ": " << a.text;
    if (!c.ok) {
      EXPECT_EQ(a.text, std::string(kHttpSendError) + std::string(kHttpNotResent)) << c.method;
    }
  }
}

TEST_F(HttpFixture, RefusedConnectionHasAPlainText) {
  const int port = LoopbackServer::closed_port();
  const Answer a =
      call("http:fetch", fetch_args(1, "GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "error sending request: Connection refused");
}

TEST_F(HttpFixture, MalformedCallsAreRefusedBeforeAnyConnection) {
  LoopbackServer server([](const ReceivedRequest&, const std::atomic<bool>&, int) {
    return LoopbackServer::response("200 OK", {}, "");
  });
  const std::string url = server.url();
  struct Case {
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {fetch_args(1, "GE T", url), "Invalid method: GE T"},
      {fetch_args(1, "", url), "Invalid method: "},
      {fetch_args(1, "GET", url, Json::parse(R"([["X-A","1\r\nX-Injected: 1"]])")),
       "Invalid header: X-A"},
      {fetch_args(1, "GET", url, Json::parse(R"([["Bad Name","1"]])")), "Invalid header: Bad Name"},
      {fetch_args(1, "GET", url, Json::parse(R"([["X-A"]])")),
       "Invalid header: expected a [name, value] pair of texts"},
      {fetch_args(1, "POST", url, Json::array(), "***"), "Invalid request body: not base64"},
      {fetch_args(1, "GET", url, Json::parse(R"([["Host","internal.example"]])")),
       "Header not allowed: Host"},
      {fetch_args(1, "POST", url, Json::parse(R"([["content-length","0"]])")),
       "Header not allowed: content-length"},
      {fetch_args(1, "POST", url, Json::parse(R"([["Transfer-Encoding","chunked"]])")),
       "Header not allowed: Transfer-Encoding"},
      {fetch_args(1, "GET", url, Json::parse(R"([["CONNECTION","close"]])")),
       "Header not allowed: CONNECTION"},
      {fetch_args(1, "GET", url, Json::parse(R"([["Accept","*/*"],["Cookie","a=b"]])")),
       "Header not allowed: Cookie"},
      {fetch_args(1, "GET", url, Json::parse(R"([["Proxy-Authorization","Basic x"]])")),
       "Header not allowed: Proxy-Authorization"},
      {fetch_args(1, "GET", url, Json::parse(R"([["Sec-Fetch-Site","none"]])")),
       "Header not allowed: Sec-Fetch-Site"},
      {fetch_args(1, "POST", url, Json::array(), 12), "Invalid request body: not base64"},
      {fetch_args(1, "GET", url, Json::array(), nullptr, -5),
       "Invalid timeoutMs: expected null or a non-negative integer"},
      {fetch_args(1, "GET", url, Json::array(), nullptr, "10"),
       "Invalid timeoutMs: expected null or a non-negative integer"},
      {fetch_args(1, "GET", "https://evil.example/"), "URL not allowed: https://evil.example/"},
      {Json{{"rid", 1}, {"method", "GET"}, {"url", url}},
       "Invalid arguments for command http:fetch: missing required key \"headers\""},
      {Json{{"rid", "1"},
            {"method", "GET"},
            {"url", url},
            {"headers", Json::array()},
            {"body", nullptr},
            {"connectTimeoutMs", nullptr},
            {"timeoutMs", nullptr}},
       "Invalid arguments for command http:fetch: key \"rid\" must be an integer"},
  };
  for (const auto& c : cases) {
    const Answer a = call("http:fetch", c.args);
    EXPECT_FALSE(a.ok) << c.args.dump();
    EXPECT_EQ(a.text, c.error) << c.args.dump();
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpFacility, BuildAllowListRefusesEverythingElseBeforeConnecting) {
  TestLoop loop;
  WorkerPool pool(1);
  CommandRegistry registry;
  register_http_facility(registry, loop.main());
  LoopbackServer server([](const ReceivedRequest&, const std::atomic<bool>&, int) {
    return LoopbackServer::response("200 OK", {}, "");
  });
  for (const std::string& url :
       {server.url("/api"), std::string("https://api.velmora.app.evil.com/"),
        std::string("http://127.0.0.1:8000@127.0.0.1:") + std::to_string(server.port()) + "/"}) {
    const Answer a = testing::call(registry, pool, loop, "http:fetch", fetch_args(1, "GET", url));
    EXPECT_EQ(a.text, "URL not allowed: " + url);
  }
  EXPECT_EQ(server.connections(), 0);
  const UrlAllowList list = build_allow_list();
  EXPECT_FALSE(list.production_host.empty());
  EXPECT_TRUE(is_url_allowed("https://" + list.production_host + "/api/v1", list));
}

}  // namespace
}  // namespace velmora

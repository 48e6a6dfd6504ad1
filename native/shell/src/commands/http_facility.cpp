/*
 * Gives the page an HTTP client through the http:fetch and http:cancel commands. It also derives,
 * from build-time host settings, the URL allow-list, the origin lists and the page's content
 * security policy. read_request turns the command arguments into an HttpRequest and rejects bad
 * methods, forbidden or malformed headers, non-base64 bodies and invalid timeouts; the URL is then
 * checked against the allow-list. A shared counter caps how many requests are in flight. Each
 * result is serialized on the client's thread and its reply is posted to the main thread, and the
 * request id lets http:cancel reach a fetch.
 */
#include "commands/http_facility.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <utility>

#include "velmora/core/base64.hpp"
#include "velmora/core/http_client.hpp"
#include "velmora/core/page_policy.hpp"

#ifndef VELMORA_PROD_API_HOST
#error "VELMORA_PROD_API_HOST must be defined by the build"
#endif

namespace velmora {
namespace {

// A token is one or more letters, digits or the listed symbols, which is the character set HTTP
// allows in methods and header names: "GET" passes, while "" and "X Y" fail.
bool is_token(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || kExtra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Header values go onto the wire verbatim: a line break would start a new header.
bool is_header_value(std::string_view s) {
  // The explicit length of 3 keeps the NUL in the search set; a plain literal would end at it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  // Lengths must match first; then each byte pair is compared after lowercasing, so "Host" equals
  // "hOST".
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The request headers a browser's fetch() refuses to let a page set: they steer the
// connection, the framing or the target (a custom Host reaches other virtual hosts
// behind a shared front, while the allow-list only checks the URL).
bool is_forbidden_header(std::string_view name) {
  static constexpr std::string_view kForbidden[] = {"Accept-Charset",
                                                    "Accept-Encoding",
                                                    "Access-Control-Request-Headers",
                                                    "Access-Control-Request-Method",
                                                    "Connection",
                                                    "Content-Length",
                                                    "Cookie",
                                                    "Cookie2",
                                                    "Date",
                                                    "DNT",
                                                    "Expect",
                                                    "Host",
                                                    "Keep-Alive",
                                                    "Origin",
                                                    "Referer",
                                                    "Set-Cookie",
                                                    "TE",
                                                    "Trailer",
                                                    "Transfer-Encoding",
                                                    "Upgrade",
                                                    "Via",
                                                    "X-HTTP-Method",
                                                    "X-HTTP-Method-Override",
                                                    "X-Method-Override"};
  // Exact names match in any letter case, so "host" is refused just like "Host".
  for (std::string_view f : kForbidden)
    if (same_text_ignoring_case(name, f)) return true;
  // Any name that starts with Proxy- or Sec-, in any case, is refused as well, for example
  // "sec-fetch-mode".
  for (std::string_view prefix : {std::string_view("Proxy-"), std::string_view("Sec-")})
    if (name.size() >= prefix.size() &&
        same_text_ignoring_case(name.substr(0, prefix.size()), prefix))
      return true;
  return false;
}

// Each byte goes through toupper as an unsigned char, so bytes above 127 are passed in a valid
// range.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Reads an optional millisecond limit. Null and 0 both mean no limit, and a non-negative integer
// becomes that many milliseconds. Anything else, such as a negative number, a fraction or text, is
// an error that names the key.
Result<std::optional<std::chrono::milliseconds>> limit(const CommandArgs& args, const char* key) {
  const Json& v = args.raw(key);
  if (v.is_null()) return std::optional<std::chrono::milliseconds>();
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto ms = v.get<std::int64_t>();
    if (ms == 0) return std::optional<std::chrono::milliseconds>();
    return std::optional(std::chrono::milliseconds(ms));
  }
  return make_error(std::string("Invalid ") + key + ": expected null or a non-negative integer");
}

Result<HttpRequest> read_request(const CommandArgs& args) {
  HttpRequest request;
  request.method = args.text("method");
  if (!is_token(request.method)) return make_error("Invalid method: " + request.method);
  // The usual methods in any letter case mean the standard ones, as in the web's fetch.
  const std::string normalised = upper(request.method);
  // For example, "post" becomes "POST", while a custom token such as "purge" is sent as written.
  for (const char* m : {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"})
    if (normalised == m) request.method = normalised;
  request.url = args.text("url");

  // Headers keep the page's order, and repeated names are kept. One bad pair fails the whole
  // request, so nothing partial is sent.
  for (const Json& pair : args.raw("headers")) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return make_error("Invalid header: expected a [name, value] pair of texts");
    const auto& name = pair[0].get_ref<const std::string&>();
    const auto& value = pair[1].get_ref<const std::string&>();
    if (!is_token(name) || !is_header_value(value)) return make_error("Invalid header: " + name);
    if (is_forbidden_header(name)) return make_error("Header not allowed: " + name + "");
    request.headers.emplace_back(name, value);
  }

  // The body travels as base64 text and null means no body. Any other JSON type gets the same
  // error as bad base64.
  const Json& body = args.raw("body");
  if (body.is_string()) {
    auto bytes = base64::decode(body.get_ref<const std::string&>());
    if (!bytes) return make_error("Invalid request body: not base64");
    request.body = std::string(bytes->begin(), bytes->end());
  } else if (!body.is_null()) {
    return make_error("Invalid request body: not base64");
  }

  // Separate limits apply to connecting and to the whole request; a missing total timeout is later
  // replaced by the default.
  auto connect = limit(args, "connectTimeoutMs");
  if (!connect) return connect.error();
  request.connect_timeout = *connect;
  auto total = limit(args, "timeoutMs");
  if (!total) return total.error();
  request.timeout = *total;
  return request;
}

Json response_json(const HttpResponse& r) {
  Json headers = Json::array();
  // Headers stay a list of pairs, so repeated names survive. The body is base64, so binary
  // responses pass through JSON intact.
  for (const auto& [name, value] : r.headers) headers.push_back(Json::array({name, value}));
  return Json{{"status", r.status},
              {"statusText", r.status_text},
              {"headers", std::move(headers)},
              {"body", base64::encode(r.body)},
              {"url", r.url}};
}

}  // namespace

// Splits on single spaces and skips empty pieces, so "a  b " gives ["a", "b"], and an empty
// setting gives an empty list.
std::vector<std::string> split_setting(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = std::min(text.find(' ', at), text.size());
    if (end > at) out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Combines the production and development API hosts, the maker hosts, the release URL and the
// local backend origins, all taken from build settings.
UrlAllowList build_allow_list() {
  return UrlAllowList{VELMORA_PROD_API_HOST, VELMORA_DEV_API_HOST,
                      split_setting(VELMORA_MAKER_HOSTS), VELMORA_RELEASE_URL,
                      split_setting(VELMORA_LOCAL_BACKEND_ORIGINS)};
}

std::vector<std::string> build_external_web_origins() {
  std::vector<std::string> origins;
  for (const auto& host : split_setting(VELMORA_MAKER_HOSTS)) origins.push_back("https://" + host);
  for (auto& origin : split_setting(VELMORA_WEB_ORIGINS)) origins.push_back(std::move(origin));
  for (auto& origin : split_setting(VELMORA_LOCAL_WEB_ORIGINS))
    origins.push_back(std::move(origin));
  return origins;
}

std::vector<std::string> build_api_origins() {
  const UrlAllowList list = build_allow_list();
  // The https origins of the two API hosts, followed by the origin part of each local backend
  // entry.
  std::vector<std::string> origins = {"https://" + list.production_host,
                                      "https://" + list.development_host};
  for (const auto& local : list.local_origins) origins.push_back(url_origin_of(local));
  return origins;
}

std::string page_content_security_policy() {
  // The policy follows what the page may reach: the allow-list plus the realtime host.
  return content_security_policy(page_reach(build_allow_list(), VELMORA_REALTIME_HOST));
}

void register_http_facility(CommandRegistry& registry, MainThread& main, UrlPolicy allowed,
                            HttpLimits limits) {
  using enum ArgType;
  // When the caller passes no policy, URLs are checked against the build-time allow-list, which is
  // built once and held by the lambda.
  if (!allowed) {
    allowed = [list = build_allow_list()](std::string_view url) {
      return is_url_allowed(url, list);
    };
  }
  // One client and one counter are shared by every fetch; the lambdas' copies of the pointers keep
  // both alive.
  auto client = std::make_shared<HttpClient>();
  auto in_flight = std::make_shared<std::atomic<std::size_t>>(0);

  registry.add_deferred_facility(
      {"http:fetch",
       CommandMode::Deferred,
       {{"rid", Integer},
        {"method", Text},
        {"url", Text},
        {"headers", List},
        {"body", Any},
        {"connectTimeoutMs", Any},
        {"timeoutMs", Any}}},
      [client, allowed, limits, in_flight, &main](const CommandArgs& args, Reply reply) {
        auto request = read_request(args);
        if (!request) return reply(request.error());
        if (!allowed(request->url)) return reply(make_error("URL not allowed: " + request->url));
        // Only the total timeout falls back to the default, and the connect timeout stays as the
        // page gave it. The response size cap always comes from limits.
        if (!request->timeout) request->timeout = limits.default_timeout;
        request->max_response_bytes = limits.max_response_bytes;
        // Counted on the main thread here and released on the client's thread.
        if (in_flight->fetch_add(1) >= limits.max_in_flight) {
          in_flight->fetch_sub(1);
          return reply(make_error(std::string(kHttpSendError) + "too many requests in flight (" +
                                  std::to_string(limits.max_in_flight) + ")"));
        }
        const std::int64_t rid = args.integer("rid");
        // The reply is placed in shared storage, because both the completion callback and the
        // failed-start path below use it.
        auto shared_reply = std::make_shared<Reply>(std::move(reply));
        const bool started = client->start(
            rid, std::move(*request), [shared_reply, in_flight, &main](Result<HttpResponse> r) {
              in_flight->fetch_sub(1);
              auto answer = std::make_shared<SerializedResult>(r ? serialize(response_json(*r))
                                                                 : SerializedResult(r.error()));
              // Moved out, so the callback left on the HTTP thread holds no live reply.
              main.post([reply = std::exchange(*shared_reply, nullptr), answer]() mutable {
                reply(std::move(*answer));
              });
            });
        // A false start means the rid is already in use; the increment is undone and the error
        // goes straight to the reply.
        if (!started) {
          in_flight->fetch_sub(1);
          (*shared_reply)(make_error("Request id already in use: " + std::to_string(rid)));
        }
      });

  registry.add_facility({"http:cancel", CommandMode::Sync, {{"rid", Integer}}},
                        [client](const CommandArgs& args) -> Result<Json> {
                          // Reaches the fetch by its rid and answers null without waiting for that
                          // fetch to finish.
                          client->cancel(args.integer("rid"));
                          return Json(nullptr);
                        });
}

}  // namespace velmora

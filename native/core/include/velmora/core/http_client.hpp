#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velmora/core/result.hpp"

namespace velmora {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;  // raw bytes
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> timeout;  // whole transfer; none when unset
  // The most body bytes taken in; a longer answer ends the transfer with an error.
  std::optional<std::size_t> max_response_bytes;
};

struct HttpResponse {
  long status = 0;
  std::string status_text;  // reason phrase; empty over HTTP/2
  HttpHeaders headers;      // as received, in order
  std::string body;         // raw bytes
  std::string url;          // final URL
};

// Error texts of requests that got no response. Stable: the UI layer shows them.
inline constexpr std::string_view kHttpSendError = "error sending request: ";
inline constexpr std::string_view kHttpCancelled = "Request cancelled";
inline constexpr std::string_view kHttpNotResent =
    "connection closed before an answer (not resent, the server may have received it)";
// "the answer is larger than N bytes" follows kHttpSendError.
std::string http_too_large(std::size_t limit);

// libcurl transfers on one thread of their own (a multi handle), so no caller ever
// waits on the network. Redirects are not followed: a 3xx answer is returned as is,
// because its target has not been checked by anyone. TLS peers and host names are
// verified; only http and https are spoken. Only GET, HEAD and OPTIONS are ever resent
// (by libcurl, when a reused connection turns out dead); every other request is sent at
// most once per call.
class HttpClient {
 public:
  using Callback = std::function<void(Result<HttpResponse>)>;

  HttpClient();
  ~HttpClient();  // answers every unfinished request with kHttpCancelled
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts a request; `done` runs exactly once, on the client's thread. Returns false,
  // without calling `done`, when `id` is already in flight.
  bool start(std::int64_t id, HttpRequest request, Callback done);
  // The request's `done` gets kHttpCancelled, unless it has finished already.
  void cancel(std::int64_t id);

 private:
  struct Transfer;
  struct Shared;
  void run(std::stop_token stop);

  std::shared_ptr<Shared> shared_;
  std::jthread thread_;
};

}  // namespace velmora

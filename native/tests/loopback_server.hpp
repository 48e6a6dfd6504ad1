#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velmora/core/unique_fd.hpp"

namespace velmora::testing {

// One HTTP/1.1 request as it arrived on the socket.
struct ReceivedRequest {
  std::string head;  // request line and headers, CRLF-separated, without the blank line
  std::string body;

  std::string request_line() const { return head.substr(0, head.find("\r\n")); }
  // Value of the first header with this name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      const std::size_t start = pos + 2;
      const std::size_t end = std::min(head.find("\r\n", start), head.size());
      const std::string line = head.substr(start, end - start);
      const std::size_t colon = line.find(':');
      if (colon == name.size() &&
          std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
      pos = end < head.size() ? end : std::string::npos;
    }
    return std::nullopt;
  }
};

// A tiny HTTP server on 127.0.0.1 and an ephemeral port, one thread per connection.
// The handler gets the parsed request and returns the raw bytes to answer with; a
// handler may instead hold the connection open until `stop` is raised or the peer leaves.
// With `keep_alive` a connection serves requests until the peer closes it, and requests
// are not recorded (for benchmarks, which send many).
class LoopbackServer {
 public:
  using Handler =
      std::function<std::string(const ReceivedRequest&, const std::atomic<bool>& stop, int fd)>;

  explicit LoopbackServer(Handler handler, bool keep_alive = false)
      : handler_(std::move(handler)), keep_alive_(keep_alive) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!listener_.valid() ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("loopback server setup failed");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this] { accept_loop(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mutex_);
    connections_.clear();  // joins
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return accepted_.load(); }
  // Blocks until `count` requests have arrived (bounded, so a fault fails instead of hanging).
  bool wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return requests_.size() >= count; });
  }

  // Answers with a complete HTTP/1.1 response and closes the connection.
  static std::string response(const std::string& status_line,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body, bool close = true) {
    std::string out = "HTTP/1.1 " + status_line + "\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += close ? "Connection: close\r\n\r\n" : "\r\n";
    return out + body;
  }

  // A free port on 127.0.0.1 with nothing listening on it.
  static int closed_port() {
    LoopbackServer probe(
        [](const ReceivedRequest&, const std::atomic<bool>&, int) { return std::string(); });
    return probe.port();
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Without this a reply longer than one segment waits for the client's delayed ACK.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++accepted_;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] { serve(UniqueFd(fd)); });
    }
  }

  // Reads one request; false when the peer left or the server is stopping first.
  bool read_request(int fd, ReceivedRequest& request) {
    std::string data;
    char buf[16384];
    std::size_t head_end = std::string::npos;
    std::size_t need = 0;
    while (!stop_) {
      if (head_end != std::string::npos && data.size() >= head_end + 4 + need) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos &&
          (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        request.head = data.substr(0, head_end);
        if (auto length = request.header("Content-Length")) need = std::stoul(*length);
      }
    }
    if (stop_) return false;
    request.body = data.substr(head_end + 4, need);
    return true;
  }

  void serve(UniqueFd fd) {
    do {
      ReceivedRequest request;
      if (!read_request(fd.get(), request)) return;
      if (!keep_alive_) {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      arrived_.notify_all();
      const std::string answer = handler_(request, stop_, fd.get());
      std::size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t n =
            ::send(fd.get(), answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    } while (keep_alive_);
  }

  Handler handler_;
  bool keep_alive_ = false;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::jthread> connections_;
  std::jthread acceptor_;
};

// Holds the connection open without answering until the client leaves or the server stops.
inline std::string stall(const ReceivedRequest&, const std::atomic<bool>& stop, int fd) {
  char buf[256];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0 && ::read(fd, buf, sizeof buf) <= 0) break;
  }
  return {};
}

// Answers 200 with a body that never ends (no length, closed only by the client).
inline std::string endless(const ReceivedRequest&, const std::atomic<bool>& stop, int fd) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Connection: close\r\n\r\n";
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return {};
  const std::string chunk(64 * 1024, ' ');
  while (!stop && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
  }
  return {};
}

}  // namespace velmora::testing

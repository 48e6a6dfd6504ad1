/*
 * Keeps one running copy per instance folder. acquire makes the private folder, takes a
 * non-blocking exclusive flock on instance.lock and, as primary, listens on instance.sock. A later
 * copy that finds the lock held is marked secondary and calls hand_over to send its arguments and
 * working directory as one JSON line. The primary reads that line with read_hand_over, which
 * applies a size cap and a deadline before parse_hand_over decodes it.
 */
#include "velmora/core/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "velmora/core/base64.hpp"

namespace velmora {
namespace {

Error sys_error(const std::string& what) {
  return make_error(what + ": " + std::strerror(errno));
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The path must leave room for the terminating NUL, which the memcpy below copies too.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Nothing when `dir` is a folder of our own that only we can enter, else why not.
std::optional<std::string> check_private_folder(const std::filesystem::path& dir) {
  // lstat rather than stat, so a symlink at dir is reported as one instead of being followed.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return "cannot read " + dir.string() + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return dir.string() + " is not a folder";
  if (st.st_uid != ::geteuid()) return dir.string() + " belongs to another user";
  if ((st.st_mode & 0777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 0777);
    return dir.string() + " has mode " + mode + ", not 0700";
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path SingleInstance::socket_path(const std::filesystem::path& dir) {
  return dir / "instance.sock";
}

SingleInstance::Outcome SingleInstance::acquire(const std::filesystem::path& dir) {
  Outcome out;
  std::error_code ec;
  // Errors here are ignored; a missing or wrong folder is caught by the check that follows.
  std::filesystem::create_directories(dir.parent_path(), ec);
  ::mkdir(dir.c_str(), 0700);  // an existing folder is checked below, never adopted blindly
  if (auto problem = check_private_folder(dir)) {
    out.primary = make_error("Refusing the instance folder: " + *problem);
    return out;
  }
  UniqueFd lock(::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) {
    out.primary = sys_error("Failed to open instance lock");
    return out;
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, marking this copy secondary; the lock
  // lasts as long as the descriptor kept in Primary stays open.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      out.is_secondary = true;
      out.primary = make_error("Another instance is running");
    } else {
      out.primary = sys_error("Failed to lock instance file");
    }
    return out;
  }

  sockaddr_un addr{};
  const auto sock_path = socket_path(dir);
  if (!fill_address(sock_path, addr)) {
    out.primary = make_error("Instance socket path too long");
    return out;
  }
  // We hold the lock, so any socket file left here belongs to a dead copy.
  ::unlink(sock_path.c_str());
  // Non-blocking listener with room for 8 pending connections.
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 8) != 0) {
    // Still the only copy; hand-overs are just not received.
    out.primary = Primary{std::move(lock), UniqueFd{}};
    return out;
  }
  out.primary = Primary{std::move(lock), std::move(listener)};
  return out;
}

Result<Unit> SingleInstance::hand_over(const std::filesystem::path& dir,
                                       const std::vector<std::string>& args,
                                       const std::string& cwd) {
  sockaddr_un addr{};
  if (!fill_address(socket_path(dir), addr)) return make_error("Instance socket path too long");
  Json encoded_args = Json::array();
  // Arguments and cwd are base64-encoded so bytes that are not valid UTF-8 still fit in a JSON
  // string.
  for (const auto& arg : args) encoded_args.push_back(base64::encode(arg));
  const std::string message =
      Json{{"args", std::move(encoded_args)}, {"cwd", base64::encode(cwd)}}.dump() + "\n";
  // Connecting is retried every 25 ms for up to 500 ms, which covers a primary that holds the lock
  // but has not bound its socket yet; each attempt uses a fresh socket.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return sys_error("Failed to create socket");
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::size_t sent = 0;
      while (sent < message.size()) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
        const ssize_t n =
            ::send(sock.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          return sys_error("Failed to hand over arguments");
        }
        sent += static_cast<std::size_t>(n);
      }
      // Success means every byte was sent; no reply from the primary is awaited.
      return Unit{};
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return sys_error("Failed to reach the running instance");
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

Result<SingleInstance::HandOver> SingleInstance::parse_hand_over(std::string_view line) {
  // With exceptions turned off, bad JSON yields a discarded value instead of throwing.
  const Json parsed = Json::parse(line, nullptr, false);
  auto text = [](const Json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    auto bytes = base64::decode(v.get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  };
  // args must be an array and cwd must be present; extra keys are ignored and an empty args array
  // is accepted.
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("args") ||
      !parsed["args"].is_array() || !parsed.contains("cwd"))
    return make_error("Malformed hand-over");
  HandOver out;
  for (const Json& arg : parsed["args"]) {
    auto decoded = text(arg);
    if (!decoded) return make_error("Malformed hand-over");
    out.args.push_back(std::move(*decoded));
  }
  auto cwd = text(parsed["cwd"]);
  if (!cwd) return make_error("Malformed hand-over");
  out.cwd = std::move(*cwd);
  return out;
}

Result<SingleInstance::HandOver> SingleInstance::read_hand_over(int connection_fd,
                                                                std::chrono::milliseconds limit) {
  // The cap is checked before each read, so up to 4095 bytes beyond 64 KiB can be gathered.
  constexpr std::size_t kLimit = 64 * 1024;
  // One deadline for the whole line: a peer that trickles a byte now and then must not hold
  // the reader for longer than that.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string data;
  char buf[4096];
  while (data.size() < kLimit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return make_error("Failed to read hand-over: timed out");
    pollfd ready{connection_fd, POLLIN, 0};
    const int n_ready = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n_ready < 0) {
      if (errno == EINTR) continue;
      return sys_error("Failed to read hand-over");
    }
    if (n_ready == 0) return make_error("Failed to read hand-over: timed out");
    // MSG_DONTWAIT turns a readiness report with nothing to read into EAGAIN and another round
    // instead of a blocking read.
    const ssize_t n = ::recv(connection_fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return sys_error("Failed to read hand-over");
    }
    // End of stream stops reading, and whatever arrived is parsed.
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.find('\n') != std::string::npos) break;
  }
  // Only the text before the first newline is parsed; with no newline, after end of stream or at
  // the cap, the whole buffer is.
  return parse_hand_over(std::string_view(data).substr(0, data.find('\n')));
}

}  // namespace velmora

#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/core/result.hpp"
#include "velmora/core/unique_fd.hpp"

namespace velmora {

// One running copy per user session: an flock on a lock file (the kernel drops it when
// the holder dies, so a crash never leaves a stale lock) plus a Unix socket over which a
// later copy hands over its arguments and working directory. Needs no D-Bus.
class SingleInstance {
 public:
  // The copy that holds the lock; `listener` accepts hand-overs.
  struct Primary {
    UniqueFd lock;
    UniqueFd listener;
  };

  // Primary when no other copy holds the lock in `dir`; otherwise an error saying so
  // (`is_secondary` set) or a failure to set up. `dir` must be a real folder owned by
  // this user with mode 0700 (it is created so): in a shared place such as /tmp another
  // user could otherwise pre-create it and hold the lock or the socket.
  struct Outcome {
    bool is_secondary = false;
    Result<Primary> primary = make_error("not acquired");
  };
  static Outcome acquire(const std::filesystem::path& dir);

  // What a later copy was started with. Arguments and folders are bytes, not always UTF-8.
  struct HandOver {
    std::vector<std::string> args;
    std::string cwd;
  };

  // Sends one line {"args": [base64...], "cwd": base64} to the primary copy, retrying
  // briefly while it is still binding its socket. Base64 keeps any bytes intact.
  static Result<Unit> hand_over(const std::filesystem::path& dir,
                                const std::vector<std::string>& args, const std::string& cwd);

  // Reads one hand-over from an accepted connection, bounded in size and in time as a whole
  // (blocking up to `limit`): call it off the main thread.
  static Result<HandOver> read_hand_over(
      int connection_fd, std::chrono::milliseconds limit = std::chrono::milliseconds(1000));
  static Result<HandOver> parse_hand_over(std::string_view line);

  static std::filesystem::path socket_path(const std::filesystem::path& dir);
};

}  // namespace velmora

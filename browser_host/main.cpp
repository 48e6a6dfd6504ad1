// Companion console program for browser integration; this platform has none of its work.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main() {
  static constexpr char kLine[] =
      "velmora-browser-host is not supported on non-unix operating systems.\n";
  ssize_t written;
  do {
    written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  } while (written < 0 && errno == EINTR);
  // A closed or absent standard error counts as written.
  if (written < 0 && errno != EBADF) {
    const std::string report =
        std::string("failed printing to stderr: ") + std::strerror(errno) + "\n";
    [[maybe_unused]] const auto ignored = ::write(STDERR_FILENO, report.data(), report.size());
    return 101;
  }
  return 0;
}

/*
 * Sets close-on-exec on each open descriptor from 3 upward, with one close_range call or else one
 * fcntl per entry of /proc/self/fd; false means some descriptor stayed unmarked.
 */
#include "velmora/core/exec_hygiene.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora {

bool close_descriptors_on_exec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  // Kernels before 5.11: each open descriptor by hand.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return false;
  const int own = ::dirfd(dir);
  bool all = true;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips . and .., the standard descriptors, and the directory's own descriptor.
    if (*end != '\0' || fd < 3 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0 || ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) < 0) all = false;
  }
  ::closedir(dir);
  return all;
}

}  // namespace velmora

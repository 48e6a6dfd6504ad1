/*
 * Writes files into a folder that must belong to the current user with mode exactly 0700.
 * open_private_folder creates the folder if needed and checks the opened descriptor.
 * write_private_file then creates a uniquely named hidden temp file through that descriptor,
 * writes it fully and renames it over the target, removing the temp file on any failure.
 */
#include "velmora/core/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "velmora/core/uuid.hpp"

namespace velmora {
namespace {

Error sys_error(const std::string& what) {
  return make_error(what + ": " + std::strerror(errno));
}

}  // namespace

Result<UniqueFd> open_private_folder(const std::filesystem::path& dir) {
  ::mkdir(dir.c_str(), 0700);  // an existing folder is checked below, never adopted blindly
  // Checked on the opened folder itself, so nothing can be swapped in between.
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // O_NOFOLLOW and O_DIRECTORY make a symlink or a non-folder fail at open rather than be
  // followed.
  if (!folder.valid()) return sys_error("Cannot open " + dir.string());
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return sys_error("Cannot read " + dir.string());
  if (st.st_uid != ::geteuid()) return make_error(dir.string() + " belongs to another user");
  if ((st.st_mode & 0777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 0777);
    return make_error(dir.string() + " has mode " + mode + ", not 0700");
  }
  return folder;
}

Result<std::filesystem::path> write_private_file(const std::filesystem::path& dir,
                                                 const std::string& name, std::string_view bytes) {
  auto opened = open_private_folder(dir);
  if (!opened) return opened.error();
  const UniqueFd folder = std::move(*opened);
  // The random suffix plus O_EXCL mean an existing file of that name is never reused or
  // overwritten before the rename.
  const std::string temp = "." + name + "." + make_uuid_v4();
  UniqueFd file(::openat(folder.get(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return sys_error("Cannot write in " + dir.string());
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 also stops the loop, leaving the file incomplete.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool complete = written == bytes.size();
  // errno is saved before closing, since the close may overwrite it.
  const int saved = errno;
  file.reset();
  // renameat within one folder replaces the target in a single step, so readers see either the old
  // file or the complete new one.
  if (!complete || ::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) {
    if (complete) errno = saved;
    // The error text is built before unlinkat so it reports the write or rename failure, not the
    // cleanup.
    auto error = sys_error("Cannot write " + (dir / name).string());
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return error;
  }
  return dir / name;
}

}  // namespace velmora

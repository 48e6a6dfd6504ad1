// A copy of the program started by exec keeps nothing of the old one but stdin/out/err.
#include "velmora/core/exec_hygiene.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace velmora {
namespace {

TEST(ExecHygiene, OnlyTheStandardDescriptorsReachTheNewProgram) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    // Descriptors as libraries leave them: inheritable.
    int leaked[2];
    if (::pipe(leaked) != 0) ::_exit(90);
    if (::dup(0) < 0) ::_exit(91);
    if (!close_descriptors_on_exec()) ::_exit(92);
    ::execl("/bin/sh", "sh", "-c", "ls /proc/$$/fd | sort -n | tr '\\n' ' '", nullptr);
    ::_exit(93);
  }
  ::close(out[1]);
  std::string listed;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) listed.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The shell's own listing adds at most the directory it reads (numbered 3).
  EXPECT_TRUE(listed == "0 1 2 " || listed == "0 1 2 3 ") << listed;
}

}  // namespace
}  // namespace velmora

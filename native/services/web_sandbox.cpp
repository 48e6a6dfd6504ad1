#include "web_sandbox.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/unique_fd.hpp"

extern char** environ;  // NOLINT: POSIX

namespace velmora {

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

WebSandboxPlan plan_web_sandbox(const WebSandboxEnvironment& env,
                                const std::function<Result<Unit>()>& probe) {
  // WebKit's own reading: set to anything but "0" (the empty text included) means off.
  if (env.opt_out && std::string_view(env.opt_out) != "0") {
    return {WebSandboxMode::TurnedOff, std::string("[Setup] Web content sandbox OFF: ") +
                                           kWebSandboxOptOut +
                                           " is set; the page runs with this user's full access"};
  }
  if (env.inside_flatpak)
    return {WebSandboxMode::On, "[Setup] Web content sandbox on (Flatpak sandbox)"};
  const auto tried = probe();
  if (tried) return {WebSandboxMode::On, "[Setup] Web content sandbox on (bubblewrap)"};
  return {WebSandboxMode::Unavailable,
          "[Setup] Web content sandbox cannot start: " + tried.error().message +
              ". Velmora does not run its page unconfined unless told to: start it with " +
              kWebSandboxOptOut + "=1 to accept that risk"};
}

std::vector<std::filesystem::path> web_sandbox_binds(const char* wayland_display) {
  if (!wayland_display || wayland_display[0] != '/') return {};
  return {std::filesystem::path(wayland_display).lexically_normal()};
}

Result<Unit> probe_bubblewrap(const std::filesystem::path& bubblewrap,
                              const std::filesystem::path& dbus_proxy) {
  for (const auto& program : {bubblewrap, dbus_proxy}) {
    if (::access(program.c_str(), X_OK) != 0)
      return make_error(program.string() + " is missing (" + std::strerror(errno) + ")");
  }
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0)
    return make_error(std::string("no pipe for bubblewrap: ") + std::strerror(errno));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The namespaces WebKit asks for around each web process, with nothing to run inside.
  std::vector<std::string> args = {bubblewrap.string(), "--ro-bind",         "/",   "/",
                                   "--unshare-all",     "--die-with-parent", "true"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, bubblewrap.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (spawned != 0)
    return make_error(bubblewrap.string() + " did not start (" + std::strerror(spawned) + ")");

  std::string complaint;
  std::array<char, 512> chunk{};
  for (;;) {
    const ssize_t got = ::read(read_end.get(), chunk.data(), chunk.size());
    if (got > 0 && complaint.size() < 4096) complaint.append(chunk.data(), std::size_t(got));
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Unit{};
  complaint = trimmed(std::move(complaint));
  if (complaint.rfind("bwrap: ", 0) == 0) complaint.erase(0, 7);
  if (complaint.empty())
    complaint = WIFEXITED(status) ? "bubblewrap exited with " + std::to_string(WEXITSTATUS(status))
                                  : "bubblewrap ended by a signal";
  return make_error(complaint);
}

}  // namespace velmora

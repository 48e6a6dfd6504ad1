// The session probe and the Wayland backends inside a real headless compositor, started by
// scripts/wayland-session.sh (VELMORA_TEST_COMPOSITOR names it: sway, mutter, gnome or
// kwin).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "velmora/services/activity_commands.hpp"
#include "velmora/services/idle_time.hpp"
#include "velmora/services/pushed_foreground_window.hpp"
#include "velmora/services/session_kind.hpp"
#include "velmora/services/wayland_activity.hpp"

extern char** environ;

namespace velmora {
namespace {

using namespace std::chrono_literals;

std::string compositor() {
  const char* kind = std::getenv("VELMORA_TEST_COMPOSITOR");
  return kind ? kind : "";
}

// GNOME: bare mutter, or the whole shell with the Velmora Shell extension.
bool gnome() {
  return compositor() == "mutter" || compositor() == "gnome";
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A program run in the session for as long as the object lives.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

int run(const std::string& command) {
  return std::system(command.c_str());  // NOLINT: fixed test commands only
}

TEST(WaylandSession, ProbeNamesTheCompositorFamily) {
  if (compositor().empty()) GTEST_SKIP() << "not inside a Wayland test session";
  const SessionKind kind = probe_session();
  EXPECT_EQ(kind.display, DisplayServer::Wayland);
  const auto expected = compositor() == "sway" ? CompositorFamily::Wlroots
                        : gnome()              ? CompositorFamily::Gnome
                                               : CompositorFamily::Kde;
  EXPECT_EQ(kind.family, expected) << kind.describe();
  // Natively where layer-shell can place the overlay (sway, KWin); on GNOME through XWayland
  // once it answers.
  const std::optional<std::string> expected_backend =
      !gnome()         ? std::optional<std::string>("wayland")
      : kind.x_display ? std::optional<std::string>("x11")
                       : std::nullopt;
  EXPECT_EQ(gdk_backend_for(kind), expected_backend);
}

// Where GTK draws, decided from what the session offers alone.
TEST(WaylandSession, WindowsDrawNativelyOnlyWhereLayerShellPlacesTheOverlay) {
  struct Case {
    DisplayServer display;
    bool layer_shell;
    bool x_display;
    std::optional<std::string> backend;
  };
  const Case cases[] = {
      {DisplayServer::Wayland, true, true, "wayland"},   // sway, KWin (with XWayland)
      {DisplayServer::Wayland, true, false, "wayland"},  // sway without XWayland
      {DisplayServer::Wayland, false, true, "x11"},      // GNOME
      {DisplayServer::Wayland, false, false, std::nullopt},
      {DisplayServer::X11, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SessionKind kind;
    kind.display = c.display;
    kind.x_display = c.x_display;
    if (c.layer_shell) kind.wayland_globals.insert("zwlr_layer_shell_v1");
    EXPECT_EQ(gdk_backend_for(kind), c.backend)
        << "layer-shell " << c.layer_shell << ", X display " << c.x_display;
  }
}

// The idle notice comes a fixed time after the last input; the idle time counts from that
// input, as the X server's does.
TEST(WaylandSession, IdleTimeGrowsFromTheLastInputAndInputResetsIt) {
  if (compositor().empty()) GTEST_SKIP() << "not inside a Wayland test session";
  InputCounters counters;
  const SessionKind kind = probe_session();
  auto services = desktop_activity_services(counters, kind);
  const std::string expected = compositor() == "sway" ? "org_kde_kwin_idle"
                               : gnome()              ? "org.gnome.Mutter.IdleMonitor"
                                                      : "ext-idle-notify-v1";
  EXPECT_EQ(services.idle_state.mechanism, expected);
  EXPECT_EQ(services.idle_state.state, "available");

  const auto typed_at = std::chrono::steady_clock::now();
  if (compositor() == "sway") {
    ASSERT_EQ(run("wtype -k Shift_L"), 0);
  }
  // Past the notification timeout (1 s) the idle time appears and grows with the clock.
  ASSERT_TRUE(eventually([&] { return services.idle->idle_ms() >= 1500; }, 15s));
  const auto first = services.idle->idle_ms();
  std::this_thread::sleep_for(1200ms);
  const auto later = services.idle->idle_ms();
  EXPECT_GE(later, first + 900);
  if (compositor() == "sway") {
    const auto since_typing = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - typed_at)
                                  .count();
    EXPECT_NEAR(static_cast<double>(services.idle->idle_ms()), static_cast<double>(since_typing),
                700.0);
    // A virtual key press ends the idle time at once.
    ASSERT_EQ(run("wtype -k Shift_L"), 0);
    EXPECT_TRUE(eventually([&] { return services.idle->idle_ms() < 1000; }, 3s));
  }
}

// The program with the focus, told as it changes: foot as a second window.
TEST(WaylandSession, ForegroundWindowNamesTheFocusedWaylandProgram) {
  if (compositor().empty()) GTEST_SKIP() << "not inside a Wayland test session";
  if (compositor() == "mutter")
    GTEST_SKIP() << "GNOME tells the focused window only through the Velmora Shell extension, "
                    "which needs GNOME Shell (the gnome session runs this)";
  InputCounters counters;
  const SessionKind kind = probe_session();
  auto services = desktop_activity_services(counters, kind);
  EXPECT_EQ(services.window_state.state, "available") << services.window_state.detail;
  // foot crashes on KWin's virtual output (no physical size): a GTK dialog there instead, and
  // on GNOME, where the dialog is a native Wayland window all the same.
  const bool gtk_dialog = compositor() == "kwin" || compositor() == "gnome";
  if (gtk_dialog) ::setenv("GDK_BACKEND", "wayland", 1);
  Child window(gtk_dialog ? std::vector<std::string>{"zenity", "--info", "--title",
                                                     "Velmora test terminal", "--text", "Hello"}
                          : std::vector<std::string>{"foot", "--title", "Velmora test terminal",
                                                     "--app-id", "foot", "sleep", "60"});
  ASSERT_TRUE(window.running());
  const int descriptor = services.foreground->change_descriptor();
  EXPECT_GE(descriptor, 0);
  ASSERT_TRUE(eventually(
      [&] {
        auto info = services.foreground->current();
        return info && info->title == "Velmora test terminal";
      },
      15s));
  auto info = services.foreground->current();
  EXPECT_EQ(info->process_name, gtk_dialog ? "zenity" : "foot");
}

}  // namespace
}  // namespace velmora

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "commands/shell_facilities.hpp"
#include "glib_main_thread.hpp"
#include "window_registry.hpp"

namespace velmora {
namespace {

struct ShellWindows : ::testing::Test {
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
    // A GTK critical here means a freed or wrong widget was touched: fail loudly.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FATAL_MASK));
  }

  ShellWindows() {
    register_shell_facilities(registry, windows);
    windows.on_main_window_closed([this] { ++last_closed; });
  }

  void open_window(const std::string& label) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    windows.add(label, GTK_WINDOW(window), view);
  }

  std::pair<bool, std::string> call(const std::string& name, const Json& args) {
    std::optional<std::pair<bool, std::string>> answer;
    registry.dispatch(name, args, pool, main, [&](SerializedResult r) {
      answer = r.ok() ? std::pair{true, r.value()} : std::pair{false, r.error().message};
    });
    EXPECT_TRUE(answer.has_value()) << name << " is a sync facility";
    return answer.value_or(std::pair{false, "<no answer>"});
  }

  void drain_main_loop() {
    for (int i = 0; i < 200; ++i) g_main_context_iteration(nullptr, FALSE);
  }

  GlibMainThread main;
  WorkerPool pool{1};
  CommandRegistry registry;
  WindowRegistry windows;
  int last_closed = 0;
};

TEST_F(ShellWindows, TwoQuickDestroysCloseTheWindowOnce) {
  open_window("main");
  // Both calls arrive before the deferred destroy of the first one has run.
  EXPECT_TRUE(call("shell:destroy_window", Json{{"label", "main"}}).first);
  EXPECT_TRUE(call("shell:destroy_window", Json{{"label", "main"}}).first);
  drain_main_loop();
  EXPECT_FALSE(windows.exists("main"));
  EXPECT_EQ(last_closed, 1);
  EXPECT_EQ(call("shell:destroy_window", Json{{"label", "main"}}),
            (std::pair<bool, std::string>{false, "Window not found: main"}));
}

TEST_F(ShellWindows, ADestroyQueuedForAWindowClosedMeanwhileIsHarmless) {
  open_window("overlay");
  open_window("main");
  EXPECT_TRUE(call("shell:destroy_window", Json{{"label", "overlay"}}).first);
  gtk_widget_destroy(GTK_WIDGET(windows.window("overlay")));  // closed some other way first
  drain_main_loop();
  EXPECT_FALSE(windows.exists("overlay"));
  EXPECT_TRUE(windows.exists("main"));
  EXPECT_EQ(last_closed, 0);
  gtk_widget_destroy(GTK_WIDGET(windows.window("main")));
  EXPECT_EQ(last_closed, 1);
}

// Once a preview has been shown the overlay window stays, hidden: closing the main window
// must still end the program, or it lives on with no window and a tray that shows nothing.
TEST_F(ShellWindows, TheMainWindowGoneEndsTheProgramThoughTheOverlayStays) {
  open_window("screenshot-overlay");
  open_window("main");
  gtk_widget_destroy(GTK_WIDGET(windows.window("main")));
  EXPECT_EQ(last_closed, 1);
  EXPECT_TRUE(windows.exists("screenshot-overlay"));
  gtk_widget_destroy(GTK_WIDGET(windows.window("screenshot-overlay")));
  EXPECT_EQ(last_closed, 1);
}

}  // namespace
}  // namespace velmora

/*
 * Drives TrayMenuHandler through FakeTray and checks the menu it builds and what each item and a
 * left click do, against a FakeMainWindow that logs every window action in order. Each Rig wires
 * one window, one exit counter and one handler into a tray built from tray_spec and tray_handlers,
 * so choose and click reach the handler the way a real tray's events would. Every case builds a
 * fresh Rig, so logs and visibility never carry over from one case to the next.
 */
#include "tray_menu.hpp"

#include <gtest/gtest.h>

#include "fake_tray.hpp"

namespace velmora {
namespace {

// Records what the tray did to the window, in order.
class FakeMainWindow final : public MainWindowControl {
 public:
  // Setting this to false makes the handler behave as if no main window is open.
  bool present = true;
  // nullopt means visibility cannot be told; hide and show_and_focus update it, so a second toggle
  // sees the result of the first.
  std::optional<bool> shown = true;
  std::vector<std::string> log;

  bool exists() const override { return present; }
  std::optional<bool> visible() const override { return shown; }
  void hide() override {
    log.push_back("hide");
    shown = false;
  }
  void show_and_focus() override {
    log.push_back("show+focus");
    shown = true;
  }
  void emit(const std::string& event) override { log.push_back("emit " + event); }
};

struct Rig {
  FakeMainWindow window;
  int exits = 0;
  // Member order matters: window and exits are declared first, so the handler and then the tray
  // holding handlers bound to it are built from members that are already initialised.
  TrayMenuHandler handler{window, [this] { ++exits; }};
  FakeTray tray{tray_spec("/run/icons/velmora.png"), tray_handlers(handler)};
};

TEST(TrayMenu, ItemsTextsAndOrder) {
  Rig rig;
  const TraySpec& spec = rig.tray.spec();
  EXPECT_EQ(spec.tooltip, "Velmora");
  EXPECT_EQ(spec.icon_file, "/run/icons/velmora.png");
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& e : spec.menu) items.emplace_back(e.id, e.text);
  // An empty id and text pair is a separator; the three separators split the menu into four
  // groups.
  const std::vector<std::pair<std::string, std::string>> expected = {{"show_hide", "Show/Hide"},
                                                                     {"", ""},
                                                                     {"start_timer", "Start Timer"},
                                                                     {"stop_timer", "Stop Timer"},
                                                                     {"", ""},
                                                                     {"preferences", "Preferences"},
                                                                     {"", ""},
                                                                     {"quit", "Quit"}};
  EXPECT_EQ(items, expected);
}

TEST(TrayMenu, EachItemWithTheMainWindowPresent) {
  struct Case {
    std::string id;
    bool visible_before;
    std::vector<std::string> log;
    int exits;
  };
  const Case cases[] = {
      {"show_hide", true, {"hide"}, 0},
      {"show_hide", false, {"show+focus"}, 0},
      {"start_timer", true, {"emit tray-start-timer"}, 0},
      {"stop_timer", false, {"emit tray-stop-timer"}, 0},
      // The view changes first, then the window comes forward.
      {"preferences", false, {"emit tray-open-preferences", "show+focus"}, 0},
      {"preferences", true, {"emit tray-open-preferences", "show+focus"}, 0},
      {"quit", true, {}, 1},
      {"no_such_item", true, {}, 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    // Set before choosing, so each show_hide case starts from the visibility under test.
    rig.window.shown = c.visible_before;
    rig.tray.choose(c.id);
    EXPECT_EQ(rig.window.log, c.log) << c.id;
    EXPECT_EQ(rig.exits, c.exits) << c.id;
  }
}

TEST(TrayMenu, ShowHideTwiceAndLeftClickToggleTheSameWay) {
  Rig rig;
  rig.tray.choose("show_hide");
  rig.tray.choose("show_hide");
  rig.tray.click();
  rig.tray.click();
  EXPECT_EQ(rig.window.log, (std::vector<std::string>{"hide", "show+focus", "hide", "show+focus"}));

  // When visibility cannot be told, the window is shown.
  Rig unknown;
  // With visibility unknown, a click shows the window rather than hiding it.
  unknown.window.shown = std::nullopt;
  unknown.tray.click();
  EXPECT_EQ(unknown.window.log, std::vector<std::string>{"show+focus"});
}

TEST(TrayMenu, WithoutTheMainWindowOnlyQuitActs) {
  for (const std::string id : {"show_hide", "start_timer", "stop_timer", "preferences", "quit"}) {
    Rig rig;
    rig.window.present = false;
    rig.tray.choose(id);
    // A left click is tried as well, so it must also do nothing when there is no window.
    rig.tray.click();
    EXPECT_TRUE(rig.window.log.empty()) << id;
    EXPECT_EQ(rig.exits, id == "quit" ? 1 : 0) << id;
  }
}

}  // namespace
}  // namespace velmora

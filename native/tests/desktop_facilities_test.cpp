#include "commands/desktop_facilities.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora/core/burst_limit.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::read_text;
using testing::TempDir;
using testing::TestLoop;
using testing::write_text;

TEST(DesktopExec, QuotesTheProgramAndEscapesWhatTheFormatReserves) {
  struct Case {
    std::string program;
    std::string exec;
  };
  const Case cases[] = {
      {"/usr/bin/velmora-desktop", R"("/usr/bin/velmora-desktop" --minimized)"},
      {"/home/a b/Velmora/velmora", R"("/home/a b/Velmora/velmora" --minimized)"},
      // $ and " are escaped for the Exec syntax; that backslash is escaped again for the file.
      {"/opt/$x\"y/app", R"("/opt/\\$x\\"y/app" --minimized)"},
      {"/opt/back\\slash/app", R"("/opt/back\\\\slash/app" --minimized)"},
      {"/opt/100%/app", R"("/opt/100%%/app" --minimized)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop_exec_value(c.program, {"--minimized"}), c.exec) << c.program;
}

class FakeNotifier final : public Notifier {
 public:
  std::vector<std::pair<std::string, std::string>> sent;
  std::optional<std::string> failure;
  void send(const std::string& title, const std::string& body, Done done) override {
    sent.emplace_back(title, body);
    done(failure ? Result<Unit>(make_error(*failure)) : Result<Unit>(Unit{}));
  }
};

class FakeDialogs final : public Dialogs {
 public:
  std::vector<std::string> shown;
  bool answer = true;
  void message(const std::string& title, const std::string& text, MessageKind kind,
               std::function<void()> done) override {
    shown.push_back(title + "|" + text + "|" + std::to_string(static_cast<int>(kind)));
    done();
  }
  void confirm(const std::string& title, const std::string& text,
               std::function<void(bool)> done) override {
    shown.push_back(title + "|" + text);
    done(answer);
  }
};

struct Rig {
  TempDir config;
  FakeNotifier notifier;
  FakeDialogs dialogs;
  XdgAutostart autostart{config.path(), "com.nordvane.velmora", "Velmora",
                         "/opt/Velmora App/velmora"};
  std::vector<int> exits;
  int restarts = 0;
  CommandRegistry registry;
  WorkerPool pool{1};
  TestLoop loop;
  Rig() {
    register_desktop_facilities(
        registry, loop.main(), notifier, autostart, dialogs,
        {[this](int code) { exits.push_back(code); }, [this] { ++restarts; }});
  }
  testing::Answer operator()(const std::string& name, const Json& args = Json::object()) {
    return call(registry, pool, loop, name, args);
  }
};

TEST(DesktopFacilities, AutostartEntryIsWrittenReadAndRemoved) {
  Rig rig;
  const fs::path entry = rig.config / "autostart/com.nordvane.velmora.desktop";
  EXPECT_EQ(rig("autostart:is_enabled").text, "false");
  EXPECT_EQ(rig("autostart:enable").text, "null");
  EXPECT_EQ(rig("autostart:is_enabled").text, "true");
  const std::string text = read_text(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Velmora\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/Velmora App/velmora\" --minimized\n"), std::string::npos)
      << text;
  // Enabling twice keeps one entry.
  EXPECT_EQ(rig("autostart:enable").text, "null");
  EXPECT_EQ(rig("autostart:disable").text, "null");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(rig("autostart:is_enabled").text, "false");
  EXPECT_EQ(rig("autostart:disable").text, "null");  // already off: still fine

  // The desktop's own way of switching an entry off counts as off.
  write_text(entry, "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n");
  EXPECT_EQ(rig("autostart:is_enabled").text, "false");
  write_text(entry, "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n");
  EXPECT_EQ(rig("autostart:is_enabled").text, "false");
}

TEST(DesktopFacilities, AutostartFailureNamesTheError) {
  Rig rig;
  write_text(rig.config / "autostart", "a file where the folder belongs");
  const auto answer = rig("autostart:enable");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.text.starts_with("Failed to enable autostart: ")) << answer.text;
}

TEST(DesktopFacilities, NotificationsAndDialogs) {
  Rig rig;
  EXPECT_EQ(rig("notification:send", {{"title", "Idle"}, {"body", "You were away"}}).text, "null");
  EXPECT_EQ(rig.notifier.sent.front(),
            (std::pair<std::string, std::string>{"Idle", "You were away"}));
  rig.notifier.failure = "Failed to show notification: no service";
  const auto failed = rig("notification:send", {{"title", "t"}, {"body", ""}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "Failed to show notification: no service");
  EXPECT_EQ(rig("notification:send", {{"title", "t"}}).text,
            "Invalid arguments for command notification:send: missing required key \"body\"");

  EXPECT_EQ(rig("dialog:message", {{"title", "T"}, {"message", "M"}}).text, "null");
  EXPECT_EQ(rig("dialog:message", {{"title", "T"}, {"message", "M"}, {"kind", "error"}}).text,
            "null");
  EXPECT_EQ(rig.dialogs.shown, (std::vector<std::string>{"T|M|0", "T|M|2"}));
  const auto bad_kind = rig("dialog:message", {{"title", "T"}, {"message", "M"}, {"kind", "loud"}});
  EXPECT_FALSE(bad_kind.ok);
  EXPECT_EQ(bad_kind.text,
            "Invalid arguments for command dialog:message: key \"kind\" must be one of \"info\", "
            "\"warning\", \"error\"");
  EXPECT_EQ(rig.dialogs.shown.size(), 2u);

  EXPECT_EQ(rig("dialog:confirm", {{"title", "T"}, {"message", "Sure?"}}).text, "true");
  rig.dialogs.answer = false;
  EXPECT_EQ(rig("dialog:confirm", {{"title", "T"}, {"message", "Sure?"}}).text, "false");
}

TEST(DesktopFacilities, ProcessExitAndRestartActAfterAnswering) {
  Rig rig;
  EXPECT_EQ(rig("process:exit", {{"code", 3}}).text, "null");
  EXPECT_TRUE(rig.exits.empty());  // not while the answer is on its way
  rig.loop.run_until([&] { return !rig.exits.empty(); });
  EXPECT_EQ(rig.exits, std::vector<int>{3});

  EXPECT_EQ(rig("process:exit").text, "null");
  rig.loop.run_until([&] { return rig.exits.size() == 2; });
  EXPECT_EQ(rig.exits.back(), 0);
  EXPECT_FALSE(rig("process:exit", {{"code", "1"}}).ok);
  EXPECT_FALSE(rig("process:exit", {{"code", 1LL << 40}}).ok);

  EXPECT_EQ(rig("process:restart").text, "null");
  rig.loop.run_until([&] { return rig.restarts == 1; });
  EXPECT_EQ(rig.restarts, 1);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// A page whose process dies at every load, or that asks for a restart at every load, is
// stopped after a few rounds a minute; the count crosses the restart's exec as text.
TEST(BurstLimit, StopsALoopAndCarriesItsCountAcrossARestart) {
  using namespace std::chrono_literals;
  const BurstLimit::Clock::time_point t0(std::chrono::seconds(1'800'000'000));
  BurstLimit reloads(3, 60s);
  EXPECT_TRUE(reloads.allow(t0));
  EXPECT_TRUE(reloads.allow(t0 + 10s));
  EXPECT_TRUE(reloads.allow(t0 + 20s));
  EXPECT_FALSE(reloads.allow(t0 + 30s)) << "a fourth within the minute";
  EXPECT_TRUE(reloads.allow(t0 + 61s)) << "the first has left the window";

  BurstLimit restarted(3, 60s);
  restarted.decode(reloads.encode());
  EXPECT_EQ(restarted.encode(), "1800000010,1800000020,1800000061");
  EXPECT_FALSE(restarted.allow(t0 + 62s));
  BurstLimit garbled(3, 60s);
  garbled.decode("x,,1800000050,12ab");
  EXPECT_EQ(garbled.encode(), "1800000050");
}

}  // namespace
}  // namespace velmora

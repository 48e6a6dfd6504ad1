// The web process sandbox: on unless explicitly turned off, never silently off, and an
// honest reason when bubblewrap cannot start here.
#include "web_sandbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace velmora {
namespace {

using testing::TempDir;

std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  const auto file = dir / name;
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  ::chmod(file.c_str(), 0755);
  return file;
}

TEST(WebSandbox, PlanFollowsTheOptOutThenTheProbe) {
  int probes = 0;
  const auto works = [&]() -> Result<Unit> {
    ++probes;
    return Unit{};
  };
  const auto fails = [&]() -> Result<Unit> {
    ++probes;
    return make_error("Creating new namespace failed: Operation not permitted");
  };

  auto plan = plan_web_sandbox({}, works);
  EXPECT_EQ(plan.mode, WebSandboxMode::On);
  EXPECT_EQ(plan.message, "[Setup] Web content sandbox on (bubblewrap)");

  // Read as WebKit reads it: anything but "0" turns it off, the empty text included.
  for (const char* value : {"1", "yes", ""}) {
    plan = plan_web_sandbox({value, false}, fails);
    EXPECT_EQ(plan.mode, WebSandboxMode::TurnedOff) << value;
    EXPECT_NE(plan.message.find("sandbox OFF: WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set"),
              std::string::npos);
  }
  EXPECT_EQ(plan_web_sandbox({"0", false}, works).mode, WebSandboxMode::On);

  plan = plan_web_sandbox({nullptr, true}, fails);
  EXPECT_EQ(plan.mode, WebSandboxMode::On);
  EXPECT_EQ(probes, 2);  // neither the opt-out nor Flatpak needs bubblewrap tried

  plan = plan_web_sandbox({}, fails);
  EXPECT_EQ(plan.mode, WebSandboxMode::Unavailable);
  EXPECT_EQ(plan.message,
            "[Setup] Web content sandbox cannot start: Creating new namespace failed: Operation "
            "not permitted. Velmora does not run its page unconfined unless told to: start it "
            "with WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 to accept that risk");
}

TEST(WebSandbox, AFullPathCompositorSocketIsBoundForThePage) {
  using Paths = std::vector<std::filesystem::path>;
  EXPECT_EQ(web_sandbox_binds(nullptr), Paths{});
  EXPECT_EQ(web_sandbox_binds(""), Paths{});
  EXPECT_EQ(web_sandbox_binds("wayland-1"), Paths{});  // under XDG_RUNTIME_DIR: WebKit's own bind
  EXPECT_EQ(web_sandbox_binds("/tmp/session/./wayland-1"), Paths{"/tmp/session/wayland-1"});
}

TEST(WebSandbox, ProbeReportsWhatBubblewrapSays) {
  TempDir dir;
  const auto proxy = script(dir, "proxy", "exit 0");
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: the probe succeeds
  };
  const Case cases[] = {
      {"works", "exit 0", ""},
      {"refused",
       "echo 'bwrap: Creating new namespace failed: Operation not permitted' >&2; exit 1",
       "Creating new namespace failed: Operation not permitted"},
      {"silent", "exit 3", "bubblewrap exited with 3"},
      {"killed", "kill -9 $$", "bubblewrap ended by a signal"},
  };
  for (const auto& c : cases) {
    const auto tried = probe_bubblewrap(script(dir, c.name, c.body), proxy);
    EXPECT_EQ(tried.ok(), c.error.empty()) << c.name;
    if (!tried) {
      EXPECT_EQ(tried.error().message, c.error) << c.name;
    }
  }
  // WebKit aborts the whole process when either helper is missing: find that out first.
  const auto missing = probe_bubblewrap(script(dir, "bwrap", "exit 0"), dir / "no-proxy");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("no-proxy is missing"), std::string::npos);
}

TEST(WebSandbox, ProbeGivesBubblewrapTheNamespacesOfAWebProcess) {
  TempDir dir;
  const auto args = dir / "args";
  const auto bwrap = script(dir, "bwrap", "echo \"$@\" > " + args.string());
  ASSERT_TRUE(probe_bubblewrap(bwrap, script(dir, "proxy", "exit 0")));
  EXPECT_EQ(testing::read_text(args), "--ro-bind / / --unshare-all --die-with-parent true\n");
}

}  // namespace
}  // namespace velmora

/*
 * Checks that run_shutdown_cleanup stores a last_stop_info marker (reason "shutdown" and an RFC
 * 3339 time from the given clock) in the timer state file through a KvStoreRegistry. It must keep
 * every other key, including unsaved changes held by a store instance the registry already handed
 * out. withdraw_shutdown_marker takes the marker back only while it is still the one this process
 * wrote. Failures are logged, not raised, and a debug command runs the same cleanup.
 */
#include "shutdown_cleanup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The file the cleanup writes its marker into; the tests read it straight from disk.
constexpr auto kFile = "tracker-timer-state.json";

// Turns Unix milliseconds into a time point; 1741079702123 ms formats as
// "2025-03-04T09:15:02.123+00:00", as the expected strings show.
SysNanos at(long long unix_ms) {
  return SysNanos(std::chrono::milliseconds(unix_ms));
}

// Parses the saved file itself, so a check sees what reached disk rather than what a store holds
// in memory.
Json on_disk(const TempDir& dir) {
  return Json::parse(read_text(dir / kFile));
}

// Arbitrary timer content; each test checks that it comes through the cleanup unchanged.
const Json kRunningTimer = {{"serverId", 42},      {"clientUid", nullptr},
                            {"source", "server"},  {"projectId", 7},
                            {"notes", "Planning"}, {"startedAt", "2026-03-04T09:00:00.000Z"}};

TEST(ShutdownCleanup, KeepsEveryOtherKeyIncludingChangesNotYetSaved) {
  TempDir dir;
  write_text(dir / kFile, Json{{"running_timer", kRunningTimer}, {"other", {1, 2}}}.dump());
  KvStoreRegistry stores(dir.path(), std::chrono::hours(1));  // no auto-save in this test
  // The UI layer's instance, with a change it has not saved yet.
  auto ui_store = stores.open(kFile).value();
  // This unsaved key shows up on disk afterwards only if the cleanup saves through this same
  // instance.
  ui_store->set("mouse_hint", 3);

  ::testing::internal::CaptureStdout();
  run_shutdown_cleanup(stores, [] { return at(1741079702123); });
  const std::string out = ::testing::internal::GetCapturedStdout();

  const Json saved = on_disk(dir);
  EXPECT_EQ(saved["running_timer"], kRunningTimer);
  EXPECT_EQ(saved["other"], Json({1, 2}));
  EXPECT_EQ(saved["mouse_hint"], 3);
  EXPECT_EQ(saved["last_stop_info"],
            (Json{{"reason", "shutdown"}, {"timestamp", "2025-03-04T09:15:02.123+00:00"}}));
  // The UI layer reads the marker from the very instance it already holds.
  EXPECT_EQ(ui_store->get("last_stop_info"), saved["last_stop_info"]);
  // Exact output, the check mark included, so the log wording is fixed by this test.
  EXPECT_EQ(out,
            "[Shutdown] Synchronous cleanup started\n"
            "[Shutdown] \u2713 Successfully saved last_stop_info=shutdown to store\n");
}

// A shutdown announced and then cancelled must not leave its marker: a later crash would
// end the running timer at that stale time. Only the marker this process wrote goes.
TEST(ShutdownCleanup, ACancelledShutdownTakesBackItsOwnMarkerOnly) {
  TempDir dir;
  write_text(dir / kFile, Json{{"running_timer", kRunningTimer}}.dump());
  KvStoreRegistry stores(dir.path(), std::chrono::hours(1));
  ::testing::internal::CaptureStdout();
  run_shutdown_cleanup(stores, [] { return at(1741079702123); });
  withdraw_shutdown_marker(stores);
  // After the withdrawal the file equals what was written at the start, so the marker key is
  // removed and saved, not just cleared.
  EXPECT_EQ(on_disk(dir), (Json{{"running_timer", kRunningTimer}}));

  run_shutdown_cleanup(stores, [] { return at(1741079703000); });
  const Json other{{"reason", "shutdown"}, {"timestamp", "2025-03-04T09:20:00+00:00"}};
  // Another writer replaces the marker after the cleanup; since it is no longer the value this
  // process wrote, withdrawing must leave it.
  ASSERT_TRUE(stores.open(kFile).value()->set_and_save("last_stop_info", other));
  withdraw_shutdown_marker(stores);
  withdraw_shutdown_marker(stores);  // nothing written since: nothing to take back
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(on_disk(dir)["last_stop_info"], other);
}

TEST(ShutdownCleanup, ASecondRunReplacesTheEarlierMarker) {
  TempDir dir;
  write_text(
      dir / kFile,
      Json{{"running_timer", kRunningTimer},
           {"last_stop_info", {{"reason", "shutdown"}, {"timestamp", "2020-01-01T00:00:00+00:00"}}}}
          .dump());
  KvStoreRegistry stores(dir.path());
  run_shutdown_cleanup(stores, [] { return at(1741079702000); });
  // 3500 ms plus 250 ns gives a fraction whose last digits are nonzero, so all nine are written:
  // ".500000250".
  run_shutdown_cleanup(stores, [] { return at(1741079703500) + std::chrono::nanoseconds(250); });
  const Json saved = on_disk(dir);
  EXPECT_EQ(saved["last_stop_info"],
            (Json{{"reason", "shutdown"}, {"timestamp", "2025-03-04T09:15:03.500000250+00:00"}}));
  EXPECT_EQ(saved["running_timer"], kRunningTimer);
  // Two keys means the earlier marker was replaced in place and nothing else was added.
  EXPECT_EQ(saved.size(), 2u);
}

TEST(ShutdownCleanup, WritesAFileOfItsOwnWhenThereWasNone) {
  TempDir dir;
  const fs::path folder = dir / "not-yet-created";
  // The folder does not exist yet; the cleanup must create it to save.
  KvStoreRegistry stores(folder);
  run_shutdown_cleanup(stores, [] { return at(1741079702000); });
  EXPECT_EQ(Json::parse(read_text(folder / kFile)),
            (Json{{"last_stop_info",
                   {{"reason", "shutdown"}, {"timestamp", "2025-03-04T09:15:02+00:00"}}}}));
  // No ".tmp" file is left next to the saved one.
  EXPECT_FALSE(fs::exists(folder / (std::string(kFile) + ".tmp")));
}

TEST(ShutdownCleanup, UnreadableStoreAndFailedSaveAreLoggedNotRaised) {
  TempDir dir;
  // A folder where the file should be: the store cannot be opened.
  fs::create_directories(dir / kFile);
  {
    KvStoreRegistry stores(dir.path());
    ::testing::internal::CaptureStderr();
    run_shutdown_cleanup(stores);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Shutdown] Failed to access timer state store\n");
  }

  // Opened fine, but the save cannot write its temp file (a plain file took its folder's place).
  TempDir other;
  KvStoreRegistry stores(other.path());
  ASSERT_TRUE(stores.open(kFile));
  // Swapping the opened store's folder for a plain file makes the later save fail after a
  // successful open.
  fs::remove_all(other.path());
  std::ofstream(other.path()) << "not a folder";
  ::testing::internal::CaptureStderr();
  run_shutdown_cleanup(stores);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[Shutdown] Failed to save store: ")) << err;
  EXPECT_FALSE(fs::exists(other / kFile));
}

TEST(ShutdownCleanup, DebugCommandRunsTheCleanupAndAnswersNull) {
  TempDir dir;
  KvStoreRegistry stores(dir.path());
  CommandRegistry registry;
  register_shutdown_commands(registry, stores);
  WorkerPool pool(1);
  testing::TestLoop loop;

  ::testing::internal::CaptureStdout();
  // Dispatches the command through the registry with the worker pool and test loop, like a call
  // from the UI.
  const auto answer = testing::call(registry, pool, loop, "debug_trigger_shutdown", Json::object());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.text, "null");
  EXPECT_TRUE(
      out.starts_with("[Debug] Simulated shutdown triggered\n"
                      "[Shutdown] Synchronous cleanup started\n"))
      << out;
  EXPECT_EQ(on_disk(dir)["last_stop_info"]["reason"], "shutdown");
}

}  // namespace
}  // namespace velmora

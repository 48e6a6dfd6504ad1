#include "velmora/core/kv_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "commands/store_facility.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::read_text;
using testing::TempDir;
using testing::TestLoop;
using testing::write_text;

std::vector<fs::path> files_starting_with(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  return out;
}

TEST(KvStoreNames, OnlyBareFileNamesAreAccepted) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"tracker-auth.json", true},
      {"settings", true},
      {".hidden.json", true},
      {"a..b.json", true},  // dots inside a name do not leave the folder
      {"", false},
      {".", false},
      {"..", false},
      {"../tracker-auth.json", false},
      {"sub/dir.json", false},
      {"/etc/passwd", false},
      {"..\\up.json", false},
      {std::string("a\0b.json", 8), false},
  };
  TempDir dir;
  KvStoreRegistry stores(dir.path());
  for (const auto& c : cases) {
    const auto problem = check_store_name(c.name);
    EXPECT_EQ(!problem.has_value(), c.ok) << c.name;
    auto opened = stores.open(c.name);
    EXPECT_EQ(opened.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(problem->starts_with("Invalid store file name: ")) << *problem;
      EXPECT_EQ(opened.error().message, *problem);
    }
  }
  // Nothing was created outside the folder, and no file was made by merely opening.
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "tracker-auth.json"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(KvStore, OperationsAndSaveRoundTrip) {
  TempDir dir;
  {
    KvStoreRegistry stores(dir.path());
    auto store = *stores.open("tracker-auth.json");
    EXPECT_EQ(store->size(), 0u);
    EXPECT_FALSE(store->get("auth_token"));
    store->set("auth_token", "secret");
    store->set("auth_user", Json{{"id", 7}, {"name", "Ana"}});
    store->set("gone", 1);
    EXPECT_TRUE(store->erase("gone"));
    EXPECT_FALSE(store->erase("gone"));
    EXPECT_TRUE(store->has("auth_token"));
    EXPECT_FALSE(store->has("gone"));
    EXPECT_EQ(store->keys(), (std::vector<std::string>{"auth_token", "auth_user"}));
    EXPECT_EQ(store->values(), Json::parse(R"(["secret",{"id":7,"name":"Ana"}])"));
    EXPECT_EQ(store->entries(),
              Json::parse(R"([["auth_token","secret"],["auth_user",{"id":7,"name":"Ana"}]])"));
    ASSERT_TRUE(store->save().ok());
    // The same name gives the same instance.
    EXPECT_EQ(stores.open("tracker-auth.json").value().get(), store.get());
  }
  const fs::path file = dir / "tracker-auth.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Json::parse(read_text(file)),
            Json::parse(R"({"auth_token":"secret","auth_user":{"id":7,"name":"Ana"}})"));
  EXPECT_TRUE(files_starting_with(dir.path(), "tracker-auth.json.tmp").empty());

  KvStoreRegistry again(dir.path());
  auto store = *again.open("tracker-auth.json");
  EXPECT_EQ(*store->get("auth_token"), "secret");
  store->clear();
  EXPECT_EQ(store->size(), 0u);
  ASSERT_TRUE(store->reload().ok());  // drops the unsaved clear
  EXPECT_EQ(store->size(), 2u);
}

TEST(KvStore, SaveReplacesAFileWithLooserModeAndAStaleTemp) {
  TempDir dir;
  const fs::path file = dir / "s.json";
  write_text(file, R"({"old":true})");
  ::chmod(file.c_str(), 0644);
  write_text(dir / "s.json.tmp", "half a wri");
  ::chmod((dir / "s.json.tmp").c_str(), 0644);
  auto store = *KvStore::load(file);
  store->set("new", true);
  ASSERT_TRUE(store->save().ok());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Json::parse(read_text(file)), Json::parse(R"({"new":true,"old":true})"));
}

// Two writers of one file (two processes when the instance lock failed) save at the
// same moment: each must write its own temp file, so the file ends up holding one
// complete version, and no temp file is left.
TEST(KvStore, InterleavedSavesOfOneFileNeverMixTheirContent) {
  TempDir dir;
  const fs::path file = dir / "tracker-offline-queue.json";
  auto first = *KvStore::load(file);
  auto second = *KvStore::load(file);
  Json long_list = Json::array();
  for (int i = 0; i < 500; ++i) long_list.push_back(Json{{"client_uid", std::to_string(i)}});
  first->set("time_entries_queue", long_list);
  second->set("time_entries_queue", Json::array({Json{{"client_uid", "x"}}}));
  bool interleaved = false;
  KvStore::set_save_hook_for_tests([&](KvStore::SaveStage stage) {
    if (stage != KvStore::SaveStage::TempPartlyWritten || interleaved) return;
    interleaved = true;
    EXPECT_TRUE(second->save().ok());  // the other writer runs while the first is half done
  });
  const auto saved = first->save();
  KvStore::set_save_hook_for_tests(nullptr);
  ASSERT_TRUE(interleaved);
  EXPECT_TRUE(saved.ok()) << saved.error().message;
  const Json on_disk = Json::parse(read_text(file), nullptr, false);
  ASSERT_FALSE(on_disk.is_discarded()) << read_text(file);
  EXPECT_EQ(on_disk["time_entries_queue"], long_list);
  EXPECT_TRUE(files_starting_with(dir.path(), "tracker-offline-queue.json.tmp").empty());
}

// A write that fails half-way (here: the file size limit) leaves no temp file behind.
TEST(KvStore, FailedSaveRemovesItsTempFile) {
  TempDir dir;
  const fs::path file = dir / "tracker-usage-queue.json";
  write_text(file, R"({"kept":true})");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = KvStore::load(file);
    if (!store) ::_exit(3);
    (*store)->set("big", std::string(64 * 1024, 'x'));
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit((*store)->save().ok() ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save should have failed";
  EXPECT_EQ(read_text(file), R"({"kept":true})");
  EXPECT_TRUE(files_starting_with(dir.path(), "tracker-usage-queue.json.tmp").empty());
}

// A child process saves a new value and is killed at one point of the save; the file on
// disk must then hold either the complete old content or the complete new content.
TEST(KvStoreCrashSafety, KillDuringSaveNeverLeavesATruncatedFile) {
  struct Case {
    KvStore::SaveStage stage;
    bool new_content_expected;
  };
  const Case cases[] = {
      {KvStore::SaveStage::TempOpened, false},
      {KvStore::SaveStage::TempPartlyWritten, false},
      {KvStore::SaveStage::TempSynced, false},
      {KvStore::SaveStage::Renamed, true},
  };
  Json big_queue = Json::array();
  for (int i = 0; i < 2000; ++i) big_queue.push_back(Json{{"client_uid", std::to_string(i)}});
  const std::string old_content = R"({"running_timer":{"id":1}})";

  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    TempDir dir;
    const fs::path file = dir / "tracker-timer-state.json";
    write_text(file, old_content);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = KvStore::load(file);
      if (!store) ::_exit(3);
      (*store)->set("time_entries_queue", big_queue);
      KvStore::set_save_hook_for_tests([&](KvStore::SaveStage stage) {
        if (stage == c.stage) ::raise(SIGKILL);
      });
      (void)(*store)->save();
      ::_exit(4);  // not reached: the hook kills the process first
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    ASSERT_EQ(WTERMSIG(status), SIGKILL);

    const std::string on_disk = read_text(file);
    if (c.new_content_expected) {
      const Json parsed = Json::parse(on_disk);
      EXPECT_EQ(parsed["time_entries_queue"], big_queue);
      EXPECT_EQ(parsed["running_timer"], Json::parse(R"({"id":1})"));
    } else {
      EXPECT_EQ(on_disk, old_content);
    }
    // The next start reads the surviving content and can save over a leftover temp file.
    auto store = *KvStore::load(file);
    EXPECT_TRUE(store->has("running_timer"));
    store->set("last_stop_info", Json{{"reason", "shutdown"}});
    EXPECT_TRUE(store->save().ok());
    // At most the killed writer's own temp file is left; the new save leaves none.
    EXPECT_LE(files_starting_with(dir.path(), "tracker-timer-state.json.tmp").size(), 1u);
  }
}

TEST(KvStore, FileThatIsNotAJsonObjectIsSetAsideAndTheStoreStartsEmpty) {
  const std::string contents[] = {"", "not json", "[1,2,3]", "42", "\"text\"", R"({"a":)", "null"};
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    TempDir dir;
    const fs::path file = dir / "tracker-offline-queue.json";
    write_text(file, content);
    ::testing::internal::CaptureStderr();
    auto store = KvStore::load(file);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store.ok()) << store.error().message;
    EXPECT_EQ((*store)->size(), 0u);
    EXPECT_NE(log.find("[Store]"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(file));
    const auto aside = files_starting_with(dir.path(), "tracker-offline-queue.json.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), content);
    // Later calls work as usual.
    (*store)->set("time_entries_queue", Json::array());
    EXPECT_TRUE((*store)->save().ok());
    EXPECT_EQ(Json::parse(read_text(file)), Json::parse(R"({"time_entries_queue":[]})"));
  }
}

TEST(KvStore, UnreadableFileFailsTheOpenAndIsLeftAlone) {
  TempDir dir;
  fs::create_directory(dir / "folder.json");  // reading a directory fails with EISDIR
  KvStoreRegistry stores(dir.path());
  auto opened = stores.open("folder.json");
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().message.starts_with("Failed to open store folder.json: "))
      << opened.error().message;
  EXPECT_TRUE(fs::is_directory(dir / "folder.json"));
}

TEST(KvStoreAutoSave, ChangesReachTheDiskWithoutAnExplicitSave) {
  TempDir dir;
  const fs::path file = dir / "auto.json";
  {
    KvStoreRegistry stores(dir.path(), std::chrono::milliseconds(20));
    auto store = *stores.open("auto.json");
    store->set("a", 1);
    TestLoop loop;  // only used for its bounded polling
    EXPECT_TRUE(loop.run_until([&] { return fs::exists(file); }));
    EXPECT_EQ(Json::parse(read_text(file)), Json::parse(R"({"a":1})"));
    // A change left pending when the registry goes away is still written.
    KvStoreRegistry slow(dir.path(), std::chrono::hours(1));
    auto other = *slow.open("pending.json");
    other->set("b", 2);
  }
  EXPECT_EQ(Json::parse(read_text(dir / "pending.json")), Json::parse(R"({"b":2})"));
}

// A save that fails (full disk, failing device; here the file's place is taken by a folder)
// is tried again until it lands, and whatever is still unsaved when the registry goes is
// saved then: the page already believes these changes done.
TEST(KvStoreAutoSave, AFailedAutoSaveIsRetriedAndSavedAtTheEnd) {
  TempDir dir;
  std::atomic<int> attempts{0};
  KvStore::set_save_hook_for_tests([&](KvStore::SaveStage stage) {
    if (stage == KvStore::SaveStage::TempOpened) ++attempts;
  });
  TestLoop loop;  // only used for its bounded polling
  {
    KvStoreRegistry stores(dir.path(), std::chrono::milliseconds(20));
    auto store = *stores.open("retried.json");
    fs::create_directory(dir / "retried.json");
    store->set("a", 1);
    ASSERT_TRUE(loop.run_until([&] { return attempts >= 2; })) << "retried after failing";
    fs::remove(dir / "retried.json");
    EXPECT_TRUE(loop.run_until([&] { return fs::is_regular_file(dir / "retried.json"); }));
    EXPECT_EQ(Json::parse(read_text(dir / "retried.json")), Json::parse(R"({"a":1})"));

    auto last = *stores.open("at-exit.json");
    fs::create_directory(dir / "at-exit.json");
    attempts = 0;
    last->set("b", 2);
    ASSERT_TRUE(loop.run_until([&] { return attempts >= 1; }));
    fs::remove(dir / "at-exit.json");
  }
  KvStore::set_save_hook_for_tests(nullptr);
  EXPECT_EQ(Json::parse(read_text(dir / "at-exit.json")), Json::parse(R"({"b":2})"));
}

// A change saved at once gives the auto-saver nothing to wake for; one whose save failed is
// left to it, so it is still retried.
TEST(KvStoreAutoSave, ChangesSavedAtOnceAreLeftToItOnlyWhenTheSaveFails) {
  TempDir dir;
  auto store = *KvStore::load(dir / "now.json");
  int told = 0;
  store->on_change([&] { ++told; });
  ASSERT_TRUE(store->set_and_save("a", 1).ok());
  ASSERT_TRUE(store->set_and_save("b", 2).ok());
  auto erased = store->erase_and_save("a");
  ASSERT_TRUE(erased.ok());
  EXPECT_TRUE(*erased);
  EXPECT_EQ(told, 0);
  EXPECT_EQ(Json::parse(read_text(dir / "now.json")), Json::parse(R"({"b":2})"));

  auto orphan = *KvStore::load(dir / "later.json");
  fs::create_directory(dir / "later.json");  // the save's rename then fails
  int orphan_told = 0;
  orphan->on_change([&] { ++orphan_told; });
  EXPECT_FALSE(orphan->set_and_save("c", 3).ok());
  EXPECT_EQ(orphan_told, 1);
  EXPECT_FALSE(orphan->erase_and_save("c").ok());
  EXPECT_EQ(orphan_told, 2);
  EXPECT_FALSE(orphan->erase_and_save("missing").ok());
  EXPECT_EQ(orphan_told, 2);
  EXPECT_FALSE(orphan->save_if_changed().ok()) << "the failed change is still waiting to be saved";
}

TEST(KvStoreConcurrency, NativeThreadsAndUiCallsAllLand) {
  TempDir dir;
  KvStoreRegistry stores(dir.path());
  CommandRegistry registry;
  TestLoop loop;
  WorkerPool pool(4);
  register_store_facility(registry, pool, loop.main(), stores);

  constexpr int kThreads = 4, kPerThread = 150, kUiCalls = 150;
  std::vector<std::jthread> natives;
  for (int t = 0; t < kThreads; ++t) {
    natives.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto store = *stores.open("shared.json");
        store->set("native-" + std::to_string(t) + "-" + std::to_string(i), i);
        if (i % 10 == 0) {
          EXPECT_TRUE(store->save().ok());
        }
      }
    });
  }
  // The UI layer's calls are dispatched from the main thread without waiting for each other.
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < kUiCalls; ++i) {
    const std::string key = "ui-" + std::to_string(i);
    for (const auto& [name, args] :
         {std::pair{"store:set", Json{{"path", "shared.json"}, {"key", key}, {"value", i}}},
          std::pair{"store:save", Json{{"path", "shared.json"}}}}) {
      registry.dispatch(name, args, pool, loop.main(), [&](SerializedResult r) {
        if (!r.ok()) ++failed;
        ++answered;
      });
    }
  }
  ASSERT_TRUE(loop.run_until([&] { return answered.load() == 2 * kUiCalls; }));
  natives.clear();
  EXPECT_EQ(failed.load(), 0);

  auto store = *stores.open("shared.json");
  ASSERT_TRUE(store->save().ok());
  const auto check = [&](const Json& object) {
    EXPECT_EQ(object.size(), static_cast<std::size_t>(kThreads * kPerThread + kUiCalls));
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kPerThread; ++i)
        EXPECT_TRUE(object.contains("native-" + std::to_string(t) + "-" + std::to_string(i)));
    }
    for (int i = 0; i < kUiCalls; ++i) EXPECT_EQ(object.value("ui-" + std::to_string(i), -1), i);
  };
  check(Json::parse(read_text(dir / "shared.json")));
  KvStoreRegistry fresh(dir.path());
  Json reread = Json::object();
  for (const auto& pair : (*fresh.open("shared.json"))->entries())
    reread[pair[0].get<std::string>()] = pair[1];
  check(reread);
}

TEST(StoreFacility, CallsAnswerAsDocumentedAndShareTheNativeInstance) {
  TempDir dir;
  KvStoreRegistry stores(dir.path());
  CommandRegistry registry;
  TestLoop loop;
  WorkerPool pool(2);
  register_store_facility(registry, pool, loop.main(), stores);
  auto call = [&](const std::string& name, const Json& args) {
    return testing::call(registry, pool, loop, name, args);
  };
  const Json p{{"path", "tracker-device.json"}};
  auto with = [&](Json extra) {
    Json args = p;
    args.update(extra);
    return args;
  };

  struct Step {
    const char* name;
    Json args;
    bool ok;
    const char* result;  // JSON result or error text
  };
  const Step steps[] = {
      {"store:open", p, true, "null"},
      {"store:get", with({{"key", "device_id"}}), true, R"({"found":false,"value":null})"},
      {"store:set", with({{"key", "device_id"}, {"value", "d-1"}}), true, "null"},
      {"store:set", with({{"key", "nothing"}, {"value", nullptr}}), true, "null"},
      {"store:get", with({{"key", "nothing"}}), true, R"({"found":true,"value":null})"},
      {"store:has", with({{"key", "device_id"}}), true, "true"},
      {"store:keys", p, true, R"(["device_id","nothing"])"},
      {"store:values", p, true, R"(["d-1",null])"},
      {"store:entries", p, true, R"([["device_id","d-1"],["nothing",null]])"},
      {"store:length", p, true, "2"},
      {"store:delete", with({{"key", "nothing"}}), true, "true"},
      {"store:delete", with({{"key", "nothing"}}), true, "false"},
      {"store:save", p, true, "null"},
      {"store:clear", p, true, "null"},
      {"store:length", p, true, "0"},
      {"store:reload", p, true, "null"},
      {"store:get", with({{"key", "device_id"}}), true, R"({"found":true,"value":"d-1"})"},
      {"store:reset", p, true, "null"},
      {"store:has", with({{"key", "device_id"}}), true, "false"},
      // The one-call forms reach the disk: a reload reads them back.
      {"store:set_and_save", with({{"key", "k"}, {"value", 1}}), true, "null"},
      {"store:reload", p, true, "null"},
      {"store:get", with({{"key", "k"}}), true, R"({"found":true,"value":1})"},
      {"store:delete_and_save", with({{"key", "k"}}), true, "true"},
      {"store:delete_and_save", with({{"key", "k"}}), true, "false"},
      {"store:reload", p, true, "null"},
      {"store:has", with({{"key", "k"}}), true, "false"},
      {"store:get",
       {{"path", "../x.json"}, {"key", "k"}},
       false,
       "Invalid store file name: ../x.json"},
      {"store:open", {{"path", ""}}, false, "Invalid store file name: "},
      {"store:set", with({{"key", "k"}}), false,
       "Invalid arguments for command store:set: missing required key \"value\""},
  };
  for (const auto& s : steps) {
    const Answer a = call(s.name, s.args);
    EXPECT_EQ(a.ok, s.ok) << s.name << " " << s.args.dump() << ": " << a.text;
    EXPECT_EQ(a.text, s.result) << s.name << " " << s.args.dump();
  }

  // Native code sees what the UI layer wrote, and the other way round.
  ASSERT_TRUE(call("store:set", with({{"key", "device_id"}, {"value", "d-2"}})).ok);
  auto native = *stores.open("tracker-device.json");
  EXPECT_EQ(*native->get("device_id"), "d-2");
  native->set("last_stop_info", Json{{"reason", "shutdown"}});
  EXPECT_EQ(call("store:get", with({{"key", "last_stop_info"}})).json()["value"]["reason"],
            "shutdown");
}

TEST(StoreFacility, CallsOnOneFileRunInCallOrder) {
  TempDir dir;
  KvStoreRegistry stores(dir.path());
  CommandRegistry registry;
  TestLoop loop;
  WorkerPool pool(4);
  register_store_facility(registry, pool, loop.main(), stores);
  constexpr int kCalls = 300;
  std::vector<int> order;
  for (int i = 0; i < kCalls; ++i) {
    registry.dispatch("store:set", Json{{"path", "q.json"}, {"key", "n"}, {"value", i}}, pool,
                      loop.main(), [&, i](SerializedResult r) {
                        EXPECT_TRUE(r.ok());
                        order.push_back(i);
                      });
  }
  std::optional<std::string> last;
  registry.dispatch("store:get", Json{{"path", "q.json"}, {"key", "n"}}, pool, loop.main(),
                    [&](SerializedResult r) { last = r.value(); });
  ASSERT_TRUE(loop.run_until([&] { return last.has_value(); }));
  EXPECT_EQ(Json::parse(*last)["value"], kCalls - 1);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

// The shell closing with store calls still queued: the registry (holding the facility)
// goes first, then the pool drains the queued calls. They must run against live queues
// (under ASan this was a heap-use-after-free) and every one of them must land.
TEST(StoreFacility, CallsStillQueuedWhenTheRegistryGoesRunAndLand) {
  TempDir dir;
  KvStoreRegistry stores(dir.path());
  TestLoop loop;
  constexpr int kCalls = 300;
  {
    WorkerPool pool(1);
    CommandRegistry registry;
    register_store_facility(registry, pool, loop.main(), stores);
    for (int i = 0; i < kCalls; ++i)
      registry.dispatch("store:set", Json{{"path", "late.json"}, {"key", "n"}, {"value", i}}, pool,
                        loop.main(), [](SerializedResult) {});
  }
  EXPECT_EQ(*(*stores.open("late.json"))->get("n"), kCalls - 1);
}

}  // namespace
}  // namespace velmora

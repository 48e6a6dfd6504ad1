#include <glib.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "commands/timer_commands.hpp"
#include "glib_main_thread.hpp"
#include "velmora/core/command_registry.hpp"
#include "velmora/core/page_event.hpp"

namespace velmora {
namespace {

// Runs posted jobs inline; enough for calls that never reach the worker pool.
struct InlineMain final : MainThread {
  void post(std::function<void()> job) override { job(); }
};

struct Answer {
  bool ok = false;
  std::string text;  // JSON result or error text
};

Answer call(const CommandRegistry& registry, const std::string& name, const Json& args) {
  WorkerPool pool(1);
  InlineMain main;
  std::optional<Answer> answer;
  registry.dispatch(name, args, pool, main, [&](SerializedResult r) {
    answer = r.ok() ? Answer{true, r.value()} : Answer{false, r.error().message};
  });
  EXPECT_TRUE(answer.has_value()) << name << " was not answered synchronously";
  return answer.value_or(Answer{});
}

// A registry where every catalogue command with arguments has a sync body echoing them,
// so that argument checking is observed without the real bodies.
CommandRegistry echo_registry() {
  CommandRegistry registry;
  for (const auto& spec : command_catalogue()) {
    if (spec.name == kBatchCommand) continue;
    if (spec.mode == CommandMode::Deferred)
      registry.add_deferred(spec.name, [](const CommandArgs& a, Reply reply) {
        reply(SerializedResult(Json(a.object()).dump()));
      });
    else
      registry.add(spec.name, [](const CommandArgs& a) -> Result<Json> { return a.object(); });
  }
  return registry;
}

TEST(CommandCatalogue, DeclaresAllCommandsOnce) {
  std::set<std::string> names;
  for (const auto& spec : command_catalogue())
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
  EXPECT_EQ(names.size(), 37u);
}

TEST(CommandDispatch, ArgumentCheckingTable) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"open_external_url", R"({"url":"https://example.com"})", nullptr},
      {"open_external_url", R"({})",
       "Invalid arguments for command open_external_url: missing required key \"url\""},
      {"open_external_url", R"({"url":42})",
       "Invalid arguments for command open_external_url: key \"url\" must be a text"},
      {"open_external_url", R"({"url":null})",
       "Invalid arguments for command open_external_url: key \"url\" must be a text"},
      {"open_external_url", R"(["https://example.com"])",
       "Invalid arguments for command open_external_url: expected a JSON object"},
      // An empty string is a valid text; extra keys are ignored.
      {"save_screenshot_to_disk", R"({"clientUid":"","imageData":"","fileExtension":"png"})",
       nullptr},
      {"save_screenshot_to_disk", R"({"client_uid":"a","imageData":"b"})",
       "Invalid arguments for command save_screenshot_to_disk: missing required key \"clientUid\""},
      {"overlay_action", R"({"action":"send","clientUid":"u","client_uid":"u"})", nullptr},
      // countdown: a non-negative integer that fits in 32 bits.
      {"update_overlay_countdown", R"({"countdown":0})", nullptr},
      {"update_overlay_countdown", R"({"countdown":4294967295})", nullptr},
      {"update_overlay_countdown", R"({"countdown":4294967296})",
       "Invalid arguments for command update_overlay_countdown: key \"countdown\" must be a "
       "non-negative integer that fits in 32 bits"},
      {"update_overlay_countdown", R"({"countdown":-1})",
       "Invalid arguments for command update_overlay_countdown: key \"countdown\" must be a "
       "non-negative integer that fits in 32 bits"},
      {"update_overlay_countdown", R"({"countdown":2.5})",
       "Invalid arguments for command update_overlay_countdown: key \"countdown\" must be a "
       "non-negative integer that fits in 32 bits"},
      {"update_overlay_countdown", R"({"countdown":"10"})",
       "Invalid arguments for command update_overlay_countdown: key \"countdown\" must be a "
       "non-negative integer that fits in 32 bits"},
      {"set_overlay_data", R"({"imageData":"x","clientUid":"u"})",
       "Invalid arguments for command set_overlay_data: missing required key \"countdown\""},
      {"set_dual_overlay_data", R"({"items":{},"countdown":10})",
       "Invalid arguments for command set_dual_overlay_data: key \"items\" must be a list"},
      {"check_linux_snap_permissions", R"({"requireCamera":"yes"})",
       "Invalid arguments for command check_linux_snap_permissions: key \"requireCamera\" must "
       "be a boolean"},
      {"request_macos_permission", R"({"permission":"camera"})", nullptr},
      {"request_macos_permission", R"({"permission":"microphone"})",
       "Invalid arguments for command request_macos_permission: key \"permission\" must be one "
       "of \"accessibility\", \"inputMonitoring\", \"screenRecording\", \"camera\""},
      // No-argument commands accept a missing object or any extra keys.
      {"get_idle_ms", "null", nullptr},
      {"get_idle_ms", R"({"anything":1})", nullptr},
  };
  const auto echo = echo_registry();
  for (const auto& c : cases) {
    const Json args = Json::parse(c.args);
    WorkerPool pool(1);
    InlineMain main;
    std::optional<Answer> answer;
    std::mutex m;
    std::condition_variable cv;
    echo.dispatch(c.command, args, pool, main, [&](SerializedResult r) {
      std::lock_guard lock(m);
      answer = r.ok() ? Answer{true, r.value()} : Answer{false, r.error().message};
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return answer.has_value(); });
    ASSERT_TRUE(answer) << c.command << " " << c.args;
    if (c.error) {
      EXPECT_FALSE(answer->ok) << c.command << " " << c.args;
      EXPECT_EQ(answer->text, c.error);
    } else {
      EXPECT_TRUE(answer->ok) << c.command << " " << c.args << ": " << answer->text;
    }
  }
}

TEST(CommandDispatch, UnknownAndNotYetBuiltCommandsAreRejectedByName) {
  CommandRegistry registry;
  register_timer_commands(registry);
  EXPECT_EQ(call(registry, "no_such_command", Json::object()).text,
            "Unknown command \"no_such_command\"");
  // Declared in the catalogue, but its body is not registered.
  const auto pending = call(registry, "get_idle_ms", Json::object());
  EXPECT_FALSE(pending.ok);
  EXPECT_EQ(pending.text, "Unknown command \"get_idle_ms\"");
}

TEST(CommandDispatch, TimerCommandsPrintTheirLineAndAnswerNull) {
  CommandRegistry registry;
  register_timer_commands(registry);
  ::testing::internal::CaptureStdout();
  const auto start = call(registry, "start_timer_command", Json::object());
  const auto stop = call(registry, "stop_timer_command", Json{{"extra", true}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(start.ok);
  EXPECT_EQ(start.text, "null");
  EXPECT_EQ(stop.text, "null");
  EXPECT_EQ(out, "Start timer command invoked from tray\nStop timer command invoked from tray\n");
}

TEST(CommandDispatch, RegistrationMistakesFailAtStartUp) {
  CommandRegistry registry;
  auto body = [](const CommandArgs&) -> Result<Json> { return Json(nullptr); };
  EXPECT_THROW(registry.add("not_in_catalogue", body), std::logic_error);
  registry.add("get_idle_ms", body);
  EXPECT_THROW(registry.add("get_idle_ms", body), std::logic_error);
  registry.add_facility({"shell:thing", CommandMode::Sync}, body);
  EXPECT_THROW(registry.add_facility({"shell:thing", CommandMode::Sync}, body), std::logic_error);
  EXPECT_THROW(registry.add_facility({"get_idle_ms", CommandMode::Sync}, body), std::logic_error);
  EXPECT_THROW(registry.add("batch", body), std::logic_error);
}

TEST(CommandDispatch, BodyFailuresAndExceptionsBecomeOnePlainText) {
  CommandRegistry registry;
  registry.add("get_idle_ms", [](const CommandArgs&) -> Result<Json> {
    return make_error("Failed to read idle time: no display");
  });
  registry.add("is_workstation_locked",
               [](const CommandArgs&) -> Result<Json> { throw std::runtime_error("boom"); });
  EXPECT_EQ(call(registry, "get_idle_ms", Json()).text, "Failed to read idle time: no display");
  const auto thrown = call(registry, "is_workstation_locked", Json());
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.text, "boom");
}

// The reply holds the page's WebKit objects, which only the main thread may let go of. This
// main thread runs each posted job and drops it before post() returns, so a copy of the
// reply that a worker kept would be the last one, and would be dropped on the worker.
TEST(CommandDispatch, AReplyIsOnlyEverLetGoOnTheMainThread) {
  class EagerMain final : public MainThread {
   public:
    EagerMain() : thread_([this] { run(); }) {}
    ~EagerMain() override {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      wake_.notify_all();
      thread_.join();
    }
    void post(std::function<void()> job) override {
      std::unique_lock lock(mutex_);
      const int mine = ++posted_;
      jobs_.push_back(std::move(job));
      wake_.notify_all();
      wake_.wait(lock, [&] { return done_ >= mine; });
    }
    std::thread::id id() const { return thread_.get_id(); }

   private:
    void run() {
      std::unique_lock lock(mutex_);
      for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        {
          auto job = std::move(jobs_.front());
          jobs_.erase(jobs_.begin());
          lock.unlock();
          job();
        }  // the job and what it holds are gone before the poster goes on
        lock.lock();
        ++done_;
        wake_.notify_all();
      }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::function<void()>> jobs_;
    int posted_ = 0, done_ = 0;
    bool stopping_ = false;
    std::thread thread_;
  };
  struct DropWitness {
    std::mutex* mutex;
    std::vector<std::thread::id>* drops;
    ~DropWitness() {
      std::lock_guard lock(*mutex);
      drops->push_back(std::this_thread::get_id());
    }
  };

  CommandRegistry registry;
  registry.add("screenshot_file_exists",
               [](const CommandArgs&) -> Result<Json> { return Json(true); });
  std::mutex mutex;
  std::vector<std::thread::id> drops;
  constexpr int kCalls = 20;
  {
    EagerMain main;
    {
      WorkerPool pool(2);
      for (int i = 0; i < kCalls; ++i) {
        std::shared_ptr<DropWitness> witness(new DropWitness{&mutex, &drops});
        registry.dispatch("screenshot_file_exists", Json{{"filePath", "x"}}, pool, main,
                          [witness = std::move(witness)](SerializedResult) {});
      }
    }  // the pool drains
    std::lock_guard lock(mutex);
    ASSERT_EQ(drops.size(), static_cast<std::size_t>(kCalls));
    for (const auto& id : drops) EXPECT_EQ(id, main.id());
  }
}

// Blocking work (camera grabs, encodes, file reads) waits for a worker in a bounded queue:
// a call beyond it is refused at once instead of waiting behind minutes of work.
TEST(CommandDispatch, AFullQueueRefusesCallsAtOnce) {
  CommandRegistry registry;
  registry.add("screenshot_file_exists",
               [](const CommandArgs&) -> Result<Json> { return Json(1); });
  std::vector<Answer> answers;
  std::mutex mutex;
  {
    InlineMain main;
    WorkerPool pool(1, 2);
    std::promise<void> release, busy;
    pool.submit([done = release.get_future().share(), &busy] {
      busy.set_value();
      done.wait();
    });
    busy.get_future().wait();  // the only worker is taken: calls now queue
    for (int i = 0; i < 4; ++i)
      registry.dispatch(
          "screenshot_file_exists", Json{{"filePath", "x"}}, pool, main, [&](SerializedResult r) {
            std::lock_guard lock(mutex);
            answers.push_back(r.ok() ? Answer{true, r.value()} : Answer{false, r.error().message});
          });
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(answers.size(), 2u) << "the calls beyond the queue are answered at once";
      for (const auto& a : answers) {
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, "Too many calls are waiting; not run: screenshot_file_exists");
      }
    }
    release.set_value();
  }
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_TRUE(answers[2].ok);
  EXPECT_TRUE(answers[3].ok);
}

TEST(CommandDispatch, AsyncRepliesArriveOnTheMainThread) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GlibMainThread main(context);
  WorkerPool pool(4);
  const auto main_id = std::this_thread::get_id();

  CommandRegistry registry;
  std::atomic<int> off_main{0};
  registry.add("screenshot_file_exists", [&](const CommandArgs& a) -> Result<Json> {
    if (std::this_thread::get_id() != main_id) ++off_main;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Json(a.text("filePath"));
  });

  constexpr int kCalls = 40;
  int answered = 0;
  std::set<std::string> results;
  for (int i = 0; i < kCalls; ++i) {
    registry.dispatch("screenshot_file_exists", Json{{"filePath", std::to_string(i)}}, pool, main,
                      [&](SerializedResult r) {
                        EXPECT_EQ(std::this_thread::get_id(), main_id);
                        ASSERT_TRUE(r.ok());
                        results.insert(r.value());
                        if (++answered == kCalls) g_main_loop_quit(loop);
                      });
  }
  // Nothing is answered before the main loop runs: the bodies ran elsewhere.
  EXPECT_EQ(answered, 0);
  GSource* guard = g_timeout_source_new_seconds(10);
  g_source_set_callback(
      guard,
      [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  g_source_attach(guard, context);
  g_main_loop_run(loop);
  EXPECT_EQ(answered, kCalls);
  EXPECT_EQ(off_main.load(), kCalls);
  EXPECT_EQ(results.size(), static_cast<std::size_t>(kCalls));

  g_source_destroy(guard);
  g_source_unref(guard);
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

// A window title or D-Bus text that is not UTF-8 reaches the page with U+FFFD in place of the
// bad bytes, as command answers do, instead of throwing inside a GLib callback.
TEST(PageEvent, InvalidUtf8IsReplacedNotThrown) {
  std::string script;
  ASSERT_NO_THROW(script = page_event_script("foreground-window-changed\xff",
                                             Json{{"title", std::string("caf\xe9 \xc3")}}));
  EXPECT_EQ(
      script,
      "window.__velmoraEvent && window.__velmoraEvent(\"foreground-window-changed\xef\xbf\xbd\","
      "{\"title\":\"caf\xef\xbf\xbd \xef\xbf\xbd\"});");
}

// Runs the main context until `done` holds or `seconds` pass.
template <class Done>
void run_until(GMainContext* context, Done done, double seconds = 10) {
  const gint64 limit = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  while (!done() && g_get_monotonic_time() < limit)
    if (!g_main_context_iteration(context, FALSE)) g_usleep(1000);
}

TEST(CommandBatch, EachCallKeepsItsOwnChecksAndFailureText) {
  CommandRegistry registry = echo_registry();
  registry.add_facility({"shell:fails", CommandMode::Sync}, [](const CommandArgs&) -> Result<Json> {
    return make_error("Failed to read idle time: no display");
  });
  const Json calls = Json::parse(R"([
    {"cmd": "open_external_url", "args": {"url": "https://example.com"}},
    {"cmd": "open_external_url", "args": {"url": 42}},
    {"cmd": "no_such_command"},
    {"cmd": "shell:fails"},
    {"cmd": "batch", "args": {"calls": []}},
    {"args": {}},
    {"cmd": "start_timer_command"}
  ])");
  const auto answer = call(registry, "batch", Json{{"calls", calls}});
  ASSERT_TRUE(answer.ok) << answer.text;
  const Json expected = Json::parse(R"([
    {"ok": {"url": "https://example.com"}},
    {"error": "Invalid arguments for command open_external_url: key \"url\" must be a text"},
    {"error": "Unknown command \"no_such_command\""},
    {"error": "Failed to read idle time: no display"},
    {"error": "A batch cannot hold another batch"},
    {"error": "Malformed batch call"},
    {"ok": {}}
  ])");
  EXPECT_EQ(Json::parse(answer.text), expected);

  // The batch's own arguments are checked like any command's.
  EXPECT_EQ(call(registry, "batch", Json::object()).text,
            "Invalid arguments for command batch: missing required key \"calls\"");
  EXPECT_EQ(call(registry, "batch", Json{{"calls", "x"}}).text,
            "Invalid arguments for command batch: key \"calls\" must be a list");
  EXPECT_EQ(call(registry, "batch", Json{{"calls", Json::array()}}).text, "[]");
  const Json too_many(kBatchMaxCalls + 1, Json{{"cmd", "start_timer_command"}});
  const auto refused = call(registry, "batch", Json{{"calls", too_many}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "A batch holds at most 64 calls");
}

TEST(CommandBatch, AnswersOnceTheWorkerAndDeferredCallsHaveAnsweredInOrder) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GlibMainThread main(context);
  WorkerPool pool(2);
  const auto main_id = std::this_thread::get_id();

  CommandRegistry registry;
  registry.add("screenshot_file_exists", [](const CommandArgs& a) -> Result<Json> {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (a.text("filePath") == "missing") return make_error("File not found");
    return Json(a.text("filePath"));
  });
  registry.add("get_idle_ms", [](const CommandArgs&) -> Result<Json> { return Json(1500); });
  // A deferred call answers later, from the main loop, by itself.
  std::vector<Reply> held;
  registry.add_deferred_facility({"store:get", CommandMode::Deferred, {{"key", ArgType::Text}}},
                                 [&](const CommandArgs& a, Reply reply) {
                                   if (a.text("key") == "bad") {
                                     reply(make_error("Store is locked"));
                                     return;
                                   }
                                   held.push_back(std::move(reply));
                                 });

  std::optional<SerializedResult> answer;
  const Json calls = Json::parse(R"([
    {"cmd": "screenshot_file_exists", "args": {"filePath": "a.png"}},
    {"cmd": "store:get", "args": {"key": "k"}},
    {"cmd": "get_idle_ms"},
    {"cmd": "screenshot_file_exists", "args": {"filePath": "missing"}},
    {"cmd": "store:get", "args": {"key": "bad"}},
    {"cmd": "store:get", "args": {}}
  ])");
  registry.dispatch("batch", Json{{"calls", calls}}, pool, main, [&](SerializedResult r) {
    EXPECT_EQ(std::this_thread::get_id(), main_id);
    answer = std::move(r);
  });
  // Whatever the workers have answered meanwhile, the held deferred call has not: no answer yet.
  run_until(
      context, [] { return false; }, 0.3);
  EXPECT_FALSE(answer.has_value());
  ASSERT_EQ(held.size(), 1u);
  held.front()(SerializedResult(std::string(R"({"value":7})")));
  run_until(context, [&] { return answer.has_value(); });
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok()) << answer->error().message;
  EXPECT_EQ(Json::parse(answer->value()), Json::parse(R"([
    {"ok": "a.png"},
    {"ok": {"value": 7}},
    {"ok": 1500},
    {"error": "File not found"},
    {"error": "Store is locked"},
    {"error": "Invalid arguments for command store:get: missing required key \"key\""}
  ])"));

  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace
}  // namespace velmora

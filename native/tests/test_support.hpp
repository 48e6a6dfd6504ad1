#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "glib_main_thread.hpp"
#include "velmora/core/command_registry.hpp"

namespace velmora::testing {

// A fresh folder under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

struct Answer {
  bool ok = false;
  std::string text;  // JSON result or error text
  Json json() const { return Json::parse(text); }
};

// A private GLib main context standing in for the window event loop, so replies that
// must arrive on the main thread can be awaited without a display.
class TestLoop {
 public:
  TestLoop() : context_(g_main_context_new()), main_(context_) {
    g_main_context_push_thread_default(context_);
  }
  ~TestLoop() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  TestLoop(const TestLoop&) = delete;
  TestLoop& operator=(const TestLoop&) = delete;

  MainThread& main() { return main_; }

  // Iterates the loop until `done` holds; a generous cap turns a hang into a failure.
  bool run_until(const std::function<bool()>& done, int cap_seconds = 30) {
    const gint64 limit = g_get_monotonic_time() + gint64{cap_seconds} * G_USEC_PER_SEC;
    while (!done()) {
      if (g_get_monotonic_time() > limit) return false;
      g_main_context_iteration(context_, FALSE);
      if (!done()) g_usleep(200);
    }
    return true;
  }

 private:
  GMainContext* context_;
  GlibMainThread main_;
};

// Dispatches one call and waits for its answer on the test loop.
inline Answer call(const CommandRegistry& registry, WorkerPool& pool, TestLoop& loop,
                   const std::string& name, const Json& args) {
  std::optional<Answer> answer;
  registry.dispatch(name, args, pool, loop.main(), [&](SerializedResult r) {
    answer = r.ok() ? Answer{true, r.value()} : Answer{false, r.error().message};
  });
  EXPECT_TRUE(loop.run_until([&] { return answer.has_value(); })) << name << " never answered";
  return answer.value_or(Answer{false, "<no answer>"});
}

}  // namespace velmora::testing

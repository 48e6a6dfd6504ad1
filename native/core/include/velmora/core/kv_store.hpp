#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/core/result.hpp"

namespace velmora {

// One key-value store file: a JSON object held in memory and written back on save().
// Every member is callable from any thread. Saving writes "<file>.tmp" in the same
// folder, fsyncs it, renames it over the file and fsyncs the folder, so a crash leaves
// either the old or the new content, never a truncated file. Files are mode 0600.
class KvStore {
 public:
  // Reads the file (absent: empty store). A file that is not a JSON object is renamed
  // to "<file>.corrupt-<unix ms>" and the store starts empty; an unreadable file fails.
  static Result<std::shared_ptr<KvStore>> load(std::filesystem::path file);

  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

  const std::filesystem::path& file() const { return file_; }

  std::optional<Json> get(const std::string& key) const;
  void set(const std::string& key, Json value);
  bool erase(const std::string& key);  // whether the key existed
  bool has(const std::string& key) const;
  std::vector<std::string> keys() const;
  Json values() const;   // array of values, in key order
  Json entries() const;  // array of [key, value] pairs, in key order
  std::size_t size() const;
  void clear();

  // Replaces the content with the file's, dropping unsaved changes.
  Result<Unit> reload();
  Result<Unit> save();
  // Saves only when something changed since the last save or load.
  Result<Unit> save_if_changed();
  // Change and save at once. The change listener hears of it only when the save fails, so
  // the auto-saver is not woken for a change already on disk but still retries a failed one.
  Result<Unit> set_and_save(const std::string& key, Json value);
  Result<bool> erase_and_save(const std::string& key);  // whether the key existed

  // Called after every set, erase and clear (see set_and_save), outside the store's lock.
  void on_change(std::function<void()> listener);

  // Where a save may be stopped for crash tests; see set_save_hook_for_tests.
  enum class SaveStage { TempOpened, TempPartlyWritten, TempSynced, Renamed };
  // Process-wide; the hook runs on the saving thread at each stage. Tests only.
  static void set_save_hook_for_tests(std::function<void(SaveStage)> hook);

 private:
  explicit KvStore(std::filesystem::path file) : file_(std::move(file)) {}
  // The change itself, without telling the listener.
  void put(const std::string& key, Json value);
  bool remove(const std::string& key);
  void changed();
  // A change the caller saves at once is left to the listener (the auto-saver) only when the
  // save fails.
  Result<Unit> save_or_leave_to_listener(bool changed_anything);

  const std::filesystem::path file_;
  mutable std::mutex mutex_;  // guards data_, generation_, saved_generation_, listener_
  Json data_ = Json::object();
  std::uint64_t generation_ = 0;        // bumped by every change
  std::uint64_t saved_generation_ = 0;  // generation that is on disk
  std::function<void()> listener_;
  std::mutex save_mutex_;  // one writer at a time, so the last snapshot taken is the last written
};

// Nothing for a bare file name; otherwise "Invalid store file name: <name>".
std::optional<std::string> check_store_name(std::string_view name);

// The one in-memory instance of each store file of a folder, shared by the UI layer's
// calls and native code. Changed stores are saved again after a quiet period
// (auto-save); the UI layer still saves explicitly after each change.
class KvStoreRegistry {
 public:
  explicit KvStoreRegistry(std::filesystem::path folder, std::chrono::milliseconds autosave_delay =
                                                             std::chrono::milliseconds(100));
  ~KvStoreRegistry();  // saves every changed store before returning
  KvStoreRegistry(const KvStoreRegistry&) = delete;
  KvStoreRegistry& operator=(const KvStoreRegistry&) = delete;

  // The application data folder's registry, for the whole process.
  static KvStoreRegistry& global();

  // Loads the file on first use; later calls return the same instance. A failed load
  // is not remembered, so the next call tries again.
  Result<std::shared_ptr<KvStore>> open(std::string_view name);
  const std::filesystem::path& folder() const { return folder_; }
  // Saves every store with unsaved changes (before an exec, say), failed auto-saves too.
  void flush() { flush_pending(); }

 private:
  void schedule_autosave(const std::shared_ptr<KvStore>& store);
  void autosave_loop(std::stop_token stop);
  void flush_pending();

  const std::filesystem::path folder_;
  const std::chrono::milliseconds delay_;
  std::mutex open_mutex_;  // serialises first loads, without holding up auto-saves
  std::mutex mutex_;       // guards stores_ and due_
  std::condition_variable_any wake_;
  std::map<std::string, std::shared_ptr<KvStore>, std::less<>> stores_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> due_;
  std::map<std::string, int, std::less<>> failures_;  // failed auto-saves in a row, by file
  static constexpr std::chrono::milliseconds kRetryFirst{500};
  static constexpr std::chrono::milliseconds kRetryLongest{60000};
  std::jthread autosaver_;  // last member: stops before the rest is destroyed
};

}  // namespace velmora

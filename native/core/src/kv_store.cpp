/*
 * Keeps JSON objects in files, one KvStore per file, and saves them durably. A store holds its
 * object in memory under one mutex; generation_ counts changes and saved_generation_ the last one
 * written, so save_if_changed can skip clean stores. set, erase and clear call the change
 * listener, which the registry uses to schedule a debounced save on its autosave thread, while the
 * *_and_save variants write at once. Saves go through a private temp file, fsync, rename and a
 * folder fsync. The registry hands out one shared store per file name and saves every dirty store
 * when it is destroyed.
 */
#include "velmora/core/kv_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "velmora/core/app_paths.hpp"
#include "velmora/core/thread_name.hpp"
#include "velmora/core/unique_fd.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::mutex g_hook_mutex;
std::function<void(KvStore::SaveStage)> g_save_hook;

// The hook is copied under the lock and called outside it, so it may itself replace the hook.
void save_hook(KvStore::SaveStage stage) {
  std::function<void(KvStore::SaveStage)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_save_hook;
  }
  if (hook) hook(stage);
}

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// A missing file is not an error: exists stays false and the content is empty.
Result<std::string> read_file(const fs::path& file, bool& exists) {
  exists = false;
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::string();
    return make_error(errno_text(errno));
  }
  exists = true;
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(errno_text(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

// Loops over short writes and EINTR; false leaves the cause in errno.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The rename is only durable once the folder entry itself is on disk.
bool sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

// Removes the temp file unless the write got as far as renaming it.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  // An empty path means keep was called after the rename.
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const fs::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

Result<Unit> write_atomically(const fs::path& file, const std::string& content) {
  const fs::path folder = file.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A name of its own per write: two processes saving one store (say, when the instance
  // lock could not be taken) must never write into the same temp file. mkostemp creates
  // it exclusively with mode 0600, so a planted file or link is never written through.
  std::string pattern = fs::path(file).concat(".tmp-XXXXXX").string();
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.valid()) return make_error(errno_text(errno));
  TempFile temp(pattern);
  save_hook(KvStore::SaveStage::TempOpened);
  // Written in two halves so the test hook sees a temp file that holds only part of the content.
  const std::size_t half = content.size() / 2;
  if (!write_all(fd.get(), content.data(), half)) return make_error(errno_text(errno));
  save_hook(KvStore::SaveStage::TempPartlyWritten);
  if (!write_all(fd.get(), content.data() + half, content.size() - half))
    return make_error(errno_text(errno));
  if (::fsync(fd.get()) != 0) return make_error(errno_text(errno));
  // Closed before the rename, so the file takes its final name only once fully written and synced.
  fd.reset();
  save_hook(KvStore::SaveStage::TempSynced);
  // rename replaces the old file in one step: a reader sees either the old content or the new,
  // never a mix.
  if (::rename(temp.path().c_str(), file.c_str()) != 0) return make_error(errno_text(errno));
  temp.keep();
  save_hook(KvStore::SaveStage::Renamed);
  if (!sync_folder(folder)) return make_error(errno_text(errno));
  return Unit{};
}

std::string file_name(const fs::path& file) {
  return file.filename().string();
}

// Reads the object in `file`; a file that is not a JSON object is set aside.
Result<Json> read_object(const fs::path& file) {
  bool exists = false;
  auto content = read_file(file, exists);
  if (!content) return content.error();
  if (!exists) return Json::object();
  // Parsing without exceptions yields a discarded value on bad JSON, which fails is_object just as
  // an array or a number does.
  Json parsed = Json::parse(*content, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) return parsed;

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The time in milliseconds gives each set-aside copy its own name, of the form
  // name.corrupt-<ms>.
  const fs::path aside = fs::path(file).concat(".corrupt-" + std::to_string(ms));
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    const int err = errno;
    std::fprintf(stderr, "[Store] %s is not a JSON object and could not be set aside: %s\n",
                 file.c_str(), errno_text(err).c_str());
  } else {
    std::fprintf(stderr, "[Store] %s is not a JSON object; moved to %s, starting empty\n",
                 file.c_str(), aside.c_str());
  }
  // Either way the store starts empty, and its next save writes a fresh object to the file.
  return Json::object();
}

}  // namespace

Result<std::shared_ptr<KvStore>> KvStore::load(std::filesystem::path file) {
  auto data = read_object(file);
  if (!data)
    return make_error("Failed to open store " + file_name(file) + ": " + data.error().message);
  std::shared_ptr<KvStore> store(new KvStore(std::move(file)));
  store->data_ = std::move(*data);
  return store;
}

std::optional<Json> KvStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

// put and remove change the data without calling the listener; set, erase and the *_and_save
// variants decide that.
void KvStore::put(const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  data_[key] = std::move(value);
  ++generation_;
}

bool KvStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  const bool existed = data_.erase(key) > 0;
  // Erasing an absent key changes nothing and leaves the generation as it was.
  if (existed) ++generation_;
  return existed;
}

void KvStore::set(const std::string& key, Json value) {
  put(key, std::move(value));
  changed();
}

bool KvStore::erase(const std::string& key) {
  const bool existed = remove(key);
  if (existed) changed();
  return existed;
}

bool KvStore::has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return data_.contains(key);
}

std::vector<std::string> KvStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(data_.size());
  for (const auto& [key, value] : data_.items()) out.push_back(key);
  return out;
}

Json KvStore::values() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& [key, value] : data_.items()) out.push_back(value);
  return out;
}

Json KvStore::entries() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& [key, value] : data_.items()) out.push_back(Json::array({key, value}));
  return out;
}

std::size_t KvStore::size() const {
  std::lock_guard lock(mutex_);
  return data_.size();
}

void KvStore::clear() {
  {
    std::lock_guard lock(mutex_);
    data_ = Json::object();
    ++generation_;
  }
  changed();
}

Result<Unit> KvStore::reload() {
  // Under the save lock, so a save in flight cannot land after the read.
  std::lock_guard saving(save_mutex_);
  auto data = read_object(file_);
  if (!data)
    return make_error("Failed to reload store " + file_name(file_) + ": " + data.error().message);
  std::lock_guard lock(mutex_);
  data_ = std::move(*data);
  // The reloaded data counts as saved, so save_if_changed skips it until the next change.
  saved_generation_ = ++generation_;
  return Unit{};
}

Result<Unit> KvStore::save() {
  std::lock_guard saving(save_mutex_);
  std::string content;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // The data and its generation are taken together under the lock.
    content = data_.dump(-1, ' ', false, Json::error_handler_t::replace);
    generation = generation_;
  }
  // The file is written outside the data lock: readers and writers are not held up by fsync.
  if (auto written = write_atomically(file_, content); !written)
    return make_error("Failed to save store " + file_name(file_) + ": " + written.error().message);
  std::lock_guard lock(mutex_);
  // Changes made while the file was written keep generation_ ahead: snapshot at 5, a put makes 6,
  // saved becomes 5, so save_if_changed saves again.
  if (generation > saved_generation_) saved_generation_ = generation;
  return Unit{};
}

Result<Unit> KvStore::save_if_changed() {
  {
    std::lock_guard lock(mutex_);
    if (generation_ == saved_generation_) return Unit{};
  }
  return save();
}

// On a failed save, the change goes to the listener, which in the registry schedules an auto-save
// retry.
Result<Unit> KvStore::save_or_leave_to_listener(bool changed_anything) {
  auto saved = save();
  if (!saved && changed_anything) changed();
  return saved;
}

Result<Unit> KvStore::set_and_save(const std::string& key, Json value) {
  put(key, std::move(value));
  return save_or_leave_to_listener(true);
}

Result<bool> KvStore::erase_and_save(const std::string& key) {
  const bool existed = remove(key);
  // A failed save is returned as the error even though the key is already gone from memory.
  if (auto saved = save_or_leave_to_listener(existed); !saved) return saved.error();
  return existed;
}

void KvStore::on_change(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

// Copied under the lock and called outside it, so the listener may use the store again.
void KvStore::changed() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener();
}

void KvStore::set_save_hook_for_tests(std::function<void(SaveStage)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_save_hook = std::move(hook);
}

// Rejects empty names, . and .., and any name with a slash, backslash or NUL, so folder / name
// cannot leave the folder.
std::optional<std::string> check_store_name(std::string_view name) {
  const bool bad = name.empty() || name == "." || name == ".." ||
                   name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (!bad) return std::nullopt;
  std::string shown;
  // A NUL is shown as \0 so the message stays readable.
  for (char c : name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return "Invalid store file name: " + shown;
}

KvStoreRegistry::KvStoreRegistry(std::filesystem::path folder,
                                 std::chrono::milliseconds autosave_delay)
    : folder_(std::move(folder)), delay_(autosave_delay), autosaver_([this](std::stop_token stop) {
        name_this_thread("vm-autosave");
        autosave_loop(stop);
      }) {}

// The autosave thread is joined before the final flush, and the listeners are cleared after it, so
// later changes to stores still held elsewhere no longer call into this registry.
KvStoreRegistry::~KvStoreRegistry() {
  autosaver_.request_stop();
  autosaver_.join();
  flush_pending();
  std::lock_guard lock(mutex_);
  for (auto& [name, store] : stores_) store->on_change(nullptr);
}

KvStoreRegistry& KvStoreRegistry::global() {
  static KvStoreRegistry registry(app_data_dir());
  return registry;
}

Result<std::shared_ptr<KvStore>> KvStoreRegistry::open(std::string_view name) {
  if (auto problem = check_store_name(name)) return make_error(*problem);
  // Checked once without open_mutex_ for the common case, then again under it.
  auto cached = [&]() -> std::shared_ptr<KvStore> {
    std::lock_guard lock(mutex_);
    auto it = stores_.find(name);
    return it == stores_.end() ? nullptr : it->second;
  };
  if (auto store = cached()) return store;
  // Held across the load so two first opens of one file cannot make two instances.
  std::lock_guard opening(open_mutex_);
  if (auto store = cached()) return store;
  auto loaded = KvStore::load(folder_ / std::string(name));
  if (!loaded) return loaded.error();
  std::shared_ptr<KvStore> store = *loaded;
  std::weak_ptr<KvStore> weak = store;
  // The listener holds the store weakly, since the store owns the listener and a strong pointer
  // would form a cycle.
  store->on_change([this, weak] {
    if (auto s = weak.lock()) schedule_autosave(s);
  });
  std::lock_guard lock(mutex_);
  stores_.emplace(std::string(name), store);
  return store;
}

// Keyed by file name, which equals the name open used as the stores_ key.
void KvStoreRegistry::schedule_autosave(const std::shared_ptr<KvStore>& store) {
  {
    std::lock_guard lock(mutex_);
    // Debounced: every change pushes the save back by the full delay.
    due_[file_name(store->file())] = std::chrono::steady_clock::now() + delay_;
  }
  wake_.notify_all();
}

void KvStoreRegistry::autosave_loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      // Sleeps until a save is scheduled or the stop is requested.
      wake_.wait(lock, stop, [this] { return !due_.empty(); });
      continue;
    }
    auto next = due_.begin()->second;
    // The earliest due time decides how long to sleep.
    for (const auto& [name, when] : due_) next = std::min(next, when);
    if (std::chrono::steady_clock::now() < next) {
      // The predicate is always false, so only the deadline, a notify or the stop ends the wait,
      // and the loop then looks at due_ again.
      wake_.wait_until(lock, stop, next, [] { return false; });
      continue;
    }
    std::vector<std::shared_ptr<KvStore>> ready;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->second <= now) {
        // at finds the store because due_ keys come from stores opened under the same name.
        ready.push_back(stores_.at(it->first));
        it = due_.erase(it);
      } else {
        ++it;
      }
    }
    // Saves run unlocked, so changes and new schedules are not held up by the disk.
    lock.unlock();
    std::vector<std::shared_ptr<KvStore>> failed;
    for (const auto& store : ready) {
      if (auto saved = store->save_if_changed(); !saved) {
        std::fprintf(stderr, "[Store] Auto-save failed: %s\n", saved.error().message.c_str());
        failed.push_back(store);
      } else {
        std::lock_guard done(mutex_);
        failures_.erase(file_name(store->file()));
      }
    }
    lock.lock();
    // A full disk or a failing device may recover: the change is kept and tried again,
    // less often each time, until it lands (or the registry goes, which saves it once more).
    for (const auto& store : failed) {
      const std::string name = file_name(store->file());
      // Attempts are capped at 7, which keeps the shift small: the first failure waits
      // kRetryFirst, the third four times that, never longer than kRetryLongest.
      const int attempts = std::min(++failures_[name], 7);
      const auto wait = std::min(kRetryFirst * (1 << (attempts - 1)), kRetryLongest);
      // emplace keeps a due time that a newer change set while the lock was released.
      due_.emplace(name, std::chrono::steady_clock::now() + wait);
    }
  }
}

void KvStoreRegistry::flush_pending() {
  // Every store with unsaved changes, not only those due: a change whose auto-save failed
  // waits for its retry, and the page already believes it done.
  std::vector<std::shared_ptr<KvStore>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, store] : stores_) all.push_back(store);
    // Clearing due_ drops pending schedules; save_if_changed below writes only stores with unsaved
    // changes.
    due_.clear();
  }
  for (const auto& store : all) {
    if (auto saved = store->save_if_changed(); !saved)
      std::fprintf(stderr, "[Store] Auto-save failed: %s\n", saved.error().message.c_str());
  }
}

}  // namespace velmora

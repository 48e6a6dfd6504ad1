/*
 * Registers the store facilities as deferred commands sharing one StoreQueues object. A call
 * checks its file name on the calling thread, then submits a job to that name's serial queue on
 * the worker pool. The job opens the store through the registry, runs the facility's operation on
 * its own copy of the arguments, serializes the result, and posts the reply to the main thread.
 * Queues are created on first use and are never removed.
 */
#include "commands/store_facility.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velmora/core/serial_queue.hpp"

namespace velmora {
namespace {

// Gets the call's own copy of the arguments, so a value can be moved into the store.
using Operation = std::function<Result<Json>(KvStore&, Json& args)>;

// One serial queue per file name keeps each file's calls in call order.
class StoreQueues : public std::enable_shared_from_this<StoreQueues> {
 public:
  StoreQueues(WorkerPool& pool, MainThread& main, KvStoreRegistry& stores)
      : pool_(pool), main_(main), stores_(stores) {}

  void run(const CommandArgs& args, Reply reply, const Operation& operation) {
    const std::string& name = args.text("path");
    // A bad name is answered at once, before any queue is created for it.
    if (auto problem = check_store_name(name)) {
      reply(make_error(*problem));
      return;
    }
    // The job holds the queues, not a bare `this`: at exit the pool may drain it after
    // the registry that owns this facility is gone.
    queue(name).submit([self = shared_from_this(), name, object = args.object(),
                        reply = std::move(reply), operation]() mutable {
      // Serialized here on the worker, so the main thread only has to deliver the finished answer.
      SerializedResult answer = serialize([&]() -> Result<Json> {
        // The store is opened through the registry on every call, and an open failure becomes the
        // reply instead of running the operation.
        auto store = self->stores_.open(name);
        if (!store) return store.error();
        return operation(**store, object);
      }());
      // The reply is always invoked on the main thread, whichever worker ran the job.
      self->main_.post([reply = std::move(reply), answer = std::move(answer)]() mutable {
        reply(std::move(answer));
      });
    });
  }

 private:
  SerialQueue& queue(const std::string& name) {
    // The lock guards only the map. The returned reference stays valid because entries are never
    // erased and each unique_ptr keeps its queue at a fixed address.
    std::lock_guard lock(mutex_);
    auto it = queues_.find(name);
    if (it == queues_.end()) it = queues_.emplace(name, std::make_unique<SerialQueue>(pool_)).first;
    return *it->second;
  }

  WorkerPool& pool_;
  MainThread& main_;
  KvStoreRegistry& stores_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<SerialQueue>> queues_;
};

// Reads the key by reference, without a copy; it relies on the text key that every key-taking
// facility declares in its spec.
const std::string& key_of(const Json& args) {
  return args["key"].get_ref<const std::string&>();
}

// Turns a unit result into null, or into the store's error.
Result<Json> done(Result<Unit> r) {
  if (!r) return r.error();
  return Json(nullptr);
}

}  // namespace

void register_store_facility(CommandRegistry& registry, WorkerPool& pool, MainThread& main,
                             KvStoreRegistry& stores) {
  using enum ArgType;
  // Shared, so that queued jobs holding shared_from_this keep the queues alive after registration
  // returns.
  auto queues = std::make_shared<StoreQueues>(pool, main, stores);
  const ArgSpec path{"path", Text}, key{"key", Text}, value{"value", Any};

  struct Facility {
    const char* name;
    std::vector<ArgSpec> args;
    Operation operation;
  };
  // Each row pairs a facility name and its argument spec with the operation its queued job runs.
  const Facility facilities[] = {
      {"store:open", {path}, [](KvStore&, Json&) -> Result<Json> { return Json(nullptr); }},
      {"store:get",
       {path, key},
       [](KvStore& s, Json& a) -> Result<Json> {
         auto found = s.get(key_of(a));
         // A missing key answers found false with a null value, so a stored null can be told apart
         // from an absent key.
         return Json{{"found", found.has_value()}, {"value", found ? std::move(*found) : Json()}};
       }},
      {"store:set",
       {path, key, value},
       [](KvStore& s, Json& a) -> Result<Json> {
         // The value is moved out of the job's own argument copy, which is not read again.
         s.set(key_of(a), std::move(a["value"]));
         return Json(nullptr);
       }},
      {"store:delete",
       {path, key},
       [](KvStore& s, Json& a) -> Result<Json> { return Json(s.erase(key_of(a))); }},
      {"store:has",
       {path, key},
       [](KvStore& s, Json& a) -> Result<Json> { return Json(s.has(key_of(a))); }},
      {"store:keys", {path}, [](KvStore& s, Json&) -> Result<Json> { return Json(s.keys()); }},
      {"store:values", {path}, [](KvStore& s, Json&) -> Result<Json> { return s.values(); }},
      {"store:entries", {path}, [](KvStore& s, Json&) -> Result<Json> { return s.entries(); }},
      {"store:length", {path}, [](KvStore& s, Json&) -> Result<Json> { return Json(s.size()); }},
      {"store:clear",
       {path},
       [](KvStore& s, Json&) -> Result<Json> {
         s.clear();
         return Json(nullptr);
       }},
      {"store:reset",
       {path},
       [](KvStore& s, Json&) -> Result<Json> {
         // Same effect as store:clear.
         s.clear();
         return Json(nullptr);
       }},
      {"store:reload", {path}, [](KvStore& s, Json&) -> Result<Json> { return done(s.reload()); }},
      {"store:save", {path}, [](KvStore& s, Json&) -> Result<Json> { return done(s.save()); }},
      // A change written to disk at once is one call, not two: every call wakes both
      // processes, and these run every few seconds while a timer runs.
      {"store:set_and_save",
       {path, key, value},
       [](KvStore& s, Json& a) -> Result<Json> {
         return done(s.set_and_save(key_of(a), std::move(a["value"])));
       }},
      {"store:delete_and_save",
       {path, key},
       [](KvStore& s, Json& a) -> Result<Json> {
         // Answers whether the key existed, or the error from saving.
         auto existed = s.erase_and_save(key_of(a));
         if (!existed) return existed.error();
         return Json(*existed);
       }},
  };
  // Every facility is registered as deferred; its reply is called later, from the queued job
  // through the main thread.
  for (const auto& f : facilities) {
    registry.add_deferred_facility(
        {f.name, CommandMode::Deferred, f.args},
        [queues, operation = f.operation](const CommandArgs& args, Reply reply) {
          queues->run(args, std::move(reply), operation);
        });
  }
}

}  // namespace velmora

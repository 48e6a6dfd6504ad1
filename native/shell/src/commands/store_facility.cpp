#include "commands/store_facility.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velmora/core/serial_queue.hpp"

namespace velmora {
namespace {

using Operation = std::function<Result<Json>(KvStore&, const CommandArgs&)>;

// One serial queue per file name keeps each file's calls in call order.
class StoreQueues {
 public:
  StoreQueues(WorkerPool& pool, MainThread& main, KvStoreRegistry& stores)
      : pool_(pool), main_(main), stores_(stores) {}

  void run(const CommandArgs& args, Reply reply, const Operation& operation) {
    const std::string& name = args.text("path");
    if (auto problem = check_store_name(name)) {
      reply(make_error(*problem));
      return;
    }
    queue(name).submit([this, name, args, reply = std::move(reply), operation]() mutable {
      SerializedResult answer = serialize([&]() -> Result<Json> {
        auto store = stores_.open(name);
        if (!store) return store.error();
        return operation(**store, args);
      }());
      main_.post([reply = std::move(reply), answer = std::move(answer)]() mutable {
        reply(std::move(answer));
      });
    });
  }

 private:
  SerialQueue& queue(const std::string& name) {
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

Result<Json> done(Result<Unit> r) {
  if (!r) return r.error();
  return Json(nullptr);
}

}  // namespace

void register_store_facility(CommandRegistry& registry, WorkerPool& pool, MainThread& main,
                             KvStoreRegistry& stores) {
  using enum ArgType;
  auto queues = std::make_shared<StoreQueues>(pool, main, stores);
  const ArgSpec path{"path", Text}, key{"key", Text}, value{"value", Any};

  struct Facility {
    const char* name;
    std::vector<ArgSpec> args;
    Operation operation;
  };
  const Facility facilities[] = {
      {"store:open",
       {path},
       [](KvStore&, const CommandArgs&) -> Result<Json> { return Json(nullptr); }},
      {"store:get",
       {path, key},
       [](KvStore& s, const CommandArgs& a) -> Result<Json> {
         auto found = s.get(a.text("key"));
         return Json{{"found", found.has_value()}, {"value", found ? std::move(*found) : Json()}};
       }},
      {"store:set",
       {path, key, value},
       [](KvStore& s, const CommandArgs& a) -> Result<Json> {
         s.set(a.text("key"), a.raw("value"));
         return Json(nullptr);
       }},
      {"store:delete",
       {path, key},
       [](KvStore& s, const CommandArgs& a) -> Result<Json> {
         return Json(s.erase(a.text("key")));
       }},
      {"store:has",
       {path, key},
       [](KvStore& s, const CommandArgs& a) -> Result<Json> { return Json(s.has(a.text("key"))); }},
      {"store:keys",
       {path},
       [](KvStore& s, const CommandArgs&) -> Result<Json> { return Json(s.keys()); }},
      {"store:values",
       {path},
       [](KvStore& s, const CommandArgs&) -> Result<Json> { return s.values(); }},
      {"store:entries",
       {path},
       [](KvStore& s, const CommandArgs&) -> Result<Json> { return s.entries(); }},
      {"store:length",
       {path},
       [](KvStore& s, const CommandArgs&) -> Result<Json> { return Json(s.size()); }},
      {"store:clear",
       {path},
       [](KvStore& s, const CommandArgs&) -> Result<Json> {
         s.clear();
         return Json(nullptr);
       }},
      {"store:reset",
       {path},
       [](KvStore& s, const CommandArgs&) -> Result<Json> {
         s.clear();
         return Json(nullptr);
       }},
      {"store:reload",
       {path},
       [](KvStore& s, const CommandArgs&) -> Result<Json> { return done(s.reload()); }},
      {"store:save",
       {path},
       [](KvStore& s, const CommandArgs&) -> Result<Json> { return done(s.save()); }},
  };
  for (const auto& f : facilities) {
    registry.add_deferred_facility(
        {f.name, CommandMode::Deferred, f.args},
        [queues, operation = f.operation](const CommandArgs& args, Reply reply) {
          queues->run(args, std::move(reply), operation);
        });
  }
}

}  // namespace velmora

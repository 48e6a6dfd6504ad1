#pragma once

#include <functional>
#include <map>
#include <string>

#include "velmora/core/command_args.hpp"
#include "velmora/core/command_catalogue.hpp"
#include "velmora/core/result.hpp"
#include "velmora/core/worker_pool.hpp"

namespace velmora {

// The answer to one call: the result already serialised to JSON text, or the error text.
using SerializedResult = Result<std::string>;
using Reply = std::function<void(SerializedResult)>;

using CommandBody = std::function<Result<Json>(const CommandArgs&)>;
// A deferred body answers by itself, later, on the main thread.
using DeferredBody = std::function<void(const CommandArgs&, Reply)>;

// Names, argument schemas and bodies of everything the UI layer can call. Only
// catalogue commands and explicitly declared shell facilities can have a body; a
// catalogue command without a body is rejected like an unknown name.
class CommandRegistry {
 public:
  CommandRegistry();  // declares the whole command catalogue

  // Throws std::logic_error for a name that is not declared or already has a body:
  // both are programming errors that must fail at start-up, not at call time.
  void add(const std::string& name, CommandBody body);
  void add_deferred(const std::string& name, DeferredBody body);
  // Declares a shell facility (not in the command catalogue) and its body.
  void add_facility(CommandSpec spec, CommandBody body);
  void add_deferred_facility(CommandSpec spec, DeferredBody body);

  bool has_body(const std::string& name) const {
    return name == kBatchCommand || (entries_.count(name) && entries_.at(name).has_body());
  }

  // Checks the call and runs it per its mode. Every path calls `reply` exactly once,
  // on the main thread (synchronously for rejections and sync commands).
  void dispatch(const std::string& name, const Json& args, WorkerPool& pool, MainThread& main,
                Reply reply) const;

 private:
  struct Entry {
    CommandSpec spec;
    CommandBody body;
    DeferredBody deferred;
    bool has_body() const { return static_cast<bool>(body) || static_cast<bool>(deferred); }
  };
  Entry& declared(const std::string& name);
  // Runs each call of a batch as if it had come alone (its own checks, mode and failure text)
  // and answers once every call has.
  void dispatch_batch(const Json& calls, WorkerPool& pool, MainThread& main, Reply reply) const;
  void declare(CommandSpec spec);

  std::map<std::string, Entry, std::less<>> entries_;
};

SerializedResult serialize(const Result<Json>& result);

}  // namespace velmora

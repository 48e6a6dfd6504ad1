#include "velmora/core/command_registry.hpp"

#include <exception>
#include <memory>
#include <stdexcept>

namespace velmora {

CommandRegistry::CommandRegistry() {
  for (const auto& spec : command_catalogue()) declare(spec);
}

void CommandRegistry::declare(CommandSpec spec) {
  const std::string name = spec.name;
  if (!entries_.emplace(name, Entry{std::move(spec), {}, {}}).second)
    throw std::logic_error("command declared twice: " + name);
}

CommandRegistry::Entry& CommandRegistry::declared(const std::string& name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) throw std::logic_error("command not declared: " + name);
  if (it->second.has_body()) throw std::logic_error("command registered twice: " + name);
  return it->second;
}

void CommandRegistry::add(const std::string& name, CommandBody body) {
  auto& entry = declared(name);
  if (entry.spec.mode == CommandMode::Deferred)
    throw std::logic_error("deferred command needs a deferred body: " + name);
  entry.body = std::move(body);
}

void CommandRegistry::add_deferred(const std::string& name, DeferredBody body) {
  auto& entry = declared(name);
  if (entry.spec.mode != CommandMode::Deferred)
    throw std::logic_error("command is not deferred: " + name);
  entry.deferred = std::move(body);
}

void CommandRegistry::add_facility(CommandSpec spec, CommandBody body) {
  const std::string name = spec.name;
  declare(std::move(spec));
  add(name, std::move(body));
}

void CommandRegistry::add_deferred_facility(CommandSpec spec, DeferredBody body) {
  const std::string name = spec.name;
  spec.mode = CommandMode::Deferred;
  declare(std::move(spec));
  add_deferred(name, std::move(body));
}

SerializedResult serialize(const Result<Json>& result) {
  if (!result.ok()) return result.error();
  try {
    return result.value().dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return make_error(std::string("Failed to serialise result: ") + e.what());
  }
}

namespace {
Result<Json> run_body(const CommandBody& body, const CommandArgs& args) {
  try {
    return body(args);
  } catch (const std::exception& e) {
    // A body that throws still answers; the bridge must never leave a call unanswered.
    return make_error(e.what());
  }
}
}  // namespace

void CommandRegistry::dispatch(const std::string& name, const Json& args, WorkerPool& pool,
                               MainThread& main, Reply reply) const {
  auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.has_body()) {
    reply(make_error("Unknown command \"" + name + "\""));
    return;
  }
  const Entry& entry = it->second;
  if (auto problem = check_args(entry.spec, args)) {
    reply(make_error(*problem));
    return;
  }
  CommandArgs call_args(args.is_null() ? Json::object() : args);
  switch (entry.spec.mode) {
    case CommandMode::Sync:
      reply(serialize(run_body(entry.body, call_args)));
      return;
    case CommandMode::Deferred:
      try {
        entry.deferred(call_args, reply);
      } catch (const std::exception& e) {
        reply(make_error(e.what()));
      }
      return;
    case CommandMode::Async: {
      auto shared_reply = std::make_shared<Reply>(std::move(reply));
      pool.submit([body = entry.body, call_args = std::move(call_args), shared_reply, &main] {
        auto answer = std::make_shared<SerializedResult>(serialize(run_body(body, call_args)));
        main.post([shared_reply, answer] { (*shared_reply)(std::move(*answer)); });
      });
      return;
    }
  }
}

}  // namespace velmora

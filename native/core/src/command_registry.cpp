/*
 * Holds every command by name with its spec and body, and answers bridge calls through a Reply.
 * The constructor declares the catalogue; add and add_deferred then attach one body per declared
 * name, and the facility variants declare and attach in one step. dispatch checks the arguments,
 * then runs Sync bodies inline, hands the Reply to Deferred bodies, and sends Async bodies to the
 * worker pool with the answer posted back to the main thread. The batch command is run by the
 * registry itself: each call goes back through dispatch, and BatchAnswers joins the replies into
 * one JSON array.
 */
#include "velmora/core/command_registry.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velmora {

CommandRegistry::CommandRegistry() {
  for (const auto& spec : command_catalogue()) declare(spec);
}

void CommandRegistry::declare(CommandSpec spec) {
  const std::string name = spec.name;
  // emplace leaves an existing entry alone and reports false, so a name declared twice throws
  // instead of replacing its spec.
  if (!entries_.emplace(name, Entry{std::move(spec), {}, {}}).second)
    throw std::logic_error("command declared twice: " + name);
}

// Finds a declared name that has no body yet; every other case throws logic_error.
CommandRegistry::Entry& CommandRegistry::declared(const std::string& name) {
  if (name == kBatchCommand)
    throw std::logic_error("the registry runs this command itself: " + name);
  auto it = entries_.find(name);
  if (it == entries_.end()) throw std::logic_error("command not declared: " + name);
  if (it->second.has_body()) throw std::logic_error("command registered twice: " + name);
  return it->second;
}

void CommandRegistry::add(const std::string& name, CommandBody body) {
  auto& entry = declared(name);
  // A Deferred spec must get a DeferredBody, since dispatch calls entry.deferred for that mode and
  // entry.body for the others.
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
    // Compact JSON; invalid UTF-8 in strings is replaced instead of throwing, and any other
    // exception from dump becomes an error answer.
    return result.value().dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return make_error(std::string("Failed to serialise result: ") + e.what());
  }
}

namespace {
const std::string kBusyText = "Too many calls are waiting; not run: ";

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
  if (name == kBatchCommand) {
    if (auto problem = check_args(entries_.at(name).spec, args)) {
      reply(make_error(*problem));
      return;
    }
    dispatch_batch(args.at("calls"), pool, main, std::move(reply));
    return;
  }
  auto it = entries_.find(name);
  // A name that was declared but never given a body is reported as unknown, the same as an
  // undeclared name.
  if (it == entries_.end() || !it->second.has_body()) {
    reply(make_error("Unknown command \"" + name + "\""));
    return;
  }
  const Entry& entry = it->second;
  if (auto problem = check_args(entry.spec, args)) {
    reply(make_error(*problem));
    return;
  }
  // Null arguments reach the body as an empty object; check_args lets them through only for specs
  // with no keys.
  CommandArgs call_args(args.is_null() ? Json::object() : args);
  switch (entry.spec.mode) {
    case CommandMode::Sync:
      reply(serialize(run_body(entry.body, call_args)));
      return;
    case CommandMode::Deferred:
      try {
        // The deferred body owns the reply and answers when ready; a throw from the call itself is
        // answered here instead.
        entry.deferred(call_args, reply);
      } catch (const std::exception& e) {
        reply(make_error(e.what()));
      }
      return;
    case CommandMode::Async:
      // The reply goes to the worker and comes back inside the posted answer, so the main
      // thread is always the one that lets go of it: it holds the page's WebKit objects.
      auto shared = std::make_shared<Reply>(std::move(reply));
      // The job copies the body and holds main by reference, so main must outlive every queued
      // job. If try_submit refuses the job, the reply is still in shared and is answered at once
      // on the calling thread.
      std::function<void()> job = [body = entry.body, call_args = std::move(call_args), shared,
                                   &main]() mutable {
        SerializedResult answer = serialize(run_body(body, call_args));
        main.post([reply = std::exchange(*shared, nullptr), answer = std::move(answer)]() mutable {
          reply(std::move(answer));
        });
      };
      // A full queue refuses the call at once rather than keeping it for minutes.
      if (!pool.try_submit(job)) (*shared)(make_error(kBusyText + name));
      return;
  }
}

namespace {

// The answers of one batch as they come in, from any mode's reply path.
struct BatchAnswers {
  explicit BatchAnswers(std::size_t count, Reply done)
      : answers(count), remaining(count), reply(std::move(done)) {}

  void set(std::size_t index, SerializedResult result) {
    std::unique_lock lock(mutex);
    // Only the first answer for an index counts, so remaining drops exactly once per call.
    if (answers[index]) return;  // a body that answers twice is answered once
    answers[index] = std::move(result);
    // The last answer composes and sends outside the lock; with three calls, the third set brings
    // remaining from 1 to 0.
    if (--remaining != 0) return;
    lock.unlock();
    reply(compose());
  }

  std::string compose() const {
    std::string out = "[";
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (i != 0) out += ',';
      const SerializedResult& answer = *answers[i];
      // Ok answers are already serialised JSON and go in as they are; error messages are quoted
      // through Json.
      if (answer.ok())
        out += "{\"ok\":" + answer.value() + "}";
      else
        out += "{\"error\":" +
               Json(answer.error().message).dump(-1, ' ', false, Json::error_handler_t::replace) +
               "}";
    }
    return out + "]";
  }

  std::mutex mutex;
  std::vector<std::optional<SerializedResult>> answers;
  std::size_t remaining;
  Reply reply;
};

}  // namespace

void CommandRegistry::dispatch_batch(const Json& calls, WorkerPool& pool, MainThread& main,
                                     Reply reply) const {
  // An empty list answers [] at once, since with a count of zero no set would ever bring remaining
  // to zero and send the reply.
  if (calls.empty()) {
    reply(std::string("[]"));
    return;
  }
  if (calls.size() > kBatchMaxCalls) {
    reply(make_error("A batch holds at most " + std::to_string(kBatchMaxCalls) + " calls"));
    return;
  }
  // Each per-call Reply holds the shared answers, so they live until the last call, possibly on
  // another thread, has answered.
  auto answers = std::make_shared<BatchAnswers>(calls.size(), std::move(reply));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Json& call = calls[i];
    Reply one = [answers, i](SerializedResult result) { answers->set(i, std::move(result)); };
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
      one(make_error("Malformed batch call"));
      continue;
    }
    const std::string name = call["cmd"].get<std::string>();
    if (name == kBatchCommand) {
      one(make_error("A batch cannot hold another batch"));
      continue;
    }
    dispatch(name, call.contains("args") ? call["args"] : Json(), pool, main, std::move(one));
  }
}

}  // namespace velmora

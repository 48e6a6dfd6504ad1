#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class ArgType { Text, Boolean, Countdown, List, Object, Choice, Integer, Any };

struct ArgSpec {
  std::string key;
  ArgType type = ArgType::Text;
  std::vector<std::string> choices = {};  // only for ArgType::Choice
};

enum class CommandMode {
  Sync,      // runs on the main thread while the call is dispatched
  Async,     // runs on the worker pool; the answer is posted back to the main thread
  Deferred,  // the body answers later by itself, always on the main thread
};

struct CommandSpec {
  std::string name;
  CommandMode mode = CommandMode::Sync;
  std::vector<ArgSpec> args = {};
};

// The one command that carries other calls; the registry runs it itself.
inline constexpr std::string_view kBatchCommand = "batch";
// More calls than this in one batch are refused whole: a page never makes that many in a tick.
inline constexpr std::size_t kBatchMaxCalls = 64;

// The native command contract the UI layer may call: names, argument keys and modes.
const std::vector<CommandSpec>& command_catalogue();

}  // namespace velmora

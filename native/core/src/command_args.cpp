/*
 * Checks a command's JSON arguments against the keys and types listed in its spec and returns the
 * first problem as a message, or nothing when all fit. check_args walks the spec's keys in order,
 * matches tests each value and expectation phrases what was wanted. Null arguments stand for an
 * empty object, so they pass only for a spec with no keys.
 */
#include "velmora/core/command_args.hpp"

#include <limits>

namespace velmora {
namespace {

// Whole numbers from 0 to 4294967295 pass, stored either as unsigned or as a float with no
// fraction: 5.0 passes, while 5.5 and 4294967296 fail.
bool is_countdown(const Json& v) {
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
  if (v.is_number_integer()) return false;  // signed integers that reach here are negative
  if (v.is_number_float()) {
    // JavaScript sends 5 as 5 but may send 5.0; accept integral values only.
    const double d = v.get<double>();
    // The range is tested first, so the double is converted only when it fits; the round trip then
    // drops any fraction, and 5.5 compares unequal to 5.
    return d >= 0 && d <= std::numeric_limits<std::uint32_t>::max() &&
           d == static_cast<double>(static_cast<std::uint64_t>(d));
  }
  return false;
}

// Completes "must be ..."; a Choice of a and b gives: one of "a", "b".
std::string expectation(const ArgSpec& arg) {
  switch (arg.type) {
    case ArgType::Text:
      return "a text";
    case ArgType::Boolean:
      return "a boolean";
    case ArgType::Countdown:
      return "a non-negative integer that fits in 32 bits";
    case ArgType::List:
      return "a list";
    case ArgType::Object:
      return "an object";
    case ArgType::Integer:
      return "an integer";
    case ArgType::Any:
      return "present";
    case ArgType::Choice: {
      std::string out = "one of";
      for (std::size_t i = 0; i < arg.choices.size(); ++i)
        out += (i ? ", \"" : " \"") + arg.choices[i] + "\"";
      return out;
    }
  }
  return "valid";
}

bool matches(const ArgSpec& arg, const Json& v) {
  switch (arg.type) {
    case ArgType::Text:
      return v.is_string();
    case ArgType::Boolean:
      return v.is_boolean();
    case ArgType::Countdown:
      return is_countdown(v);
    case ArgType::List:
      return v.is_array();
    case ArgType::Object:
      return v.is_object();
    case ArgType::Integer:
      return v.is_number_integer();
    case ArgType::Any:
      return true;  // any JSON value, null included, as long as the key is there
    case ArgType::Choice:
      if (!v.is_string()) return false;
      for (const auto& c : arg.choices)
        if (v.get_ref<const std::string&>() == c) return true;
      return false;
  }
  return false;
}

}  // namespace

std::optional<std::string> check_args(const CommandSpec& spec, const Json& args) {
  if (!args.is_object() && !args.is_null())
    return "Invalid arguments for command " + spec.name + ": expected a JSON object";
  for (const auto& arg : spec.args) {
    // Every key in the spec is required, and the first missing or mismatched one ends the check.
    if (args.is_null() || !args.contains(arg.key))
      return "Invalid arguments for command " + spec.name + ": missing required key \"" + arg.key +
             "\"";
    if (!matches(arg, args.at(arg.key)))
      return "Invalid arguments for command " + spec.name + ": key \"" + arg.key + "\" must be " +
             expectation(arg);
  }
  return std::nullopt;
}

}  // namespace velmora

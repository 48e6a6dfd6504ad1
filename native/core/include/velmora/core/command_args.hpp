#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "velmora/core/command_catalogue.hpp"
#include "velmora/core/json.hpp"

namespace velmora {

// Arguments of one call, already checked against the command's declared keys, so the
// typed getters cannot fail for a declared key.
class CommandArgs {
 public:
  explicit CommandArgs(Json object) : object_(std::move(object)) {}

  const std::string& text(const std::string& key) const {
    return object_.at(key).get_ref<const std::string&>();
  }
  bool boolean(const std::string& key) const { return object_.at(key).get<bool>(); }
  std::uint32_t countdown(const std::string& key) const {
    return object_.at(key).get<std::uint32_t>();
  }
  std::int64_t integer(const std::string& key) const { return object_.at(key).get<std::int64_t>(); }
  bool has(const std::string& key) const { return object_.contains(key); }
  const Json& raw(const std::string& key) const { return object_.at(key); }
  const Json& object() const { return object_; }

 private:
  Json object_;
};

// Nothing when the arguments match the declared keys; otherwise the text naming command and key.
std::optional<std::string> check_args(const CommandSpec& spec, const Json& args);

}  // namespace velmora

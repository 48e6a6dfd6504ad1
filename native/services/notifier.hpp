#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "velmora/core/result.hpp"

namespace velmora {

// Desktop notifications. `done` runs on the main thread once the service has answered.
class Notifier {
 public:
  using Done = std::function<void(Result<Unit>)>;
  virtual ~Notifier() = default;
  virtual void send(const std::string& title, const std::string& body, Done done) = 0;
};

// org.freedesktop.Notifications on the session bus; failures read
// "Failed to show notification: <error>".
std::unique_ptr<Notifier> make_dbus_notifier(std::string app_name, std::filesystem::path icon);

}  // namespace velmora

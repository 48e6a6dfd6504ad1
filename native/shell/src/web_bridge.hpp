#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "velmora/core/command_registry.hpp"
#include "window_registry.hpp"

namespace velmora {

inline constexpr const char* kBridgeHandlerName = "velmora";

// Connects a page's script messages ({cmd, args}) to the command registry. Every
// message is answered exactly once, unless its web view is gone by then.
class WebBridge {
 public:
  WebBridge(const CommandRegistry& registry, WorkerPool& pool, MainThread& main,
            WindowRegistry& windows)
      : registry_(registry), pool_(pool), main_(main), windows_(windows) {}

  // Installs the message handler on a window's content manager.
  void attach(const std::string& label, WebKitUserContentManager* manager);

 private:
  void on_message(const std::string& label, JSCValue* message, WebKitScriptMessageReply* reply);

  const CommandRegistry& registry_;
  WorkerPool& pool_;
  MainThread& main_;
  WindowRegistry& windows_;
};

}  // namespace velmora

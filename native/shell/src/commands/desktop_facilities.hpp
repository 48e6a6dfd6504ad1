#pragma once

#include <functional>

#include "autostart.hpp"
#include "dialogs.hpp"
#include "notifier.hpp"
#include "velmora/core/command_registry.hpp"

namespace velmora {

// What ends or restarts the process; both go through the exit request.
struct ProcessControl {
  std::function<void(int code)> exit;
  std::function<void()> restart;
};

// Desktop facilities of the shell:
//   notification:send     {title, body}                -> null
//   autostart:is_enabled  {}                           -> bool
//   autostart:enable      {}                           -> null  (entry starts with --minimized)
//   autostart:disable     {}                           -> null
//   dialog:message        {title, message, kind?}      -> null, once closed
//   dialog:confirm        {title, message}             -> bool, once answered
//   process:exit          {code?}                      -> null, then the process exits
//   process:restart       {}                           -> null, then the process restarts
// The process operations act after their answer has been sent.
void register_desktop_facilities(CommandRegistry& registry, MainThread& main, Notifier& notifier,
                                 const XdgAutostart& autostart, Dialogs& dialogs,
                                 ProcessControl process);

}  // namespace velmora

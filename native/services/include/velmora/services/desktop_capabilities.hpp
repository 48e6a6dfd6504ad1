#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "velmora/core/command_registry.hpp"
#include "velmora/core/json.hpp"
#include "velmora/services/session_kind.hpp"

namespace velmora {

// One capability of this session as the report states it.
struct CapabilityState {
  std::string state;      // "available", "limited", "unavailable" or "needs_setup"
  std::string mechanism;  // what answers ("XScreenSaver", "ext-idle-notify-v1", …); empty: none
  std::string detail;     // a sentence for people; empty when there is nothing to add
  // Screenshots only: "approved", "denied", "ask" (the desktop will ask) or "not_needed".
  std::optional<std::string> consent;
};
Json to_json(const CapabilityState& capability);

// The capabilities the report names, in its order.
inline constexpr const char* kCapabilityNames[] = {
    "screenshots",  "idle",   "lock", "foreground_window",
    "input_counts", "camera", "tray", "notifications"};

// Filled at start-up by whoever chose each backend; a probe runs when the report is asked
// for (on the main thread: it must only read what its service already knows). The screen
// capture's owner replaces "screenshots" with its own probe.
struct DesktopCapabilities {
  SessionKind session;
  std::map<std::string, std::function<CapabilityState()>> probes;
};

// {"session": {"display", "family", "desktop", "description", "windows"},
//  "capabilities": {name: {"state", "mechanism", "detail", "consent"?}}}; a capability
// without a probe is "unavailable".
Json capability_report(const DesktopCapabilities& capabilities);

// "get_desktop_capabilities".
void register_capability_command(CommandRegistry& registry,
                                 std::shared_ptr<const DesktopCapabilities> capabilities);

}  // namespace velmora

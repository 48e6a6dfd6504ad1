#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "velmora/core/result.hpp"

namespace velmora {

// WebKit's own switch for running web content unconfined. We honour that one rather than a
// second one of ours, so that the log and WebKit can never disagree about the sandbox.
inline constexpr const char* kWebSandboxOptOut = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

// Where this WebKit build looks for its sandbox helpers (fixed when WebKit was compiled).
inline constexpr const char* kBubblewrapProgram = "/usr/bin/bwrap";
inline constexpr const char* kDbusProxyProgram = "/usr/bin/xdg-dbus-proxy";

enum class WebSandboxMode {
  On,           // every web process starts inside bubblewrap
  TurnedOff,    // the user set the opt-out: unconfined, said at every start
  Unavailable,  // the sandbox cannot start here and nobody opted out: the app must not run
};

struct WebSandboxPlan {
  WebSandboxMode mode = WebSandboxMode::Unavailable;
  std::string message;  // the start-up log line; for Unavailable, why and what to do
};

struct WebSandboxEnvironment {
  const char* opt_out = nullptr;  // the opt-out variable's value, null when unset
  bool inside_flatpak = false;    // WebKit then sandboxes through the Flatpak portal instead
};

// Decides before the first web view exists; `probe` runs only when the answer depends on it.
WebSandboxPlan plan_web_sandbox(const WebSandboxEnvironment& env,
                                const std::function<Result<Unit>()>& probe);

// What the web process needs from us beyond what WebKit binds itself. WebKit binds the
// compositor's socket as $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY, which misses a WAYLAND_DISPLAY
// given as a full path (libwayland takes either): the page could then draw nowhere.
std::vector<std::filesystem::path> web_sandbox_binds(const char* wayland_display);

// Starts bubblewrap with fresh namespaces around `true`, as WebKit will for every web process.
// The error carries bubblewrap's own complaint ("Creating new namespace failed: ...").
Result<Unit> probe_bubblewrap(const std::filesystem::path& bubblewrap,
                              const std::filesystem::path& dbus_proxy);

}  // namespace velmora

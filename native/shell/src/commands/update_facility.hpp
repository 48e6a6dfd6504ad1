#pragma once

#include <filesystem>
#include <functional>

#include "velmora/core/command_registry.hpp"
#include "velmora/core/updater.hpp"

namespace velmora {

// Emits an app event into the main window's page (runs on the main thread).
using UpdateEventSink = std::function<void(const std::string& event, const Json& payload)>;

// The build's update configuration: endpoints, public key, this program's version and machine.
UpdaterConfig build_update_config();

// "update:check" (on a worker) answers the offered update or null; "update:download_and_install"
// installs the update of the last check, after its signature is verified, and emits
// "update-download-progress" events ({event: "Started"|"Progress"|"Finished", data}).
// `install_path` is where the running program was started from.
void register_update_facility(CommandRegistry& registry, MainThread& main, UpdateEventSink emit,
                              Fetcher fetch, UrlCheck allowed, UpdaterConfig config,
                              std::filesystem::path install_path);

// Drops answers of checks and downloads still running; called before the shell goes away.
void close_update_facility();

}  // namespace velmora

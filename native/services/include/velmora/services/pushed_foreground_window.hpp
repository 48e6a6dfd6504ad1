#pragma once

#include <filesystem>
#include <memory>

#include "velmora/services/foreground_window.hpp"

namespace velmora {

// The GNOME Shell extension shipped with the package (packaging/linux/gnome-shell-extension):
// it owns this name and tells the focused window as (title, wm_class, pid).
inline constexpr const char* kGnomeExtensionBusName = "com.nordvane.Velmora.Shell";
inline constexpr const char* kGnomeExtensionPath = "/com/nordvane/Velmora/Shell";
inline constexpr const char* kGnomeExtensionInterface = "com.nordvane.Velmora.Shell";

// KWin: a script loaded through org.kde.kwin.Scripting (written into `script_dir`) reports the
// active window's caption, resource class and pid to an object of ours; only KWin's own bus
// name is heard. Null when KWin or its scripting does not answer.
std::shared_ptr<ForegroundWindow> start_kwin_foreground_window(
    const std::filesystem::path& script_dir);

// GNOME: the extension's FocusedWindow and FocusedWindowChanged. Null when it is not running.
std::shared_ptr<ForegroundWindow> start_gnome_extension_foreground_window();

}  // namespace velmora

#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

// One item of a tray menu; an empty id marks a separator.
struct TrayMenuEntry {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string id;       // stable name the tray host knows the icon by
  std::string tooltip;  // also the title hosts show for the item
  std::filesystem::path icon_file;
  std::vector<TrayMenuEntry> menu;
};

struct TrayHandlers {
  std::function<void(const std::string& id)> on_item;
  // A left click, where the host reports it.
  std::function<void()> on_activate;
};

// An icon in the system tray with a fixed menu. Handlers run on the main thread.
class Tray {
 public:
  virtual ~Tray() = default;
  // Whether a tray host shows the icon right now.
  virtual bool shown() const = 0;
};

using TrayFactory = std::function<std::unique_ptr<Tray>(TraySpec, TrayHandlers)>;

// A StatusNotifierItem of our own (menu over com.canonical.dbusmenu); while no
// StatusNotifierWatcher is on the session bus, an XEmbed status icon instead. Needs GTK;
// main thread only.
std::unique_ptr<Tray> make_system_tray(TraySpec spec, TrayHandlers handlers);

}  // namespace velmora

#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "glib_main_thread.hpp"
#include "gobject_ptr.hpp"
#include "session_events.hpp"
#include "velmora/core/command_registry.hpp"
#include "velmora/core/packaged_assets.hpp"
#include "velmora/core/single_instance.hpp"
#include "velmora/core/worker_pool.hpp"
#include "web_bridge.hpp"
#include "window_registry.hpp"

namespace velmora {

class InputCounters;
class InputWatcher;

struct AppOptions {
  bool automation = false;                      // started by WebKitWebDriver
  InputCounters* input_counters = nullptr;      // counted from the first moment of the process
  const InputWatcher* input_watcher = nullptr;  // what it counts (input_availability)
};

// The desktop shell: owns the web context, the windows, the command registry and the
// worker pool for the life of the process.
class App {
 public:
  App(AppOptions options, SingleInstance::Primary instance);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  int run();

 private:
  void register_commands();
  void register_overlay();
  void register_update_commands();
  void create_main_window();
  void setup_step();
  void listen_for_hand_overs();
  WebKitWebView* create_web_view(const std::string& label, WebKitWebView* related = nullptr);

  AppOptions options_;
  SingleInstance::Primary instance_;
  GlibMainThread main_thread_;
  WorkerPool pool_;
  CommandRegistry registry_;
  WindowRegistry windows_;
  AssetTable assets_;
  WebBridge bridge_;
  GObjectPtr<WebKitWebContext> context_;
  GMainLoop* loop_ = nullptr;
  guint hand_over_watch_ = 0;
  SessionEvents session_events_;
};

}  // namespace velmora

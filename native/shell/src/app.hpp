#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <string>

#include "autostart.hpp"
#include "capture_commands.hpp"
#include "dialogs.hpp"
#include "glib_main_thread.hpp"
#include "gobject_ptr.hpp"
#include "notifier.hpp"
#include "session_events.hpp"
#include "tray.hpp"
#include "tray_menu.hpp"
#include "velmora/core/command_registry.hpp"
#include "velmora/core/packaged_assets.hpp"
#include "velmora/core/single_instance.hpp"
#include "velmora/core/worker_pool.hpp"
#include "velmora/services/desktop_capabilities.hpp"
#include "velmora/services/session_kind.hpp"
#include "web_bridge.hpp"
#include "window_registry.hpp"

namespace velmora {

class InputCounters;
class InputWatcher;

struct AppOptions {
  bool automation = false;                        // started by WebKitWebDriver
  InputCounters* input_counters = nullptr;        // counted from the first moment of the process
  const InputWatcher* input_watcher = nullptr;    // what it counts (input_availability)
  bool start_hidden = false;                      // "--minimized": only the tray shows at first
  bool mock_camera = false;                       // test runs: the web view's built-in fake camera
  bool console_to_stdout = false;                 // the page's log lines on our stdout (diagnosis)
  const SessionKind* session = nullptr;           // the start-up probe; a plain X11 one when absent
  bool web_sandbox = true;                        // web processes inside bubblewrap (see main)
  std::filesystem::path page_process_extensions;  // WebKit loads every module found there
};

// The desktop shell: owns the web context, the windows, the command registry and the
// worker pool for the life of the process.
class App {
 public:
  App(AppOptions options, SingleInstance::Primary instance);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The exit code; the caller restarts the program when restart_requested().
  int run();
  bool restart_requested() const { return restart_; }

  // The one way out: writes the shutdown marker, then stops the event loop.
  void request_exit(int code);
  void request_restart();

 private:
  void register_commands();
  void register_overlay();
  void load_page_process_extensions();
  void register_update_commands();
  void allow_notifications_from_ui();
  void create_main_window();
  void setup_step();
  void listen_for_hand_overs();
  void build_tray();
  void show_window_without_tray_host();
  WebKitWebView* create_web_view(const std::string& label, WebKitWebView* related = nullptr);

  AppOptions options_;
  SessionKind session_;
  std::shared_ptr<DesktopCapabilities> capabilities_;
  SingleInstance::Primary instance_;
  GlibMainThread main_thread_;
  CommandRegistry registry_;
  WindowRegistry windows_;
  AssetTable assets_;
  WebBridge bridge_;
  GObjectPtr<WebKitWebContext> context_;
  std::filesystem::path icon_file_;
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<Dialogs> dialogs_;
  XdgAutostart autostart_;
  std::unique_ptr<MainWindowControl> main_control_;
  std::unique_ptr<TrayMenuHandler> tray_handler_;
  std::unique_ptr<Tray> tray_;
  GMainLoop* loop_ = nullptr;
  guint hand_over_watch_ = 0;
  bool exiting_ = false;
  bool restart_ = false;
  int exit_code_ = 0;
  SessionEvents session_events_;
  // How screenshots are taken here and whether the desktop lets us (capture thread's view).
  CaptureAccessReader capture_access_;
  // Declared last, so destroyed first: the pools drain their queued jobs while everything
  // they may touch (the command bodies, the windows, the main-thread poster) still exists.
  WorkerPool store_lane_;  // store calls, one at a time in call order
  WorkerPool pool_;        // everything else that blocks: camera, encoding, files, hand-overs
};

}  // namespace velmora

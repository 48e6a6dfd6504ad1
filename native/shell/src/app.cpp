#include "app.hpp"

#include <glib-unix.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "asset_scheme.hpp"
#include "capture_commands.hpp"
#include "commands/desktop_facilities.hpp"
#include "commands/http_facility.hpp"
#include "commands/overlay_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/shell_facilities.hpp"
#include "commands/store_facility.hpp"
#include "commands/timer_commands.hpp"
#include "commands/update_facility.hpp"
#include "dialogs_gtk.hpp"
#include "offline_screenshot_files.hpp"
#include "overlay_window.hpp"
#include "shutdown_cleanup.hpp"
#include "velmora/core/app_paths.hpp"
#include "velmora/core/burst_limit.hpp"
#include "velmora/core/navigation_policy.hpp"
#include "velmora/core/private_file.hpp"
#include "velmora/services/activity_commands.hpp"
#include "velmora/services/camera_commands.hpp"
#include "web_sandbox.hpp"
#include "webp_encoder.hpp"

#ifndef VELMORA_UI_DEV_SERVER_URL
#define VELMORA_UI_DEV_SERVER_URL ""
#endif

namespace velmora {
namespace {

// Without a probe (tests that build the shell alone): the X11 session this shell was made for.
SessionKind plain_x11_session() {
  SessionKind kind;
  kind.display = DisplayServer::X11;
  kind.x_display = true;
  return kind;
}

// The capabilities whose facts the shell itself holds; the activity services add theirs.
void add_session_capabilities(DesktopCapabilities& capabilities,
                              std::function<InputAvailability()> input,
                              std::function<CaptureAccess()> screenshots) {
  const SessionKind& session = capabilities.session;
  capabilities.probes["screenshots"] = [screenshots = std::move(screenshots)] {
    if (!screenshots)
      return CapabilityState{"unavailable", "", "No way to take screenshots here.", {}};
    const CaptureAccess access = screenshots();
    // The report speaks of consent in its own words; the capture keeps the dialog's.
    std::optional<std::string> consent;
    if (access.consent == "not_needed")
      consent = "not_needed";
    else if (access.consent == "not_asked")
      consent = "ask";
    else if (access.consent == "granted")
      consent = "approved";
    else if (access.consent == "refused")
      consent = "denied";
    const bool usable = access.consent != "refused" && access.consent != "unavailable";
    const std::string mechanism = access.mechanism == "x11"    ? "X11 MIT-SHM"
                                  : access.mechanism == "none" ? ""
                                                               : access.mechanism;
    return CapabilityState{usable ? "available" : "unavailable", mechanism, access.message,
                           consent};
  };
  capabilities.probes["input_counts"] = [input = std::move(input)] {
    const InputAvailability a = input();
    return CapabilityState{
        a.status, a.status == "unavailable" ? "" : "XInput2, RECORD", a.message, {}};
  };
  capabilities.probes["camera"] = [] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec))
      if (entry.path().filename().string().rfind("video", 0) == 0)
        return CapabilityState{"available", "V4L2", "", {}};
    return CapabilityState{"unavailable", "V4L2", "No camera device detected.", {}};
  };
  const bool watcher = session.has_bus_name("org.kde.StatusNotifierWatcher");
  capabilities.probes["tray"] = [watcher, x = session.x_display] {
    if (watcher) return CapabilityState{"available", "StatusNotifierItem", "", {}};
    if (x)
      return CapabilityState{
          "limited", "XEmbed", "No status notifier host; an X11 tray icon is used.", {}};
    return CapabilityState{
        "unavailable", "", "This desktop shows no tray icons; the window stays reachable.", {}};
  };
  const bool notifier = session.has_bus_name("org.freedesktop.Notifications");
  capabilities.probes["notifications"] = [notifier] {
    if (notifier) return CapabilityState{"available", "org.freedesktop.Notifications", "", {}};
    return CapabilityState{"limited",
                           "org.freedesktop.Notifications",
                           "No notification service was running at start-up.",
                           {}};
  };
}

constexpr std::string_view kDevServerUrl = VELMORA_UI_DEV_SERVER_URL;
constexpr int kWidth = 360, kHeight = 520;
constexpr int kMinWidth = 320, kMinHeight = 400, kMaxWidth = 400, kMaxHeight = 600;
// How long a "--minimized" start waits for a tray host before showing the window instead.
constexpr guint kTrayHostGraceMs = 3000;
// A page whose process dies (or that asks for a restart) this often within the window is
// in a loop: it is stopped with an error instead of going round for ever.
constexpr std::size_t kReloadBurst = 3;
constexpr std::size_t kRestartBurst = 3;
constexpr std::chrono::seconds kBurstWindow{60};
constexpr const char* kRecentRestartsVariable = "VELMORA_RECENT_RESTARTS";
// Jobs that may wait for a worker; beyond this, async calls are refused instead of piling up.
constexpr std::size_t kPoolQueueLimit = 64;

std::size_t worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n < 2 ? 2 : n;
}

void open_in_system_browser(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::fprintf(stderr, "[Shell] Failed to open %s in the browser: %s\n", uri.c_str(),
                 error ? error->message : "unknown error");
    g_clear_error(&error);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  const Navigation verdict = classify_navigation(uri, kDevServerUrl);
  if (verdict == Navigation::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Our windows never leave the UI layer and open no windows of the page's own; a web
  // link the user chose opens in the browser. Script-made navigations and window.open()
  // without a user gesture are dropped, so a page cannot launch the browser by itself.
  if (verdict == Navigation::OpenExternally && webkit_navigation_action_is_user_gesture(action))
    open_in_system_browser(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The UI uses the camera and microphone (and desktop notifications) on its own origin;
// every other request (geolocation, screen sharing, pointer lock, clipboard, ...) is
// refused.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  const bool ours = uri && is_ui_origin(uri, kDevServerUrl);
  bool wanted = WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) ||
                WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request);
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    wanted = !webkit_user_media_permission_is_for_display_device(media);
  }
  if (ours && wanted) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    default:
      return "was terminated";
  }
}

GdkPixbuf* load_icon(const AssetTable& assets) {
  auto bytes = assets.read("/icon.png");
  if (!bytes) return nullptr;
  auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
  gboolean ok = gdk_pixbuf_loader_write(
      loader.get(), reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
  if (!ok) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  return pixbuf ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
}

// The tray's view of the main window, looked up by label at every use.
class RegistryMainWindow final : public MainWindowControl {
 public:
  explicit RegistryMainWindow(WindowRegistry& windows) : windows_(windows) {}
  bool exists() const override { return windows_.window("main") != nullptr; }
  std::optional<bool> visible() const override {
    GtkWindow* window = windows_.window("main");
    if (!window) return std::nullopt;
    return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
  }
  void hide() override {
    if (GtkWindow* window = windows_.window("main")) gtk_widget_hide(GTK_WIDGET(window));
  }
  void show_and_focus() override {
    GtkWindow* window = windows_.window("main");
    if (!window) return;
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present_with_time(window, gtk_get_current_event_time());
  }
  void emit(const std::string& event) override {
    windows_.emit_through("main", event, Json(nullptr));
  }

 private:
  WindowRegistry& windows_;
};

// The tray icon (and the notifications) use the application icon; tray hosts want a file.
// It goes only into the runtime folder once that is known to be ours alone (it may lie in
// /tmp); without it there is no icon file, and the tray and notifications show none.
std::filesystem::path write_icon_file(const AssetTable& assets) {
  const auto runtime = app_runtime_dir();
  const auto dir = runtime / "icons";
  auto bytes = assets.read("/icon.png");
  if (!bytes) return dir / "velmora.png";
  const std::string_view data(bytes->data(), bytes->size());
  std::error_code ec;
  std::filesystem::create_directories(runtime.parent_path(), ec);
  auto folder = open_private_folder(runtime);
  auto written = folder ? write_private_file(dir, "velmora.png", data)
                        : Result<std::filesystem::path>(folder.error());
  if (!written) {
    std::fprintf(stderr, "[Setup] Application icon not written: %s\n",
                 written.error().message.c_str());
    return dir / "velmora.png";
  }
  return *written;
}

}  // namespace

App::App(AppOptions options, SingleInstance::Primary instance)
    : options_(options),
      session_(options.session ? *options.session : plain_x11_session()),
      capabilities_(std::make_shared<DesktopCapabilities>()),
      instance_(std::move(instance)),
      assets_(packaged_asset_entries()),
      bridge_(registry_, pool_, main_thread_, windows_),
      icon_file_(write_icon_file(assets_)),
      notifier_(make_dbus_notifier(std::string(kProductName), icon_file_)),
      dialogs_(
          make_gtk_dialogs([this] { return windows_.window("main"); }, std::string(kProductName))),
      autostart_(XdgAutostart::default_config_home(), std::string(kAppIdentifier),
                 std::string(kProductName), XdgAutostart::current_executable()),
      main_control_(std::make_unique<RegistryMainWindow>(windows_)),
      // The session's end writes the marker, tells the page, then ends the loop after a grace.
      session_events_(
          windows_, main_thread_, [] { run_shutdown_cleanup(); },
          [this] {
            if (loop_) g_main_loop_quit(loop_);
          }),
      store_lane_(1),
      pool_(worker_count(), kPoolQueueLimit) {
  const auto data_dir = app_data_dir();
  const auto cache_dir = app_cache_dir();
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  // Local storage and IndexedDB live under the application data folder and persist.
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", (data_dir / "webview").c_str(), "base-cache-directory",
      (cache_dir / "webview").c_str(), nullptr));
  context_ = GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(manager.get()));
  // Before any view: WebKit fixes the launcher with the first web process. The page needs no
  // path of ours inside: its files come through the asset scheme, storage through the network
  // process, the display and fonts are bound by WebKit itself.
  webkit_web_context_set_sandbox_enabled(context_.get(), options_.web_sandbox);
  if (options_.web_sandbox && session_.display == DisplayServer::Wayland) {
    for (const auto& path : web_sandbox_binds(std::getenv("WAYLAND_DISPLAY"))) {
      // A socket is connected to, never written as a file: read-only is enough.
      webkit_web_context_add_path_to_sandbox(context_.get(), path.c_str(), TRUE);
      std::fprintf(stdout, "[Setup] Web content sandbox: compositor socket %s bound\n",
                   path.c_str());
    }
  }
  load_page_process_extensions();
  if (options_.web_sandbox && !webkit_web_context_get_sandbox_enabled(context_.get()))
    std::fprintf(stderr,
                 "[Setup] Web content sandbox refused by WebKit; the page runs unconfined\n");
  register_asset_scheme(context_.get(), assets_, page_content_security_policy());
  allow_notifications_from_ui();

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(
        context_.get(), "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          auto* self = static_cast<App*>(data);
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, "velmora");
          webkit_application_info_set_version(info, 1, 0, 5);
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                             return static_cast<App*>(d)->windows_.view("main");
                           }),
                           self);
        }),
        this);
  }
  register_commands();
}

void App::load_page_process_extensions() {
  const auto& dir = options_.page_process_extensions;
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) {
    std::fprintf(stderr,
                 "[Setup] No page process extension in %s: the page process keeps WebKit's "
                 "memory return pace\n",
                 dir.c_str());
    return;
  }
  webkit_web_context_set_web_extensions_directory(context_.get(), dir.c_str());
  // The sandboxed page process sees only what is bound: our module's folder, read-only.
  if (options_.web_sandbox)
    webkit_web_context_add_path_to_sandbox(context_.get(), dir.c_str(), TRUE);
}

App::~App() {
  // Update checks and downloads still running must not answer into a shell that is gone.
  close_update_facility();
  abort_blocking_gets();
  if (hand_over_watch_) g_source_remove(hand_over_watch_);
  if (loop_) g_main_loop_unref(loop_);
}

// The page's Notification API asks the context, not the permission-request handler.
void App::allow_notifications_from_ui() {
  GList* allowed = nullptr;
  const std::string origins[] = {std::string(kAppOrigin), std::string(kDevServerUrl)};
  for (const auto& origin : origins) {
    if (!origin.empty())
      allowed = g_list_append(allowed, webkit_security_origin_new_for_uri(origin.c_str()));
  }
  webkit_web_context_initialize_notification_permissions(context_.get(), allowed, nullptr);
  g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

void App::register_commands() {
  register_timer_commands(registry_);
  // Store calls have a lane of their own: a write the page waits for never queues behind
  // camera grabs, image encodes or hand-over reads.
  register_store_facility(registry_, store_lane_, main_thread_);
  register_http_facility(registry_, main_thread_);
  register_shell_facilities(registry_, windows_);
  capture_access_ =
      register_capture_commands(registry_, make_desktop_screen_capture(), main_thread_);
  register_offline_screenshot_commands(
      registry_, std::make_shared<const OfflineScreenshotFiles>(
                     []() -> Result<std::filesystem::path> { return app_data_dir(); }));
  register_image_facilities(registry_);
  register_overlay();
  capabilities_->session = session_;
  if (options_.input_counters) {
    auto services = desktop_activity_services(*options_.input_counters, session_);
    services.counting = [watcher = options_.input_watcher,
                         wayland = session_.display == DisplayServer::Wayland]() -> std::string {
      if (!watcher) return "unavailable";
      const auto status = watcher->status_now();
      return status ? input_availability(*status, wayland).status : "unknown";
    };
    capabilities_->probes["idle"] = [s = services.idle_state] { return s; };
    capabilities_->probes["lock"] = [s = services.lock_state] { return s; };
    capabilities_->probes["foreground_window"] = [s = services.window_state] { return s; };
    auto watch =
        register_activity_commands(registry_, std::move(services), [this](const Json& answer) {
          windows_.emit_through("main", "foreground-window-changed", answer);
        });
    // A reloaded main page has forgotten that it watched: the watch would go on telling nobody.
    windows_.on_page_replaced([watch](const std::string& label) {
      if (label == "main" && watch) watch->stop();
    });
  }
  register_session_commands(registry_, session_events_.watcher());
  auto input = [watcher = options_.input_watcher,
                wayland = session_.display == DisplayServer::Wayland] {
    if (!watcher)
      return InputAvailability{"unavailable", "Keyboard and mouse activity is not counted."};
    return input_availability(watcher->status(), wayland);
  };
  register_camera_commands(
      registry_, desktop_camera_services(input, build_external_web_origins(), capture_access_));
  add_session_capabilities(*capabilities_, input, capture_access_);
  register_capability_command(registry_, capabilities_);
  register_update_commands();
  register_shutdown_commands(registry_);
  register_desktop_facilities(
      registry_, main_thread_, *notifier_, autostart_, *dialogs_,
      {[this](int code) { request_exit(code); }, [this] { request_restart(); }});
}

void App::register_update_commands() {
  // Where this program was started from, read before an update could replace the file.
  std::error_code ec;
  const auto install_path = std::filesystem::read_symlink("/proc/self/exe", ec);
  register_update_facility(
      registry_, main_thread_,
      [this](const std::string& event, const Json& payload) {
        windows_.emit_through("main", event, payload);
      },
      [](const std::string& url, const FetchLimits& limits, const LengthSink& on_length,
         const ChunkSink& on_chunk) { return blocking_get(url, limits, on_length, on_chunk); },
      [list = build_allow_list()](const std::string& url) { return is_url_allowed(url, list); },
      build_update_config(), install_path);
}

void App::register_overlay() {
  const std::string overlay_url = kDevServerUrl.empty()
                                      ? std::string(kAppOrigin) + "/index.html#/overlay"
                                      : std::string(kDevServerUrl) + "#/overlay";
  // Related to the main view, so both pages share one web process.
  auto window = std::make_shared<GtkOverlayWindow>(
      windows_, [this] { return create_web_view(kOverlayLabel, windows_.view("main")); },
      overlay_url);
  register_overlay_commands(registry_, main_thread_, std::make_shared<OverlayState>(), window);
}

WebKitWebView* App::create_web_view(const std::string& label, WebKitWebView* related) {
  auto manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  bridge_.attach(label, manager.get());
  // Each page learns which window it is in, and which backends this build may reach (a
  // stored base URL elsewhere is ignored), before any of its scripts run.
  const std::string label_script = "window.__velmoraWindowLabel = " + Json(label).dump() +
                                   "; window.__velmoraApiOrigins = Object.freeze(" +
                                   Json(build_api_origins()).dump() + ");";
  WebKitUserScript* script =
      webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager.get(), script);
  webkit_user_script_unref(script);
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-media-stream", TRUE, "media-playback-requires-user-gesture", FALSE,
      "enable-developer-extras", options_.automation || !kDevServerUrl.empty(),
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
      "enable-back-forward-navigation-gestures", FALSE, "enable-mock-capture-devices",
      options_.mock_camera, "enable-write-console-messages-to-stdout", options_.console_to_stdout,
      nullptr);
  auto* view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                      "user-content-manager", manager.get(),
                                                      "settings", settings, nullptr))
                       : WEBKIT_WEB_VIEW(g_object_new(
                             WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                             "user-content-manager", manager.get(), "settings", settings,
                             "is-controlled-by-automation", options_.automation, nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // Before the first load, so no request of the page ever goes unanswered.
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  // The timer, the capture services and the close decision live in the page: when its
  // process dies (crash, OOM kill) the page is loaded again and restores itself from the
  // stores; a close request meanwhile waits for it (WindowRegistry::request_close).
  struct Ctx {
    WindowRegistry* windows;
    std::string label;
    BurstLimit reloads{kReloadBurst, kBurstWindow};
    bool gave_up = false;  // the error page is shown; nothing is loaded after it
  };
  g_signal_connect_data(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* ctx = static_cast<Ctx*>(data);
        ctx->windows->page_gone(ctx->label);
        if (ctx->gave_up) return;
        if (!ctx->reloads.allow(BurstLimit::Clock::now())) {
          ctx->gave_up = true;
          std::fprintf(stderr,
                       "[Shell] Web process of window %s %s again after %zu reloads within a "
                       "minute; not reloading the page again\n",
                       ctx->label.c_str(), termination_reason(reason), kReloadBurst);
          webkit_web_view_load_alternate_html(
              v,
              "<!doctype html><meta charset=utf-8><meta name=color-scheme content='light dark'>"
              "<title>Velmora</title>"
              "<body style='font:14px sans-serif;margin:24px'><h3>Velmora stopped "
              "working</h3><p>The window stopped several times in a row and is not being "
              "loaded again. Quit Velmora from the tray and start it again.</p></body>",
              (kDevServerUrl.empty() ? std::string(kAppOrigin) : std::string(kDevServerUrl))
                  .c_str(),
              nullptr);
          return;
        }
        std::fprintf(stderr, "[Shell] Web process of window %s %s; reloading the page\n",
                     ctx->label.c_str(), termination_reason(reason));
        webkit_web_view_reload(v);
      }),
      new Ctx{&windows_, label}, [](gpointer d, GClosure*) { delete static_cast<Ctx*>(d); },
      GConnectFlags{});
  // The page's alert() and confirm() become native boxes; other kinds keep WebKit's own.
  g_signal_connect(
      view, "script-dialog",
      G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
        auto* self = static_cast<App*>(data);
        const auto type = webkit_script_dialog_get_dialog_type(dialog);
        if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)
          return FALSE;
        const std::string text = webkit_script_dialog_get_message(dialog);
        webkit_script_dialog_ref(dialog);
        const std::string title;  // the page's text stands alone under the product name
        if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
          self->dialogs_->message(title, text, MessageKind::Info, [dialog] {
            webkit_script_dialog_close(dialog);
            webkit_script_dialog_unref(dialog);
          });
        } else {
          self->dialogs_->confirm(title, text, [dialog](bool ok) {
            webkit_script_dialog_confirm_set_confirmed(dialog, ok);
            webkit_script_dialog_close(dialog);
            webkit_script_dialog_unref(dialog);
          });
        }
        return TRUE;
      }),
      this);
  // The page's Notification API goes to the same notification service as notification:send.
  g_signal_connect(
      view, "show-notification",
      G_CALLBACK(+[](WebKitWebView*, WebKitNotification* notification, gpointer data) -> gboolean {
        const char* title = webkit_notification_get_title(notification);
        const char* body = webkit_notification_get_body(notification);
        static_cast<App*>(data)->notifier_->send(
            title ? title : "", body ? body : "", [](Result<Unit> sent) {
              if (!sent) std::fprintf(stderr, "[Notify] %s\n", sent.error().message.c_str());
            });
        return TRUE;
      }),
      this);
  return view;
}

void App::create_main_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), std::string(kProductName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  hints.max_width = kMaxWidth;
  hints.max_height = kMaxHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  WebKitWebView* view = create_web_view("main");
  gtk_widget_set_size_request(GTK_WIDGET(view), kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  windows_.add("main", GTK_WINDOW(window), view);

  // The UI layer's close guard decides; without one the window simply closes.
  struct Ctx {
    WindowRegistry* windows;
  };
  g_signal_connect_data(
      window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        return static_cast<Ctx*>(data)->windows->request_close("main") ? FALSE : TRUE;
      }),
      new Ctx{&windows_}, [](gpointer d, GClosure*) { delete static_cast<Ctx*>(d); },
      GConnectFlags{});

  // window.close() from the page, or the automation session ending.
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);

  const std::string start_url =
      kDevServerUrl.empty() ? std::string(kAppOrigin) + "/index.html" : std::string(kDevServerUrl);
  webkit_web_view_load_uri(view, start_url.c_str());
  if (options_.start_hidden) {
    // The page loads and runs as usual; only the window waits for the tray.
    gtk_widget_show(GTK_WIDGET(view));
    return;
  }
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

void App::setup_step() {
  GtkWindow* window = windows_.window("main");
  if (window) {
    if (GdkPixbuf* icon = load_icon(assets_)) {
      gtk_window_set_icon(window, icon);
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
  }
  session_events_.start(session_.screensaver_is_lock());
  build_tray();
}

void App::build_tray() {
  tray_handler_ = std::make_unique<TrayMenuHandler>(*main_control_, [this] { request_exit(0); });
  tray_ = make_system_tray(tray_spec(icon_file_), tray_handlers(*tray_handler_));
  if (options_.start_hidden) {
    g_timeout_add_once(
        kTrayHostGraceMs,
        [](gpointer data) { static_cast<App*>(data)->show_window_without_tray_host(); }, this);
  }
}

// A hidden window with no tray icon would leave no way back to the program.
void App::show_window_without_tray_host() {
  if ((tray_ && tray_->shown()) || main_control_->visible().value_or(true)) return;
  std::puts("[Tray] No tray host shows the icon; showing the main window");
  std::fflush(stdout);
  main_control_->show_and_focus();
}

void App::request_exit(int code) {
  if (exiting_) return;
  exiting_ = true;
  std::puts("[Exit] App exit requested, triggering cleanup");
  std::fflush(stdout);
  run_shutdown_cleanup();
  exit_code_ = code;
  if (loop_) g_main_loop_quit(loop_);
}

void App::request_restart() {
  if (exiting_) return;
  // A page that asks for a restart at every load would restart the program for ever: the
  // recent restarts travel with the exec, and a few within a minute end the loop.
  BurstLimit restarts(kRestartBurst, kBurstWindow);
  if (const char* recent = std::getenv(kRecentRestartsVariable)) restarts.decode(recent);
  if (!restarts.allow(BurstLimit::Clock::now())) {
    const std::string text = "Velmora restarted " + std::to_string(kRestartBurst) +
                             " times within a minute and is not restarting again.";
    std::fprintf(stderr, "[Process] %s\n", text.c_str());
    dialogs_->message("", text, MessageKind::Error, [] {});
    return;
  }
  g_setenv(kRecentRestartsVariable, restarts.encode().c_str(), TRUE);
  restart_ = true;
  request_exit(0);
}

void App::listen_for_hand_overs() {
  if (!instance_.listener.valid()) return;
  GIOChannel* channel = g_io_channel_unix_new(instance_.listener.get());
  hand_over_watch_ = g_io_add_watch(
      channel, G_IO_IN,
      +[](GIOChannel* source, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<App*>(data);
        const int fd = ::accept4(g_io_channel_unix_get_fd(source), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return G_SOURCE_CONTINUE;
        // Read on a worker with a time limit: a peer that connects and stays silent must
        // never hold up the window.
        self->pool_.submit([self, connection = std::make_shared<UniqueFd>(fd)] {
          // The later copy's arguments and directory are not acted on; starting it again is
          // the user asking for the window, so it is shown and focused.
          auto received = SingleInstance::read_hand_over(connection->get());
          if (!received) {
            std::fprintf(stderr, "[SingleInstance] %s\n", received.error().message.c_str());
            return;
          }
          self->main_thread_.post([self] { self->main_control_->show_and_focus(); });
        });
        return G_SOURCE_CONTINUE;
      },
      this);
  g_io_channel_unref(channel);
}

int App::run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  // The program ends with its main window; a hidden overlay window does not keep it.
  windows_.on_main_window_closed([this] { request_exit(0); });
  // SIGTERM and SIGHUP (the session ending) are the session watcher's: marker, event, grace.
  create_main_window();
  setup_step();
  listen_for_hand_overs();
  g_main_loop_run(loop_);
  return exit_code_;
}

}  // namespace velmora

#include "app.hpp"

#include <sys/socket.h>

#include <cstdio>
#include <thread>

#include "asset_scheme.hpp"
#include "commands/http_facility.hpp"
#include "commands/overlay_commands.hpp"
#include "commands/shell_facilities.hpp"
#include "commands/store_facility.hpp"
#include "commands/timer_commands.hpp"
#include "commands/update_facility.hpp"
#include "overlay_window.hpp"
#include "velmora/core/app_paths.hpp"
#include "velmora/core/navigation_policy.hpp"
#include "velmora/services/activity_commands.hpp"
#include "velmora/services/camera_commands.hpp"

#ifndef VELMORA_UI_DEV_SERVER_URL
#define VELMORA_UI_DEV_SERVER_URL ""
#endif

namespace velmora {
namespace {

constexpr std::string_view kDevServerUrl = VELMORA_UI_DEV_SERVER_URL;
constexpr int kWidth = 360, kHeight = 520;
constexpr int kMinWidth = 320, kMinHeight = 400, kMaxWidth = 400, kMaxHeight = 600;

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
  // Our windows never leave the UI layer; web links open in the user's browser.
  if (verdict != Navigation::Block) open_in_system_browser(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && is_ui_origin(uri, kDevServerUrl)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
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

}  // namespace

App::App(AppOptions options, SingleInstance::Primary instance)
    : options_(options),
      instance_(std::move(instance)),
      pool_(worker_count()),
      assets_(packaged_asset_entries()),
      bridge_(registry_, pool_, main_thread_, windows_) {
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
  register_asset_scheme(context_.get(), assets_);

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

App::~App() {
  if (hand_over_watch_) g_source_remove(hand_over_watch_);
  if (loop_) g_main_loop_unref(loop_);
}

void App::register_commands() {
  register_timer_commands(registry_);
  register_store_facility(registry_, pool_, main_thread_);
  register_http_facility(registry_, main_thread_);
  register_shell_facilities(registry_, windows_);
  register_overlay();
  if (options_.input_counters)
    register_activity_commands(registry_, desktop_activity_services(*options_.input_counters));
  register_camera_commands(
      registry_, desktop_camera_services([watcher = options_.input_watcher] {
        if (!watcher)
          return InputAvailability{"unavailable", "Keyboard and mouse activity is not counted."};
        return input_availability(watcher->status(), is_wayland_session());
      }));
  register_update_commands();
}

void App::register_update_commands() {
  // Where this program was started from, read before an update could replace the file.
  std::error_code ec;
  const auto install_path = std::filesystem::read_symlink("/proc/self/exe", ec);
  register_update_facility(
      registry_, pool_, main_thread_,
      [this](const std::string& event, const Json& payload) {
        windows_.emit_through("main", event, payload);
      },
      [](const std::string& url, const LengthSink& on_length, const ChunkSink& on_chunk) {
        return blocking_get(url, on_length, on_chunk);
      },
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
  // Each page learns which window it is in before any of its scripts run.
  const std::string label_script = "window.__velmoraWindowLabel = " + Json(label).dump() + ";";
  WebKitUserScript* script =
      webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager.get(), script);
  webkit_user_script_unref(script);
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-media-stream", TRUE, "media-playback-requires-user-gesture", FALSE,
      "enable-developer-extras", options_.automation || !kDevServerUrl.empty(),
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
      "enable-back-forward-navigation-gestures", FALSE, nullptr);
  auto* view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                      "user-content-manager", manager.get(),
                                                      "settings", settings, nullptr))
                       : WEBKIT_WEB_VIEW(g_object_new(
                             WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                             "user-content-manager", manager.get(), "settings", settings,
                             "is-controlled-by-automation", options_.automation, nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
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
        auto* windows = static_cast<Ctx*>(data)->windows;
        if (!windows->close_guarded("main")) return FALSE;
        windows->emit_to("main", "velmora://close-requested", Json{{"label", "main"}});
        return TRUE;
      }),
      new Ctx{&windows_}, [](gpointer d, GClosure*) { delete static_cast<Ctx*>(d); },
      GConnectFlags{});

  // window.close() from the page, or the automation session ending.
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);

  const std::string start_url =
      kDevServerUrl.empty() ? std::string(kAppOrigin) + "/index.html" : std::string(kDevServerUrl);
  webkit_web_view_load_uri(view, start_url.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

void App::setup_step() {
  WebKitWebView* view = windows_.view("main");
  GtkWindow* window = windows_.window("main");
  if (view)
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  if (window) {
    if (GdkPixbuf* icon = load_icon(assets_)) {
      gtk_window_set_icon(window, icon);
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
  }
}

void App::listen_for_hand_overs() {
  if (!instance_.listener.valid()) return;
  GIOChannel* channel = g_io_channel_unix_new(instance_.listener.get());
  hand_over_watch_ = g_io_add_watch(
      channel, G_IO_IN,
      +[](GIOChannel* source, GIOCondition, gpointer) -> gboolean {
        const int fd = ::accept4(g_io_channel_unix_get_fd(source), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return G_SOURCE_CONTINUE;
        UniqueFd connection(fd);
        // Bounded wait: a peer that connects and stays silent must not hold up the window.
        timeval limit{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // The later copy's arguments and directory are received and deliberately not acted on.
        (void)SingleInstance::read_hand_over(connection.get());
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  g_io_channel_unref(channel);
}

int App::run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  windows_.on_last_window_closed([this] { g_main_loop_quit(loop_); });
  create_main_window();
  setup_step();
  listen_for_hand_overs();
  g_main_loop_run(loop_);
  return 0;
}

}  // namespace velmora

#include "overlay_window.hpp"

#include <gdk/gdkx.h>
#include <gtk-layer-shell.h>

#include <cstdlib>
#include <optional>

namespace velmora {
namespace {

std::optional<MonitorRect> monitor_of(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  // GDK reports logical pixels; the placement rule works in the monitor's physical pixels.
  return MonitorRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale,
                     static_cast<double>(scale)};
}

std::optional<MonitorRect> first_screen() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_monitor(display, 0) : nullptr;
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  return MonitorRect{area.x, area.y, area.width, area.height, 1.0};
}

// Under XWayland in a Wayland session (GNOME, which has no layer-shell): the work area of
// the primary monitor. GNOME Shell keeps every window out of its top bar, so a corner taken
// from the whole monitor ends up pushed against the bar's lower edge; taken from the work
// area, the overlay keeps its margin below the bar. Nothing on a plain X11 desktop.
std::optional<MonitorRect> xwayland_work_area() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  GdkDisplay* display = gdk_display_get_default();
  if (!wayland || !*wayland || !display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return MonitorRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale,
                     static_cast<double>(scale)};
}

// wlroots and KDE let a client place a surface itself only through layer-shell: there
// the overlay is a layer surface anchored to the top-right corner, above every window
// (fullscreen ones too), with no frame, and takes the keyboard only when clicked so a
// preview never steals what the person is typing. False on X11 and on GNOME.
bool place_on_layer_shell(GtkWindow* window) {
  if (!gtk_layer_is_supported()) return false;
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, "velmora-overlay");
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_RIGHT, TRUE);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, kOverlayMargin);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_RIGHT, kOverlayMargin);
  gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND);
  return true;
}

}  // namespace

GtkOverlayWindow::GtkOverlayWindow(WindowRegistry& windows, ViewFactory make_view,
                                   std::string start_url)
    : windows_(windows), make_view_(std::move(make_view)), start_url_(std::move(start_url)) {}

bool GtkOverlayWindow::exists() const {
  return windows_.exists(kOverlayLabel);
}

Result<GtkWindow*> GtkOverlayWindow::create() {
  WebKitWebView* view = make_view_();
  if (!view) return make_error("Failed to create overlay: no web view");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Capture Preview");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  // Fixed by min = max size hints (see fit) rather than by GTK's non-resizable mode, which
  // sizes the window to the page's own width and so never shrinks it after a wide preview.
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
  layer_shell_ = place_on_layer_shell(GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  // Closing only hides: the window lives as long as the process.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  windows_.add(kOverlayLabel, GTK_WINDOW(window), view);
  webkit_web_view_load_uri(view, start_url_.c_str());
  gtk_widget_realize(window);
  return GTK_WINDOW(window);
}

Result<Unit> GtkOverlayWindow::show(std::size_t items) {
  GtkWindow* window = windows_.window(kOverlayLabel);
  if (!window) {
    auto created = create();
    if (!created) return created.error();
    window = *created;
  }
  const bool was_visible = gtk_widget_get_visible(GTK_WIDGET(window));
  fit(items);
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  // GTK maps a window shown again with the geometry it had when it was hidden, ignoring
  // requests made meanwhile: fit it again once it is mapped.
  if (!was_visible) fit(items);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_present(window);
  return Unit{};
}

void GtkOverlayWindow::hide() {
  if (GtkWindow* window = windows_.window(kOverlayLabel)) gtk_widget_hide(GTK_WIDGET(window));
}

void GtkOverlayWindow::fit(std::size_t items) {
  GtkWindow* window = windows_.window(kOverlayLabel);
  if (!window) return;
  if (layer_shell_) {
    // The anchors and margins keep it in the corner at every size; only the size changes.
    const OverlayPlacement p = fit_overlay(items, std::nullopt, std::nullopt);
    gtk_widget_set_size_request(GTK_WIDGET(windows_.view(kOverlayLabel)), p.width, p.height);
    gtk_window_resize(window, p.width, p.height);
    return;
  }
  auto monitor = xwayland_work_area();
  if (!monitor) monitor = monitor_of(window);
  const OverlayPlacement p = fit_overlay(items, monitor, monitor ? std::nullopt : first_screen());
  gtk_widget_set_size_request(GTK_WIDGET(windows_.view(kOverlayLabel)), p.width, p.height);
  GdkGeometry size{};
  size.min_width = size.max_width = p.width;
  size.min_height = size.max_height = p.height;
  gtk_window_set_geometry_hints(window, nullptr, &size,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_resize(window, p.width, p.height);
  gtk_window_set_keep_above(window, TRUE);
  if (p.left && p.top) {
    // GTK places in logical pixels: a physical position is divided by the monitor's scale.
    const double s = p.physical && monitor ? monitor->scale : 1.0;
    gtk_window_move(window, static_cast<int>(*p.left / s), static_cast<int>(*p.top / s));
  }
}

bool GtkOverlayWindow::emit_through_overlay(const std::string& event, const Json& payload) {
  return windows_.emit_through(kOverlayLabel, event, payload);
}

bool GtkOverlayWindow::emit_through_main(const std::string& event, const Json& payload) {
  return windows_.emit_through("main", event, payload);
}

}  // namespace velmora

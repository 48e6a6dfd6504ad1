/*
 * Shows the tray through Ayatana AppIndicator. A GObject subclass overrides the fallback and
 * unfallback class hooks, so the library's XEmbed icon is replaced by one that reports a left
 * click as activation. SystemTray owns a TrayState and attaches it to the indicator under
 * kStateKey. Every signal handler looks the state up there, and the destructor detaches it before
 * dropping the indicator so a late callback finds nothing. Each menu item carries a small context
 * that is freed when its signal closure is destroyed.
 */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "tray.hpp"

namespace velmora {
namespace {

constexpr const char* kStateKey = "velmora-tray-state";

// What the signal handlers reach through the indicator; owned by SystemTray.
struct TrayState {
  TrayHandlers handlers;
  GtkStatusIcon* status_icon = nullptr;  // the XEmbed fallback while it is in use
};

// Returns null once the destructor has cleared the key, so every caller checks the result.
TrayState* state_of(gpointer indicator) {
  return static_cast<TrayState*>(g_object_get_data(G_OBJECT(indicator), kStateKey));
}

// AppIndicator's own fallback icon opens the menu on a left click; ours toggles the
// window like the host-side activation does, and keeps the menu on the right button.
struct VelmoraIndicator {
  AppIndicator parent;
};
struct VelmoraIndicatorClass {
  AppIndicatorClass parent_class;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GtkStatusIcon* make_fallback_icon(AppIndicator* indicator) {
  // Rebuilds the icon file from the theme path and name that the constructor split off. For
  // example, /opt/v/icons/tray.png gives /opt/v/icons and tray, which become /opt/v/icons/tray.png
  // again. A missing path becomes the current directory.
  const char* theme_path = app_indicator_get_icon_theme_path(indicator);
  const char* icon_name = app_indicator_get_icon(indicator);
  const std::string file =
      std::string(theme_path ? theme_path : ".") + "/" + (icon_name ? icon_name : "") + ".png";
  GtkStatusIcon* icon = gtk_status_icon_new_from_file(file.c_str());
  if (const char* title = app_indicator_get_title(indicator))
    gtk_status_icon_set_tooltip_text(icon, title);
  gtk_status_icon_set_title(icon, app_indicator_get_title(indicator));
  g_signal_connect(
      icon, "button-release-event",
      G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
        // Only a left-button release activates and stops the event; anything else returns FALSE so
        // it goes on to other handlers.
        if (event->button != 1 || event->type != GDK_BUTTON_RELEASE) return FALSE;
        if (auto* state = state_of(data); state && state->handlers.on_activate)
          state->handlers.on_activate();
        return TRUE;
      }),
      indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                     if (GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(data)))
                       gtk_menu_popup_at_pointer(menu, nullptr);
                   }),
                   indicator);
  gtk_status_icon_set_visible(icon, TRUE);
  // Recorded so shown() can ask whether the XEmbed icon has been embedded.
  if (auto* state = state_of(indicator)) state->status_icon = icon;
  return icon;
}

void drop_fallback_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  // Clears the record only if it still names this icon.
  if (auto* state = state_of(indicator); state && state->status_icon == icon)
    state->status_icon = nullptr;
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}
G_GNUC_END_IGNORE_DEPRECATIONS

void velmora_indicator_class_init(gpointer klass, gpointer) {
  auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
  indicator_class->fallback = make_fallback_icon;
  indicator_class->unfallback = drop_fallback_icon;
}

GType velmora_indicator_get_type() {
  // The function-local static registers the type once, on the first call, and every later call
  // returns the same GType.
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "VelmoraIndicator", sizeof(VelmoraIndicatorClass),
      velmora_indicator_class_init, sizeof(VelmoraIndicator), nullptr, GTypeFlags{});
  return type;
}

GtkWidget* build_menu(const std::vector<TrayMenuEntry>& entries, TrayState* state) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : entries) {
    GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new()
                                       : gtk_menu_item_new_with_label(entry.text.c_str());
    if (!entry.id.empty()) {
      struct Ctx {
        TrayState* state;
        std::string id;
      };
      // Each item gets its own Ctx holding a copy of the id; the destroy notify deletes it when
      // the closure goes away with the item.
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* ctx = static_cast<Ctx*>(data);
            if (ctx->state->handlers.on_item) ctx->state->handlers.on_item(ctx->id);
          }),
          new Ctx{state, entry.id},
          [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

class SystemTray final : public Tray {
 public:
  SystemTray(const TraySpec& spec, TrayHandlers handlers)
      : state_(std::make_unique<TrayState>(TrayState{std::move(handlers)})) {
    const std::string theme_path = spec.icon_file.parent_path().string();
    const std::string icon_name = spec.icon_file.stem().string();
    indicator_ = APP_INDICATOR(g_object_new(
        velmora_indicator_get_type(), "id", spec.id.c_str(), "category", "ApplicationStatus",
        "icon-name", icon_name.c_str(), "icon-theme-path", theme_path.c_str(), nullptr));
    // The indicator holds only a plain pointer; state_ keeps ownership for the tray's lifetime.
    g_object_set_data(G_OBJECT(indicator_), kStateKey, state_.get());
    app_indicator_set_title(indicator_, spec.tooltip.c_str());
    menu_ = build_menu(spec.menu, state_.get());
    // Our own reference keeps menu_ valid until the destructor releases it.
    g_object_ref_sink(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  ~SystemTray() override {
    // Cleared first so handlers that run during or after teardown get null from state_of.
    g_object_set_data(G_OBJECT(indicator_), kStateKey, nullptr);
    g_object_unref(indicator_);
    g_object_unref(menu_);
  }

  SystemTray(const SystemTray&) = delete;
  SystemTray& operator=(const SystemTray&) = delete;

  bool shown() const override {
    // True while a status notifier host has the item; otherwise the fallback icon counts only once
    // an XEmbed tray has embedded it.
    gboolean connected = FALSE;
    g_object_get(indicator_, "connected", &connected, nullptr);
    if (connected) return true;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return state_->status_icon && gtk_status_icon_is_embedded(state_->status_icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

 private:
  std::unique_ptr<TrayState> state_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace

std::unique_ptr<Tray> make_system_tray(TraySpec spec, TrayHandlers handlers) {
  return std::make_unique<SystemTray>(spec, std::move(handlers));
}

}  // namespace velmora

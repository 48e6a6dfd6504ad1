/*
 * SniTray builds both menus and the icon pixmap up front, then asks for the session bus
 * asynchronously. When the bus arrives, attach exports the item object and watches the watcher's
 * name. Registration with the watcher drops the XEmbed icon, while losing the watcher or any bus
 * failure brings it back, so the two states swap as the watcher comes and goes. One GCancellable
 * covers the bus request and the registration calls. The destructor cancels it first, so no
 * callback reaches a destroyed tray.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tray.hpp"

// Our own StatusNotifierItem over GDBus, its menu exported with libdbusmenu: hosts that
// send Activate on a left click get the window toggled, and the item carries a ToolTip.
// Without a StatusNotifierWatcher an XEmbed status icon stands in.

namespace velmora {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Time limit for each RegisterStatusNotifierItem call.
constexpr int kCallTimeoutMs = 5000;
// Hosts draw the icon at panel size; a large file would travel whole with every Get.
constexpr int kMaxPixmapSize = 64;

// Parsed on each attach to describe the exported interface; only Activate and ContextMenu do
// anything in on_method, and on_get answers every property listed here.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// An object path element may hold only letters, digits and underscores.
std::string path_element(const std::string& id) {
  // Every other character becomes an underscore, e.g. "velmora-tray.1" gives "velmora_tray_1". An
  // empty id gives "item", so the path never ends in a slash.
  std::string out;
  for (char c : id) out += g_ascii_isalnum(c) ? c : '_';
  return out.empty() ? std::string("item") : out;
}

bool cancelled(const GError* error) {
  // Callbacks test this to tell a destroyed tray from a real failure; on cancellation they must
  // not touch their user data.
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// The icon as ARGB32 in network byte order, the form every host reads.
GVariant* icon_pixmaps(const std::filesystem::path& file) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // A file that cannot be loaded yields an empty pixmap list, not an error.
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (loaded) {
    GdkPixbuf* pixbuf = loaded;
    const int largest = std::max(gdk_pixbuf_get_width(loaded), gdk_pixbuf_get_height(loaded));
    // Scales so the longer side is kMaxPixmapSize with the aspect ratio kept, e.g. 256x128 becomes
    // 64x32. When scaled, the original is released at once and pixbuf is the only image left to
    // unref below.
    if (largest > kMaxPixmapSize) {
      pixbuf = gdk_pixbuf_scale_simple(
          loaded, gdk_pixbuf_get_width(loaded) * kMaxPixmapSize / largest,
          gdk_pixbuf_get_height(loaded) * kMaxPixmapSize / largest, GDK_INTERP_BILINEAR);
      g_object_unref(loaded);
    }
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) != FALSE;
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<guint8> argb;
    argb.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Rows are addressed by rowstride, which may exceed width times channels. GdkPixbuf stores
        // R, G, B and an optional A, reordered here to A, R, G, B, with alpha 255 for images that
        // have none.
        const guint8* p = pixels + static_cast<ptrdiff_t>(y) * stride + x * channels;
        argb.push_back(alpha ? p[3] : 255);
        argb.push_back(p[0]);
        argb.push_back(p[1]);
        argb.push_back(p[2]);
      }
    }
    // The bytes are copied into the variant, so the local vector may go out of scope afterwards.
    g_variant_builder_add(
        &list, "(ii@ay)", width, height,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    g_object_unref(pixbuf);
  }
  // Sinking the floating variant leaves the caller with one full reference, which pixmaps_ keeps
  // and the destructor releases.
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

// The popup menu of the XEmbed icon and of hosts that ask for a context menu.
GtkWidget* build_gtk_menu(const std::vector<TrayMenuEntry>& entries, const TrayHandlers* handlers) {
  // handlers points at the tray's own member, so the tray must outlive the menu; the returned
  // widget carries a reference that the caller must release.
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : entries) {
    GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new()
                                       : gtk_menu_item_new_with_label(entry.text.c_str());
    if (!entry.id.empty()) {
      struct Ctx {
        const TrayHandlers* handlers;
        std::string id;
      };
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* ctx = static_cast<Ctx*>(data);
            if (ctx->handlers->on_item) ctx->handlers->on_item(ctx->id);
          }),
          new Ctx{handlers, entry.id},
          [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return GTK_WIDGET(g_object_ref_sink(menu));
}

// The same menu as hosts read it over com.canonical.dbusmenu.
DbusmenuMenuitem* build_dbus_menu(const std::vector<TrayMenuEntry>& entries,
                                  const TrayHandlers* handlers) {
  // The root is returned with its reference; each child is released after appending because the
  // parent keeps it.
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const auto& entry : entries) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.id.empty()) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
      struct Ctx {
        const TrayHandlers* handlers;
        std::string id;
      };
      // dbusmenu reports a host's click as item-activated; it uses the same per-item Ctx as the
      // GTK menu, freed with the closure.
      g_signal_connect_data(
          item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
          G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer data) {
            auto* ctx = static_cast<Ctx*>(data);
            if (ctx->handlers->on_item) ctx->handlers->on_item(ctx->id);
          }),
          new Ctx{handlers, entry.id},
          [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags{});
    }
    dbusmenu_menuitem_child_append(root, item);
    g_object_unref(item);
  }
  return root;
}

class SniTray final : public Tray {
 public:
  // Fields initialise in declaration order: item_path_ reads spec_ after the move, and menu_path_
  // reads item_path_, so these fields must stay declared in this order. With id "tray", the item
  // lives at /StatusNotifierItem/tray and its menu at /StatusNotifierItem/tray/Menu.
  SniTray(TraySpec spec, TrayHandlers handlers)
      : spec_(std::move(spec)),
        handlers_(std::move(handlers)),
        item_path_("/StatusNotifierItem/" + path_element(spec_.id)),
        menu_path_(item_path_ + "/Menu"),
        pixmaps_(icon_pixmaps(spec_.icon_file)),
        cancellable_(g_cancellable_new()) {
    gtk_menu_ = build_gtk_menu(spec_.menu, &handlers_);
    DbusmenuMenuitem* root = build_dbus_menu(spec_.menu, &handlers_);
    menu_server_ = dbusmenu_server_new(menu_path_.c_str());
    // The server keeps its own reference to the root, so ours is dropped right after.
    dbusmenu_server_set_root(menu_server_, root);
    g_object_unref(root);
    // this is the callback's user data; the cancellable lets the destructor keep the callback from
    // using it.
    g_bus_get(G_BUS_TYPE_SESSION, cancellable_, &SniTray::on_bus, this);
  }

  ~SniTray() override {
    // Cancelling first makes every pending callback see G_IO_ERROR_CANCELLED and return before
    // touching the tray. The watch and the exported object are removed before the connection they
    // belong to is released.
    g_cancellable_cancel(cancellable_);
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    drop_fallback();
    g_clear_object(&bus_);
    g_object_unref(menu_server_);
    g_object_unref(gtk_menu_);
    g_variant_unref(pixmaps_);
    g_object_unref(cancellable_);
  }

  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  bool shown() const override {
    // Registration with a watcher counts as shown; otherwise only an XEmbed icon that a tray has
    // embedded counts.
    if (registered_) return true;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return status_icon_ && gtk_status_icon_is_embedded(status_icon_);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

 private:
  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
      // A cancelled request means the tray is gone, so data is not touched.
      if (!cancelled(error)) {
        std::fprintf(stderr, "[Tray] No session bus, using an X11 tray icon: %s\n", error->message);
        static_cast<SniTray*>(data)->show_fallback();
      }
      g_error_free(error);
      return;
    }
    // The connection's reference passes to bus_, which the destructor releases.
    static_cast<SniTray*>(data)->attach(bus);
  }

  void attach(GDBusConnection* bus) {
    bus_ = bus;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Static so the table outlives every registration; the properties are read-only, so there is
    // no setter.
    static const GDBusInterfaceVTable vtable = {&SniTray::on_method, &SniTray::on_get, nullptr, {}};
    GError* error = nullptr;
    // interfaces[0] is the single interface in kIntrospection; on failure the tray is still shown
    // through the X11 icon.
    object_id_ = g_dbus_connection_register_object(bus_, item_path_.c_str(), node->interfaces[0],
                                                   &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!object_id_) {
      std::fprintf(stderr, "[Tray] Status notifier item not exported, using an X11 tray icon: %s\n",
                   error->message);
      g_error_free(error);
      show_fallback();
      return;
    }
    // Registers whenever a watcher is (or comes) on the bus; the X11 icon while none is.
    watch_id_ = g_bus_watch_name_on_connection(
        bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          static_cast<SniTray*>(data)->register_with_watcher();
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
          // The vanished handler also runs at once when no one owns the watcher name, so the
          // fallback appears without waiting.
          auto* self = static_cast<SniTray*>(data);
          self->registered_ = false;
          self->show_fallback();
        },
        this, nullptr);
  }

  // Runs on every appearance of the watcher name, so a restarted watcher gets the item again;
  // kWatcherName doubles as the interface name.
  void register_with_watcher() {
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", item_path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
        cancellable_,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
          // On cancellation the tray may already be destroyed, so data is left alone.
          if (cancelled(error)) {
            g_error_free(error);
            return;
          }
          auto* self = static_cast<SniTray*>(data);
          if (reply) {
            g_variant_unref(reply);
            // Once the watcher holds the item, the X11 icon is no longer needed.
            self->registered_ = true;
            self->drop_fallback();
            return;
          }
          std::fprintf(stderr, "[Tray] Status notifier watcher refused the item: %s\n",
                       error->message);
          g_error_free(error);
          // A refusal keeps the item exported but shows the X11 icon; registered_ is not changed
          // here.
          self->show_fallback();
        },
        this);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    // Answered first: what the click does may take a while (showing a window).
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Every other method, SecondaryActivate and Scroll included, gets the same empty reply and
    // does nothing.
    if (g_strcmp0(method, "Activate") == 0) {
      if (self->handlers_.on_activate) self->handlers_.on_activate();
    } else if (g_strcmp0(method, "ContextMenu") == 0) {
      // The GTK menu pops up at the pointer; the x and y the host sends are not used.
      gtk_menu_popup_at_pointer(GTK_MENU(self->gtk_menu_), nullptr);
    }
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GError** error, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    const std::string property(name);
    // The tooltip text serves both as Title and as the ToolTip's title.
    const std::string text = self->spec_.tooltip;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(self->spec_.id.c_str());
    if (property == "Title") return g_variant_new_string(text.c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconThemePath")
      return g_variant_new_string(self->spec_.icon_file.parent_path().c_str());
    if (property == "IconName") return g_variant_new_string(self->spec_.icon_file.stem().c_str());
    // Shares the prebuilt pixmap variant; the added reference is the one the caller consumes.
    if (property == "IconPixmap") return g_variant_ref(self->pixmaps_);
    if (property == "OverlayIconName" || property == "AttentionIconName")
      return g_variant_new_string("");
    if (property == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), text.c_str(),
                           "");
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (property == "Menu") return g_variant_new_object_path(self->menu_path_.c_str());
    // Any name not listed above becomes an UnknownProperty error.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
  }

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  void show_fallback() {
    // A second call keeps the existing icon. Outside an X11 display there is no XEmbed tray, so
    // nothing is shown and shown() stays false unless the item is registered.
    if (status_icon_ || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
    // Loaded from the file at its own size, unlike the capped pixmap sent over D-Bus.
    status_icon_ = gtk_status_icon_new_from_file(spec_.icon_file.c_str());
    gtk_status_icon_set_tooltip_text(status_icon_, spec_.tooltip.c_str());
    gtk_status_icon_set_title(status_icon_, spec_.tooltip.c_str());
    g_signal_connect(
        status_icon_, "button-release-event",
        G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
          // Only a left-button release activates; other buttons return FALSE so the event is not
          // consumed.
          if (event->button != 1 || event->type != GDK_BUTTON_RELEASE) return FALSE;
          auto* self = static_cast<SniTray*>(data);
          if (self->handlers_.on_activate) self->handlers_.on_activate();
          return TRUE;
        }),
        this);
    g_signal_connect(
        status_icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
          gtk_menu_popup_at_pointer(GTK_MENU(static_cast<SniTray*>(data)->gtk_menu_), nullptr);
        }),
        this);
    gtk_status_icon_set_visible(status_icon_, TRUE);
  }

  void drop_fallback() {
    // Does nothing when no icon is up, as on a registration while the watcher already held the
    // item.
    if (!status_icon_) return;
    gtk_status_icon_set_visible(status_icon_, FALSE);
    g_clear_object(&status_icon_);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS

  TraySpec spec_;
  TrayHandlers handlers_;
  std::string item_path_;
  std::string menu_path_;
  // Built once in the constructor and shared by every IconPixmap Get.
  GVariant* pixmaps_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  GtkWidget* gtk_menu_ = nullptr;
  DbusmenuServer* menu_server_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  // Nonzero only while the item object is exported on bus_.
  guint object_id_ = 0;
  guint watch_id_ = 0;
  // Set by a successful registration and cleared when the watcher's name vanishes.
  bool registered_ = false;
  // Non-null only while the XEmbed icon exists.
  GtkStatusIcon* status_icon_ = nullptr;
};

}  // namespace

std::unique_ptr<Tray> make_system_tray(TraySpec spec, TrayHandlers handlers) {
  return std::make_unique<SniTray>(std::move(spec), std::move(handlers));
}

}  // namespace velmora

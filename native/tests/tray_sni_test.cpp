// The tray as a StatusNotifierItem host sees it: a fake StatusNotifierWatcher on the session
// bus of the display fixture, the item's properties, a left click (Activate) and the menu.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_logind.hpp"
#include "tray_menu.hpp"

namespace velmora {
namespace {

using testing::open_bus;
using testing::own_name;

// The same logging window as in the menu tests, but always present, because these tests are about
// the bus path, not a missing window.
class FakeMainWindow final : public MainWindowControl {
 public:
  std::optional<bool> shown = true;
  std::vector<std::string> log;

  bool exists() const override { return true; }
  std::optional<bool> visible() const override { return shown; }
  void hide() override {
    log.push_back("hide");
    shown = false;
  }
  void show_and_focus() override {
    log.push_back("show+focus");
    shown = true;
  }
  void emit(const std::string& event) override { log.push_back("emit " + event); }
};

// Iterates the thread-default context (nullptr), where both the fake host's D-Bus replies and the
// tray's own sources run. Between iterations it sleeps 2 ms, and it returns false once `limit`
// passes while `pred` still fails.
template <typename Pred>
bool spin_until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

// Declares a single method, RegisterStatusNotifierItem, which takes one string; this is all the
// fake watcher answers.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  </interface>
</node>)";

// A tray host's side of the bus: owns the watcher name, records registrations and calls the
// item the way a panel does (asynchronously: the item answers on this same main loop).
class FakeHost {
 public:
  // Connects to the session bus whose address the display fixture puts in
  // DBUS_SESSION_BUS_ADDRESS.
  FakeHost() : bus_(open_bus(std::getenv("DBUS_SESSION_BUS_ADDRESS"))) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // Only the method-call handler is filled in; property get and set are null, so the fake
    // watcher exposes no properties.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
            GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          const gchar* path = nullptr;
          // The &s format borrows the string inside params; emplace_back copies it into a
          // std::string before the call returns.
          g_variant_get(params, "(&s)", &path);
          // The caller's unique bus name is stored next to the object path, so later calls can
          // address the item directly.
          static_cast<FakeHost*>(data)->items.emplace_back(sender, path);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // `this` is the user data that the handler casts back, so the host must stay at one address
    // while it is registered; its copy operations are deleted.
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // Owning this name is how the tray finds a watcher; a failure is recorded, but the test
    // carries on.
    if (!own_name(bus_, "org.kde.StatusNotifierWatcher")) ADD_FAILURE() << "watcher name taken";
  }
  ~FakeHost() {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Calls a method of the registered item and waits for the answer; null on a D-Bus error.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* params) {
    struct Result {
      bool done = false;
      GVariant* reply = nullptr;
      std::string error;
    } result;
    g_dbus_connection_call(
        bus_, items.at(0).first.c_str(), path, interface, method, params, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          auto* r = static_cast<Result*>(data);
          GError* error = nullptr;
          // reply is null on error; the error text is kept and then compared with an empty string,
          // so a failure prints the D-Bus message.
          r->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
          if (error) {
            r->error = error->message;
            g_error_free(error);
          }
          r->done = true;
        },
        &result);
    EXPECT_TRUE(spin_until([&] { return result.done; })) << method;
    EXPECT_EQ(result.error, "") << method;
    return result.reply;
  }

  // Reads one StatusNotifierItem property through Properties.Get and unwraps the (v) reply; the
  // caller owns the returned value.
  GVariant* property(const char* name) {
    GVariant* reply = call(items.at(0).second.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  void activate() {
    // Activate takes a screen position, the call a panel makes on a left click; its empty reply is
    // only released.
    if (GVariant* reply = call(items.at(0).second.c_str(), "org.kde.StatusNotifierItem", "Activate",
                               g_variant_new("(ii)", 10, 10)))
      g_variant_unref(reply);
  }

  std::vector<std::pair<std::string, std::string>> items;  // (sender, object path)

 private:
  GDBusConnection* bus_;
};

struct Rig {
  FakeMainWindow window;
  int exits = 0;
  TrayMenuHandler handler{window, [this] { ++exits; }};
  // Created in start() rather than together with the rig, so a test decides whether a host exists
  // before the tray appears.
  std::unique_ptr<Tray> tray;
  void start() {
    tray = make_system_tray(tray_spec("/nonexistent/velmora.png"), tray_handlers(handler));
  }
};

class TraySni : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
};

TEST_F(TraySni, ActivateTogglesTheWindowAndTheItemCarriesTheTooltip) {
  FakeHost host;
  Rig rig;
  rig.start();
  ASSERT_TRUE(spin_until([&] { return !host.items.empty() && rig.tray->shown(); }))
      << "the item registered with the watcher";
  EXPECT_NE(host.items[0].second.find("com_nordvane_velmora"), std::string::npos);

  host.activate();
  // Each Activate is awaited by the log length before the next one is sent; the window starts
  // visible, hence hide and then show+focus.
  ASSERT_TRUE(spin_until([&] { return rig.window.log.size() == 1; }));
  host.activate();
  ASSERT_TRUE(spin_until([&] { return rig.window.log.size() == 2; }));
  EXPECT_EQ(rig.window.log, (std::vector<std::string>{"hide", "show+focus"}));

  GVariant* tooltip = host.property("ToolTip");
  ASSERT_NE(tooltip, nullptr);
  // A ToolTip is (icon name, icon pixmaps, title, description), so child 2 is the title.
  ASSERT_TRUE(g_variant_is_of_type(tooltip, G_VARIANT_TYPE("(sa(iiay)ss)")));
  const gchar* title = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &title);
  EXPECT_STREQ(title, "Velmora");
  g_variant_unref(tooltip);
  for (const char* name : {"Title", "Id", "Status"}) {
    GVariant* value = host.property(name);
    ASSERT_NE(value, nullptr) << name;
    EXPECT_NE(std::string(g_variant_get_string(value, nullptr)), "") << name;
    g_variant_unref(value);
  }
  GVariant* is_menu = host.property("ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  // ItemIsMenu false tells the host to send Activate on a left click instead of opening the menu.
  EXPECT_FALSE(g_variant_get_boolean(is_menu)) << "a left click activates, it is no menu";
  g_variant_unref(is_menu);
}

TEST_F(TraySni, TheMenuIsServedAndItsItemsReachTheHandler) {
  FakeHost host;
  Rig rig;
  rig.start();
  ASSERT_TRUE(spin_until([&] { return !host.items.empty(); }));
  // Menu holds the object path of the dbusmenu exporter that the calls below address.
  GVariant* menu_path = host.property("Menu");
  ASSERT_NE(menu_path, nullptr);
  const std::string path = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);

  // GetLayout from root id 0 at unlimited depth with no property filter; it returns (revision,
  // (id, props, children)), so child 1 is the root and the root's child 2 is the array of boxed
  // children.
  GVariant* layout = host.call(path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::string> labels;
  gint32 quit_id = -1;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child is a variant that wraps (id, props, children), so it is unboxed before id and
    // props are read.
    GVariant* child = g_variant_get_variant(boxed);
    g_variant_unref(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    // A separator is marked by type "separator" rather than by a label, so it is mapped to "---"
    // and the whole structure can be compared as one list.
    labels.emplace_back(type && g_strcmp0(type, "separator") == 0 ? "---" : (label ? label : ""));
    if (label && g_strcmp0(label, "Quit") == 0) quit_id = id;
    g_variant_unref(props);
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  EXPECT_EQ(labels, (std::vector<std::string>{"Show/Hide", "---", "Start Timer", "Stop Timer",
                                              "---", "Preferences", "---", "Quit"}));

  ASSERT_GE(quit_id, 0);
  // Event(id, "clicked", empty data, timestamp 0) is what a host sends when an item is chosen;
  // Quit then runs the exit callback.
  GVariant* reply =
      host.call(path.c_str(), "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_string(""), 0u));
  if (reply) g_variant_unref(reply);
  EXPECT_TRUE(spin_until([&] { return rig.exits == 1; }));
}

TEST_F(TraySni, AWatcherThatComesLaterGetsTheItem) {
  Rig rig;
  rig.start();
  // No host yet: the X11 icon stands in, and no tray on this display embeds it.
  spin_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(rig.tray->shown());
  // The watcher appears only now, and the already running item must register with it.
  FakeHost host;
  ASSERT_TRUE(spin_until([&] { return !host.items.empty() && rig.tray->shown(); }));
  host.activate();
  ASSERT_TRUE(spin_until([&] { return !rig.window.log.empty(); }));
  EXPECT_EQ(rig.window.log, std::vector<std::string>{"hide"});
}

}  // namespace
}  // namespace velmora

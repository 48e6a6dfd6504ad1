/*
 * Checks that the D-Bus notifier escapes markup only when the notification server advertises
 * body-markup. A FakeNotificationServer takes the org.freedesktop.Notifications name on a private
 * bus, answers GetCapabilities from its list and records each Notify. show_with points the session
 * bus at that private bus, builds the notifier, sends one message and hands back what the server
 * received.
 */
#include "notifier.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_logind.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

// Introspection data for the two methods the fake serves. Notify's eight in-arguments follow the
// freedesktop signature, so summary and body sit at child indexes 3 and 4.
constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// A notification server on the test's private session bus: announces the capabilities it is
// given and keeps the summary and body of each Notify.
class FakeNotificationServer {
 public:
  FakeNotificationServer(const std::string& address, std::vector<std::string> caps)
      : bus_(testing::open_bus(address)), caps_(std::move(caps)) {
    // Throws instead of serving when the name cannot be owned.
    if (!testing::own_name(bus_, "org.freedesktop.Notifications"))
      throw std::runtime_error("name not owned");
    info_ = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    // Only the method-call slot is filled, so property get and set are not served.
    static const GDBusInterfaceVTable vtable = {
        &FakeNotificationServer::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info_->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
  }
  // Closing the private connection first gives up the owned bus name along with it.
  ~FakeNotificationServer() {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(info_);
  }

  // Summary and body of each Notify call, in arrival order; show_with reads it after its loop
  // finishes.
  std::vector<std::pair<std::string, std::string>> shown;

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeNotificationServer*>(data);
    // Any method other than GetCapabilities is treated as Notify, and every Notify gets the fixed
    // reply id 1.
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      for (const auto& c : self->caps_) g_variant_builder_add(&caps, "s", c.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
      return;
    }
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    // "&s" borrows the strings from params without copying; emplace_back then copies them into
    // std::string.
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    self->shown.emplace_back(summary, body);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
  }

  GDBusConnection* bus_;
  GDBusNodeInfo* info_ = nullptr;
  std::vector<std::string> caps_;
};

// Each case runs in a process of its own (ctest), so the session bus can be the private one.
void show_with(const std::vector<std::string>& caps, const std::string& title,
               const std::string& body, std::pair<std::string, std::string>& shown) {
  // Order matters: the private bus exists before DBUS_SESSION_BUS_ADDRESS points at it, and the
  // server owns the name before the notifier is made and sends.
  testing::PrivateBus bus;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  testing::TestLoop loop;
  FakeNotificationServer server(bus.address(), caps);
  auto notifier = make_dbus_notifier("Velmora", "/nonexistent/icon.png");
  std::optional<Result<Unit>> done;
  notifier->send(title, body, [&](Result<Unit> r) { done = std::move(r); });
  // Waits, with a limit of 10, for the completion callback. An ASSERT in this void helper returns
  // from show_with only, leaving shown untouched, but the test still fails.
  ASSERT_TRUE(loop.run_until([&] { return done.has_value(); }, 10));
  ASSERT_TRUE(*done) << done->error().message;
  ASSERT_EQ(server.shown.size(), 1u);
  shown = server.shown.front();
}

// Title and body hold &, <, > and double quotes, so the escaped form can be checked character by
// character.
const std::string kTitle = "Tom & Jerry <b>";
const std::string kBody = "<a href=\"file:///etc/passwd\">click</a> <img src=\"x\"/> 1 < 2";

TEST(DbusNotifier, AServerThatReadsMarkupGetsTitleAndBodyEscaped) {
  std::pair<std::string, std::string> shown;
  show_with({"body", "body-markup"}, kTitle, kBody, shown);
  // With body-markup advertised, both title and body are escaped: & becomes &amp;, < and > become
  // &lt; and &gt;, and a double quote becomes &quot;.
  EXPECT_EQ(shown.first, "Tom &amp; Jerry &lt;b&gt;");
  EXPECT_EQ(shown.second,
            "&lt;a href=&quot;file:///etc/passwd&quot;&gt;click&lt;/a&gt; &lt;img "
            "src=&quot;x&quot;/&gt; 1 &lt; 2");
}

TEST(DbusNotifier, APlainTextServerGetsTheTextAsItIs) {
  std::pair<std::string, std::string> shown;
  // Without body-markup both strings reach the server unchanged.
  show_with({"body"}, kTitle, kBody, shown);
  EXPECT_EQ(shown.first, kTitle);
  EXPECT_EQ(shown.second, kBody);
}

}  // namespace
}  // namespace velmora

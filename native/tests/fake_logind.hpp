#pragma once

// Test doubles for the session watcher's buses: a private dbus-daemon and enough of
// logind (its session and a delay lock whose release the test can see).

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::testing {

// A private message bus (dbus-daemon) for the life of the test.
class PrivateBus {
 public:
  PrivateBus() {
    gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"),
                     const_cast<gchar*>("--nofork"), const_cast<gchar*>("--print-address"),
                     nullptr};
    gint out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                  &pid_, nullptr, &out, nullptr, &error)) {
      std::string text = error->message;
      g_error_free(error);
      throw std::runtime_error("dbus-daemon: " + text);
    }
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    address_ = line;
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      g_spawn_close_pid(pid_);
    }
  }
  const std::string& address() const { return address_; }

 private:
  GPid pid_ = 0;
  std::string address_;
};

inline GDBusConnection* open_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error(text);
  }
  return c;
}

inline bool own_name(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  if (!reply) return false;
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  return code == 1;
}

inline constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c7";

inline const char* kManagerXml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
  </interface>
</node>)";

// Enough of logind for the watcher: its session and a delay lock whose release the test sees.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) : bus_(open_bus(address)) {
    if (!own_name(bus_, "org.freedesktop.login1")) throw std::runtime_error("name not owned");
    GError* error = nullptr;
    info_ = g_dbus_node_info_new_for_xml(kManagerXml, &error);
    static const GDBusInterfaceVTable vtable = {&FakeLogind::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", info_->interfaces[0],
                                      &vtable, this, nullptr, &error);
  }
  ~FakeLogind() {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(info_);
    for (const auto& lock : locks_) ::close(lock.fd);
  }

  void emit(const char* path, const char* interface, const char* member, GVariant* args) {
    g_dbus_connection_emit_signal(bus_, nullptr, path, interface, member, args, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  std::atomic<int> inhibits{0};
  std::string requested_session;

  // How many delay locks for `what` ("shutdown", "sleep"; empty: any) were handed out.
  int taken(const std::string& what = {}) const {
    int n = 0;
    for (const auto& lock : locks_)
      if (what.empty() || lock.what == what) ++n;
    return n;
  }

  // How many of them the watcher has closed.
  int released_count(const std::string& what = {}) const {
    int n = 0;
    for (const auto& lock : locks_)
      if ((what.empty() || lock.what == what) && closed(lock.fd)) ++n;
    return n;
  }

  // Whether every delay lock for `what` handed out has been closed by the watcher.
  bool locks_released(const std::string& what = {}) const {
    const int n = taken(what);
    return n > 0 && released_count(what) == n;
  }

  // The reason given with each lock, in order.
  std::vector<std::string> whys() const {
    std::vector<std::string> all;
    for (const auto& lock : locks_) all.push_back(lock.what + ": " + lock.why);
    return all;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeLogind*>(data);
    const std::string name = method;
    if (name == "GetSession") {
      const gchar* id = nullptr;
      g_variant_get(params, "(&s)", &id);
      self->requested_session = id;
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
    } else if (name == "GetSessionByPID") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
    } else {
      const gchar* what = nullptr;
      const gchar* why = nullptr;
      g_variant_get(params, "(&s&s&s&s)", &what, nullptr, &why, nullptr);
      int ends[2];
      if (::pipe(ends) != 0) return;
      self->locks_.push_back({what, why, ends[0]});
      GUnixFDList* list = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                              list);
      g_object_unref(list);
      ++self->inhibits;
    }
  }

  static bool closed(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN));
  }

  struct Lock {
    std::string what, why;
    int fd;  // our end of the pipe; it hangs up when the watcher closes its end
  };
  GDBusConnection* bus_;
  GDBusNodeInfo* info_ = nullptr;
  std::vector<Lock> locks_;
};

}  // namespace velmora::testing

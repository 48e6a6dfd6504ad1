#pragma once

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace velmora {

// The unique name that owns a well-known bus name right now, learnt from the bus itself.
// A signal is from a service only when its sender is that unique name: any peer may send
// a signal naming the service's interface and path, and one sent straight to us (unicast)
// passes every match rule. Older GLib releases let such a signal through a subscription
// filtered by the well-known name, so this check does not rely on GLib doing it.
class BusNameOwner {
 public:
  // Follows the owner from now on; changes are heard on the calling thread's default
  // main context, which must be the one that delivers the signals being checked.
  BusNameOwner(GDBusConnection* bus, std::string name)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), name_(std::move(name)) {
    // Subscribed before asking, so no change between the answer and the subscription is lost.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", name_.c_str(), G_DBUS_SIGNAL_FLAGS_NONE, &on_owner_changed, this,
        nullptr);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_clear_error(&error);  // no owner yet: nobody is heard until one appears
    if (reply) {
      const gchar* owner = nullptr;
      g_variant_get(reply, "(&s)", &owner);
      set_owner(owner ? owner : "");
      g_variant_unref(reply);
    }
  }
  ~BusNameOwner() { g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_); }
  BusNameOwner(const BusNameOwner&) = delete;
  BusNameOwner& operator=(const BusNameOwner&) = delete;

  // Whether `sender` (a message's sender, always a unique name) owns the name now.
  bool is_owner(const gchar* sender) const {
    if (!sender) return false;
    std::lock_guard lock(mutex_);
    return !owner_.empty() && owner_ == sender;
  }

 private:
  void set_owner(std::string owner) {
    std::lock_guard lock(mutex_);
    owner_ = std::move(owner);
  }

  static void on_owner_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                               const gchar*, GVariant* parameters, gpointer data) {
    // Only the bus itself speaks as "org.freedesktop.DBus"; no peer can take that name.
    if (g_strcmp0(sender, "org.freedesktop.DBus") != 0 ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
      return;
    auto* self = static_cast<BusNameOwner*>(data);
    const gchar* name = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
    if (self->name_ == name) self->set_owner(new_owner);
  }

  struct Unref {
    void operator()(GDBusConnection* bus) const { g_object_unref(bus); }
  };
  std::unique_ptr<GDBusConnection, Unref> bus_;
  std::string name_;
  mutable std::mutex mutex_;
  std::string owner_;
  guint subscription_ = 0;
};

}  // namespace velmora

#include "dbus_calls.hpp"

#include <unistd.h>

#include <cstdlib>

namespace velmora::dbus_calls {

VariantPtr call(GDBusConnection* bus, const char* name, const char* path, const char* iface,
                const char* method, GVariant* args, const char* reply_type, int timeout_ms) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name, path, iface, method, args, G_VARIANT_TYPE(reply_type),
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
  g_clear_error(&error);
  return VariantPtr(reply);
}

std::string logind_session(GDBusConnection* bus, int timeout_ms) {
  const char* id = std::getenv("XDG_SESSION_ID");
  VariantPtr reply =
      id && *id ? call(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                       "org.freedesktop.login1.Manager", "GetSession", g_variant_new("(s)", id),
                       "(o)", timeout_ms)
                : call(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                       "org.freedesktop.login1.Manager", "GetSessionByPID",
                       g_variant_new("(u)", static_cast<guint32>(::getpid())), "(o)", timeout_ms);
  if (!reply) return {};
  const char* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  return path ? path : "";
}

VariantPtr logind_session_property(GDBusConnection* bus, const std::string& session,
                                   const char* name, int timeout_ms) {
  auto reply =
      call(bus, "org.freedesktop.login1", session.c_str(), "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "org.freedesktop.login1.Session", name), "(v)", timeout_ms);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return VariantPtr(value);
}

}  // namespace velmora::dbus_calls

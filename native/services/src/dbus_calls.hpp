// Bounded D-Bus questions shared by the services that ask logind and the desktop: a silent
// peer costs at most the caller's limit, and any failure is simply no answer.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

namespace velmora::dbus_calls {

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Never starts a service that is not running.
VariantPtr call(GDBusConnection* bus, const char* name, const char* path, const char* iface,
                const char* method, GVariant* args, const char* reply_type, int timeout_ms);

// Our logind session's object path (XDG_SESSION_ID, else the one holding this process), or
// empty.
std::string logind_session(GDBusConnection* bus, int timeout_ms);

// One property of that session, or none.
VariantPtr logind_session_property(GDBusConnection* bus, const std::string& session,
                                   const char* name, int timeout_ms);

}  // namespace velmora::dbus_calls

/*
 * Opens a mutter ScreenCast session over the session D-Bus, records the monitor and reports the
 * PipeWire node that carries it, and also offers a raw socket to the PipeWire daemon for reading
 * that node. mutter_monitor_node makes its calls in a fixed order: CreateSession, then
 * RecordMonitor on the returned session path, then Start on that session. It learns the node id
 * only from the stream's PipeWireStreamAdded signal. mutter_detail::call is the shared synchronous
 * wrapper: it prints failures to stderr and returns the reply, which the caller owns and must
 * unref.
 */
#pragma once

// Mutter's own ScreenCast D-Bus interface recording its monitor into PipeWire, for tests
// and benchmarks that need a real screen stream (a headless mutter session with PipeWire
// and WirePlumber running).
#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velmora/core/unique_fd.hpp"

namespace velmora {

// A fresh connection to the session's PipeWire daemon.
inline UniqueFd pipewire_socket() {
  // The socket is close-on-exec so child processes do not inherit it.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // With XDG_RUNTIME_DIR unset, the path becomes "/pipewire-0" at the filesystem root.
  const std::string path = std::string(runtime ? runtime : "") + "/pipewire-0";
  // The copy stops one byte short of sun_path, so the zeroed addr always keeps a terminating NUL;
  // a path that is too long is cut short without an error.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // On a failed connect a default UniqueFd is returned instead of fd.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return {};
  return fd;
}

namespace mutter_detail {
// Calls method on mutter's well-known ScreenCast name with a 5000 ms timeout. On failure it prints
// the method and error message, or "?" when no GError was set, and returns nullptr.
inline GVariant* call(GDBusConnection* bus, const char* path, const char* iface, const char* method,
                      GVariant* args) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.gnome.Mutter.ScreenCast", path, iface, method, args,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    std::fprintf(stderr, "mutter ScreenCast %s: %s\n", method, error ? error->message : "?");
    if (error) g_error_free(error);
  }
  return reply;
}
}  // namespace mutter_detail

// The PipeWire node of mutter's recording of its (primary) monitor, 0 when mutter gave
// none. Made once per process; the session stays open until the process ends.
inline std::uint32_t mutter_monitor_node() {
  using mutter_detail::call;
  // A function-local static runs the lambda once per process, even with concurrent first callers.
  // Later calls return the cached node, 0 included, without retrying.
  static std::uint32_t node = [] {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Each failure point returns 0, the value the comment above documents as "no node".
    if (!bus) return 0u;
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
    // CreateSession takes an empty a{sv} options dictionary and replies with the object path of
    // the new session.
    GVariant* reply = call(bus, "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast",
                           "CreateSession", g_variant_new("(a{sv})", &none));
    if (!reply) return 0u;
    gchar* session = nullptr;
    g_variant_get(reply, "(o)", &session);
    g_variant_unref(reply);
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    // The properties carry only cursor-mode, and the connector argument passed to RecordMonitor is
    // the empty string.
    g_variant_builder_add(&props, "{sv}", "cursor-mode", g_variant_new_uint32(0));
    reply = call(bus, session, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                 g_variant_new("(sa{sv})", "", &props));
    if (!reply) return 0u;
    gchar* stream = nullptr;
    g_variant_get(reply, "(o)", &stream);
    g_variant_unref(reply);
    // The signal subscription below attaches to the thread-default context current at subscribe
    // time, so a fresh context is pushed first and iterated by hand below; otherwise the signal
    // would be dispatched to a context this code never runs.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::uint32_t id = 0;
    // Subscribing before Start means the PipeWireStreamAdded signal cannot arrive unseen; the
    // callback writes the signal's single uint32 straight into id.
    const guint sub = g_dbus_connection_signal_subscribe(
        bus, nullptr, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", stream, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p,
           gpointer data) { g_variant_get(p, "(u)", static_cast<std::uint32_t*>(data)); },
        &id, nullptr);
    // Start's reply carries nothing used here, so it is freed. A failed Start just leaves id at 0
    // until the deadline.
    reply = call(bus, session, "org.gnome.Mutter.ScreenCast.Session", "Start", nullptr);
    if (reply) g_variant_unref(reply);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls the private context without blocking, every 20 ms for up to 10 s; a node id of 0 from
    // the signal would also keep the loop waiting.
    while (id == 0 && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(context, FALSE);
      g_usleep(20000);
    }
    // The subscription is dropped before the context is popped and freed, since its callback
    // writes through a pointer to the local id.
    g_dbus_connection_signal_unsubscribe(bus, sub);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_free(stream);
    g_free(session);
    return id;
  }();
  return node;
}

}  // namespace velmora

#include <gio/gio.h>

#include "notifier.hpp"

namespace velmora {
namespace {

constexpr int kCallTimeoutMs = 5000;

struct Pending {
  GDBusConnection* bus = nullptr;
  std::string app_name;
  std::string icon;
  std::string title;
  std::string body;
  Notifier::Done done;
};

void finish(Pending* pending, GError* error) {
  std::unique_ptr<Pending> owned(pending);
  g_clear_object(&owned->bus);
  if (!owned->done) return;
  if (error) {
    // The remote error name carries no meaning for a person; its message does.
    g_dbus_error_strip_remote_error(error);
    owned->done(make_error(std::string("Failed to show notification: ") + error->message));
  } else {
    owned->done(Unit{});
  }
}

std::string as_text(const std::string& text, bool markup) {
  if (!markup) return text;
  gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

void notify(Pending* pending, bool markup) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  const std::string title = as_text(pending->title, markup);
  const std::string body = as_text(pending->body, markup);
  g_dbus_connection_call(
      pending->bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", pending->app_name.c_str(), 0u, pending->icon.c_str(),
                    title.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        GError* call_error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &call_error);
        if (reply) g_variant_unref(reply);
        finish(static_cast<Pending*>(data), call_error);
        if (call_error) g_error_free(call_error);
      },
      pending);
}

class DbusNotifier final : public Notifier {
 public:
  DbusNotifier(std::string app_name, std::filesystem::path icon)
      : app_name_(std::move(app_name)), icon_(icon.string()) {}

  void send(const std::string& title, const std::string& body, Done done) override {
    auto* pending = new Pending{nullptr, app_name_, icon_, title, body, std::move(done)};
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          GError* error = nullptr;
          GDBusConnection* bus = g_bus_get_finish(result, &error);
          if (!bus) {
            finish(pending, error);
            g_error_free(error);
            return;
          }
          pending->bus = bus;
          // A server that reads markup (it announces "body-markup") would otherwise let a
          // title or body from the backend carry links, images or broken markup: escape both
          // for it; any other server shows the text as it is.
          g_dbus_connection_call(
              bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
              "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
              G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
              +[](GObject* source, GAsyncResult* res, gpointer data) {
                auto* pending = static_cast<Pending*>(data);
                bool markup = false;
                if (GVariant* caps =
                        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr)) {
                  GVariantIter* iter = nullptr;
                  const gchar* cap = nullptr;
                  g_variant_get(caps, "(as)", &iter);
                  while (g_variant_iter_loop(iter, "&s", &cap))
                    if (g_strcmp0(cap, "body-markup") == 0) markup = true;
                  g_variant_iter_free(iter);
                  g_variant_unref(caps);
                }
                notify(pending, markup);
              },
              pending);
        },
        pending);
  }

 private:
  std::string app_name_;
  std::string icon_;
};

}  // namespace

std::unique_ptr<Notifier> make_dbus_notifier(std::string app_name, std::filesystem::path icon) {
  return std::make_unique<DbusNotifier>(std::move(app_name), std::move(icon));
}

}  // namespace velmora

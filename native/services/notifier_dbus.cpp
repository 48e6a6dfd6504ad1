#include <gio/gio.h>

#include "notifier.hpp"

namespace velmora {
namespace {

constexpr int kCallTimeoutMs = 5000;

struct Pending {
  std::string app_name;
  std::string icon;
  std::string title;
  std::string body;
  Notifier::Done done;
};

void finish(Pending* pending, GError* error) {
  std::unique_ptr<Pending> owned(pending);
  if (!owned->done) return;
  if (error) {
    // The remote error name carries no meaning for a person; its message does.
    g_dbus_error_strip_remote_error(error);
    owned->done(make_error(std::string("Failed to show notification: ") + error->message));
  } else {
    owned->done(Unit{});
  }
}

class DbusNotifier final : public Notifier {
 public:
  DbusNotifier(std::string app_name, std::filesystem::path icon)
      : app_name_(std::move(app_name)), icon_(icon.string()) {}

  void send(const std::string& title, const std::string& body, Done done) override {
    auto* pending = new Pending{app_name_, icon_, title, body, std::move(done)};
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
          GVariantBuilder actions;
          g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
          GVariantBuilder hints;
          g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
          g_dbus_connection_call(
              bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
              "org.freedesktop.Notifications", "Notify",
              g_variant_new("(susssasa{sv}i)", pending->app_name.c_str(), 0u, pending->icon.c_str(),
                            pending->title.c_str(), pending->body.c_str(), &actions, &hints, -1),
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
          g_object_unref(bus);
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

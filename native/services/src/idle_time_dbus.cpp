#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "dbus_calls.hpp"
#include "velmora/core/thread_name.hpp"
#include "velmora/services/idle_time.hpp"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCallTimeoutMs = 1000;

using dbus_calls::VariantPtr;

VariantPtr call(GDBusConnection* bus, const char* name, const char* path, const char* iface,
                const char* method, GVariant* args, const char* reply_type) {
  return dbus_calls::call(bus, name, path, iface, method, args, reply_type, kCallTimeoutMs);
}

GDBusConnection* private_bus(GBusType type) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, &error);
  g_clear_error(&error);
  if (!address) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_clear_error(&error);
  g_free(address);
  if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// Idle time read over D-Bus on a thread of its own, once a second while someone asks (the
// idle poll asks every few seconds): the caller, on the main thread, never waits on the bus.
// Between two reads the answer grows with the clock.
class PolledIdleClock final : public IdleClock {
 public:
  using Reader = std::function<std::optional<std::uint64_t>(GDBusConnection*)>;

  PolledIdleClock(GBusType bus, Reader read) : bus_type_(bus), read_(std::move(read)) {
    thread_ = std::thread([this] {
      name_this_thread("vm-idle-dbus");
      run();
    });
  }
  ~PolledIdleClock() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  std::uint64_t idle_ms() override {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    const bool was_asleep = now - asked_ > kKeepReading;
    asked_ = now;
    if (was_asleep) wake_.notify_all();
    if (!value_) return 0;
    return *value_ +
           static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(now - read_at_).count());
  }

 private:
  static constexpr auto kKeepReading = std::chrono::seconds(30);

  void run() {
    GDBusConnection* bus = nullptr;
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (Clock::now() - asked_ > kKeepReading) {
        value_.reset();  // stale by the time anyone asks again
        wake_.wait(lock, [this] { return stop_ || Clock::now() - asked_ <= kKeepReading; });
        continue;
      }
      lock.unlock();
      if (bus && g_dbus_connection_is_closed(bus)) g_clear_object(&bus);
      if (!bus) bus = private_bus(bus_type_);
      const auto value = bus ? read_(bus) : std::nullopt;
      const auto at = Clock::now();
      lock.lock();
      value_ = value;
      read_at_ = at;
      wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; });
    }
    lock.unlock();
    if (bus) g_object_unref(bus);
  }

  const GBusType bus_type_;
  const Reader read_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  Clock::time_point asked_{};
  std::optional<std::uint64_t> value_;
  Clock::time_point read_at_{};
  std::thread thread_;
};

std::optional<std::uint64_t> mutter_idle_time(GDBusConnection* bus) {
  auto reply = call(bus, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                    "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr, "(t)");
  if (!reply) return std::nullopt;
  guint64 ms = 0;
  g_variant_get(reply.get(), "(t)", &ms);
  return ms;
}

}  // namespace

std::unique_ptr<IdleClock> make_mutter_idle_clock() {
  return std::make_unique<PolledIdleClock>(G_BUS_TYPE_SESSION, &mutter_idle_time);
}

std::unique_ptr<IdleClock> make_logind_idle_clock() {
  return std::make_unique<PolledIdleClock>(
      G_BUS_TYPE_SYSTEM,
      [session = std::string()](GDBusConnection* bus) mutable -> std::optional<std::uint64_t> {
        if (session.empty()) session = dbus_calls::logind_session(bus, kCallTimeoutMs);
        if (session.empty()) return std::nullopt;
        auto hint = dbus_calls::logind_session_property(bus, session, "IdleHint", kCallTimeoutMs);
        if (!hint || !g_variant_is_of_type(hint.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
        if (!g_variant_get_boolean(hint.get())) return 0;
        auto since =
            dbus_calls::logind_session_property(bus, session, "IdleSinceHint", kCallTimeoutMs);
        if (!since || !g_variant_is_of_type(since.get(), G_VARIANT_TYPE_UINT64))
          return std::nullopt;
        // Microseconds of the realtime clock.
        const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        const auto since_us = static_cast<std::int64_t>(g_variant_get_uint64(since.get()));
        return now_us > since_us ? static_cast<std::uint64_t>((now_us - since_us) / 1000) : 0;
      });
}

}  // namespace velmora

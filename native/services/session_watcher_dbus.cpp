#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dbus_name_owner.hpp"
#include "session_watcher.hpp"
#include "velmora/core/thread_name.hpp"
#include "velmora/core/unique_fd.hpp"

namespace velmora {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr int kCallTimeoutMs = 5000;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GOwned = std::unique_ptr<T, GObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

std::string take_message(GError*& error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

void out(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

void err(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// A private connection, so its subscriptions live and die with this source.
GOwned<GDBusConnection> connect(GBusType type, const std::string& given, std::string& problem) {
  GError* error = nullptr;
  std::string address = given;
  if (address.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(type, nullptr, &error);
    if (!found) {
      problem = take_message(error);
      return nullptr;
    }
    address = found;
    g_free(found);
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) {
    problem = take_message(error);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return GOwned<GDBusConnection>(connection);
}

class DbusSessionSource final : public SessionSignalSource {
 public:
  explicit DbusSessionSource(DbusSessionOptions options) : options_(std::move(options)) {}

  ~DbusSessionSource() override {
    if (!thread_.joinable()) return;
    // Quit from inside the loop's own context, so a quit before the loop runs is not lost.
    g_main_context_invoke(
        context_,
        +[](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  void start(SessionWatcher& watcher) override {
    if (thread_.joinable()) return;
    watcher_ = &watcher;
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      name_this_thread("vm-session");
      run();
    });
  }

 private:
  void run() {
    g_main_context_push_thread_default(context_);
    const bool logind = watch_logind();
    const bool screensaver = watch_screensaver();
    if (logind || screensaver)
      out("[WTS] Session lock/unlock notifications registered successfully");
    g_main_loop_run(loop_);
    for (auto& [connection, id] : subscriptions_)
      g_dbus_connection_signal_unsubscribe(connection, id);
    subscriptions_.clear();
    logind_.reset();
    screensaver_.reset();
    inhibitor_.reset();
    sleep_inhibitor_.reset();
    system_.reset();
    session_.reset();
    // Let pending unrefs on this context finish before it goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }

  // No sender in the match: every handler checks the sender's unique name against the
  // tracked owner itself, the one guard, the same on every GLib.
  void subscribe(GDBusConnection* connection, const char* interface, const char* member,
                 const char* path, const char* arg0, GDBusSignalCallback callback) {
    const guint id =
        g_dbus_connection_signal_subscribe(connection, nullptr, interface, member, path, arg0,
                                           G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr);
    subscriptions_.emplace_back(connection, id);
  }

  // ---------------------------------------------------------------- logind (system bus)

  bool watch_logind() {
    std::string problem;
    system_ = connect(G_BUS_TYPE_SYSTEM, options_.system_bus_address, problem);
    if (!system_) {
      err("[WTS] System bus unavailable, no logind lock or shutdown notices: " + problem);
      return false;
    }
    logind_ = std::make_unique<BusNameOwner>(system_.get(), kLogind);
    subscribe(system_.get(), kManager, "PrepareForShutdown", kLogindPath, nullptr,
              &DbusSessionSource::on_prepare_for_shutdown);
    subscribe(system_.get(), kManager, "PrepareForSleep", kLogindPath, nullptr,
              &DbusSessionSource::on_prepare_for_sleep);
    if (const std::string path = session_path(); !path.empty()) {
      subscribe(system_.get(), kSession, "Lock", path.c_str(), nullptr,
                &DbusSessionSource::on_session_lock);
      subscribe(system_.get(), kSession, "Unlock", path.c_str(), nullptr,
                &DbusSessionSource::on_session_unlock);
      subscribe(system_.get(), "org.freedesktop.DBus.Properties", "PropertiesChanged", path.c_str(),
                kSession, &DbusSessionSource::on_session_properties);
    }
    // Last, so held locks mean every subscription above has reached the bus.
    take_inhibitor(kShutdownLock, inhibitor_);
    take_inhibitor(kSleepLock, sleep_inhibitor_);
    return true;
  }

  // Only this session's lock counts: another user's lock screen must not stop our timer.
  std::string session_path() {
    std::string id = options_.session_id;
    if (id.empty()) {
      const char* env = std::getenv("XDG_SESSION_ID");
      if (env) id = env;
    }
    GError* error = nullptr;
    GVariant* reply =
        id.empty()
            ? g_dbus_connection_call_sync(
                  system_.get(), kLogind, kLogindPath, kManager, "GetSessionByPID",
                  g_variant_new("(u)", static_cast<guint32>(::getpid())), G_VARIANT_TYPE("(o)"),
                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error)
            : g_dbus_connection_call_sync(system_.get(), kLogind, kLogindPath, kManager,
                                          "GetSession", g_variant_new("(s)", id.c_str()),
                                          G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                          kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      err("[WTS] No logind session for this process, logind lock notices are off: " +
          take_message(error));
      return {};
    }
    VariantPtr owned(reply);
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    return path ? path : "";
  }

  struct DelayLock {
    const char* what;
    const char* why;
  };
  // The shutdown lock holds the system until the marker is on disk; the sleep lock until the
  // sleep's moment is stamped and on its way to the page, so the page never mistakes the
  // wake for the moment the timer stopped.
  static constexpr DelayLock kShutdownLock{"shutdown", "Saving the running timer"};
  static constexpr DelayLock kSleepLock{"sleep", "Noting when the timer stops for sleep"};

  // A delay lock makes logind wait (up to its InhibitDelayMaxSec) until it is closed.
  void take_inhibitor(const DelayLock& lock, UniqueFd& into) {
    const std::string failed =
        std::string("[WTS] Failed to take the ") + lock.what + " delay lock: ";
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        system_.get(), kLogind, kLogindPath, kManager, "Inhibit",
        g_variant_new("(ssss)", lock.what, "Velmora", lock.why, "delay"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    if (!reply) {
      err(failed + take_message(error));
      return;
    }
    VariantPtr owned(reply);
    GOwned<GUnixFDList> list(fds);
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    const int fd = list ? g_unix_fd_list_get(list.get(), index, &error) : -1;
    if (fd < 0) {
      err(failed + take_message(error));
      return;
    }
    into = UniqueFd(fd);
  }

  // logind's "(b)" notices, believed only from the name's current owner.
  std::optional<bool> believed_flag(const gchar* sender, GVariant* parameters) const {
    if (!logind_->is_owner(sender)) return std::nullopt;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return std::nullopt;
    gboolean active = FALSE;
    g_variant_get(parameters, "(b)", &active);
    return active != FALSE;
  }

  static void on_prepare_for_shutdown(GDBusConnection*, const gchar* sender, const gchar*,
                                      const gchar*, const gchar*, GVariant* parameters,
                                      gpointer data) {
    auto* self = static_cast<DbusSessionSource*>(data);
    const auto active = self->believed_flag(sender, parameters);
    if (!active) return;
    if (*active) {
      self->watcher_->shutdown_query();
      // The marker is on disk: the system may go on.
      self->inhibitor_.reset();
    } else {
      self->watcher_->session_ending(false);
      if (!self->inhibitor_.valid()) self->take_inhibitor(kShutdownLock, self->inhibitor_);
    }
  }

  static void on_prepare_for_sleep(GDBusConnection*, const gchar* sender, const gchar*,
                                   const gchar*, const gchar*, GVariant* parameters,
                                   gpointer data) {
    auto* self = static_cast<DbusSessionSource*>(data);
    const auto active = self->believed_flag(sender, parameters);
    if (!active) return;
    if (*active) {
      // The event is stamped and handed to the shell before the system may go on.
      self->watcher_->sleep_started();
      self->sleep_inhibitor_.reset();
    } else {
      self->watcher_->resumed();
      if (!self->sleep_inhibitor_.valid()) self->take_inhibitor(kSleepLock, self->sleep_inhibitor_);
    }
  }

  static void on_session_lock(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                              const gchar*, GVariant*, gpointer data) {
    auto* self = static_cast<DbusSessionSource*>(data);
    if (self->logind_->is_owner(sender)) self->watcher_->session_locked();
  }

  static void on_session_unlock(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                const gchar*, GVariant*, gpointer data) {
    auto* self = static_cast<DbusSessionSource*>(data);
    if (self->logind_->is_owner(sender)) self->watcher_->session_unlocked();
  }

  static void on_session_properties(GDBusConnection*, const gchar* sender, const gchar*,
                                    const gchar*, const gchar*, GVariant* parameters,
                                    gpointer data) {
    if (!static_cast<DbusSessionSource*>(data)->logind_->is_owner(sender)) return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    VariantPtr changed(g_variant_get_child_value(parameters, 1));
    gboolean hint = FALSE;
    if (!g_variant_lookup(changed.get(), "LockedHint", "b", &hint)) return;
    auto* watcher = static_cast<DbusSessionSource*>(data)->watcher_;
    if (hint) {
      watcher->session_locked();
    } else {
      watcher->session_unlocked();
    }
  }

  // ---------------------------------------------------------------- screensavers (session bus)

  bool watch_screensaver() {
    // A screensaver that becomes active may only have blanked the screen: that is a lock
    // only where the screensaver is the desktop's lock screen (KDE). GNOME's and others' locks
    // reach logind's LockedHint, heard above.
    if (!options_.screensaver_is_lock) return false;
    std::string problem;
    session_ = connect(G_BUS_TYPE_SESSION, options_.session_bus_address, problem);
    if (!session_) {
      err("[WTS] Session bus unavailable, no screensaver lock notices: " + problem);
      return false;
    }
    screensaver_ = std::make_unique<BusNameOwner>(session_.get(), "org.freedesktop.ScreenSaver");
    subscribe(session_.get(), "org.freedesktop.ScreenSaver", "ActiveChanged", nullptr, nullptr,
              &DbusSessionSource::on_active_changed);
    return true;
  }

  static void on_active_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                const gchar*, GVariant* parameters, gpointer data) {
    if (!static_cast<DbusSessionSource*>(data)->screensaver_->is_owner(sender)) return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean active = FALSE;
    g_variant_get(parameters, "(b)", &active);
    auto* watcher = static_cast<DbusSessionSource*>(data)->watcher_;
    if (active) {
      watcher->session_locked();
    } else {
      watcher->session_unlocked();
    }
  }

  DbusSessionOptions options_;
  SessionWatcher* watcher_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  // Used on the watcher thread only.
  GOwned<GDBusConnection> system_;
  GOwned<GDBusConnection> session_;
  std::vector<std::pair<GDBusConnection*, guint>> subscriptions_;
  // Who may send the signals above; only those senders are heard.
  std::unique_ptr<BusNameOwner> logind_;
  std::unique_ptr<BusNameOwner> screensaver_;
  UniqueFd inhibitor_;
  UniqueFd sleep_inhibitor_;
};

}  // namespace

std::unique_ptr<SessionSignalSource> make_dbus_session_source(DbusSessionOptions options) {
  return std::make_unique<DbusSessionSource>(std::move(options));
}

}  // namespace velmora

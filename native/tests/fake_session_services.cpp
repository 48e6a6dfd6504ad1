// Stands in for logind (on a private "system" bus) and the freedesktop screensaver (on the
// session bus) in end-to-end tests. Commands arrive on standard input, one a line:
//   lock | unlock | hint-locked | hint-unlocked | screensaver-on | screensaver-off |
//   shutdown | cancel-shutdown | sleep | wake
// and it reports "ready", "inhibit-taken <n>" and "inhibit-released <n>" (shutdown delay
// locks), "sleep-lock-taken <n>" and "sleep-lock-released <n>" on standard output.

#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "fake_logind.hpp"

using namespace velmora::testing;

namespace {

struct Services {
  std::unique_ptr<FakeLogind> logind;
  GDBusConnection* saver = nullptr;
  int taken = 0, released = 0, sleep_taken = 0, sleep_released = 0;
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

GVariant* locked_hint(bool locked) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(locked));
  return g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr);
}

void screensaver(Services& s, bool on) {
  g_dbus_connection_emit_signal(s.saver, nullptr, "/org/freedesktop/ScreenSaver",
                                "org.freedesktop.ScreenSaver", "ActiveChanged",
                                g_variant_new("(b)", on), nullptr);
  g_dbus_connection_flush_sync(s.saver, nullptr, nullptr);
}

void run(Services& s, const std::string& command) {
  const char* session = "org.freedesktop.login1.Session";
  const char* manager = "org.freedesktop.login1.Manager";
  if (command == "lock")
    s.logind->emit(kSessionPath, session, "Lock", nullptr);
  else if (command == "unlock")
    s.logind->emit(kSessionPath, session, "Unlock", nullptr);
  else if (command == "hint-locked")
    s.logind->emit(kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                   locked_hint(true));
  else if (command == "hint-unlocked")
    s.logind->emit(kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                   locked_hint(false));
  else if (command == "screensaver-on")
    screensaver(s, true);
  else if (command == "screensaver-off")
    screensaver(s, false);
  else if (command == "shutdown")
    s.logind->emit("/org/freedesktop/login1", manager, "PrepareForShutdown",
                   g_variant_new("(b)", TRUE));
  else if (command == "cancel-shutdown")
    s.logind->emit("/org/freedesktop/login1", manager, "PrepareForShutdown",
                   g_variant_new("(b)", FALSE));
  else if (command == "sleep")
    s.logind->emit("/org/freedesktop/login1", manager, "PrepareForSleep",
                   g_variant_new("(b)", TRUE));
  else if (command == "wake")
    s.logind->emit("/org/freedesktop/login1", manager, "PrepareForSleep",
                   g_variant_new("(b)", FALSE));
  else
    say("unknown " + command);
}

}  // namespace

int main(int argc, char** argv) {
  std::string system_address, session_address;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--system") == 0) system_address = argv[i + 1];
    if (std::strcmp(argv[i], "--session") == 0) session_address = argv[i + 1];
  }
  if (session_address.empty()) {
    if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS")) session_address = env;
  }
  if (system_address.empty() || session_address.empty()) {
    std::fprintf(stderr, "usage: %s --system ADDRESS [--session ADDRESS]\n", argv[0]);
    return 2;
  }
  Services services;
  services.logind = std::make_unique<FakeLogind>(system_address);
  services.saver = open_bus(session_address);
  if (!own_name(services.saver, "org.freedesktop.ScreenSaver")) {
    std::fprintf(stderr, "org.freedesktop.ScreenSaver is taken\n");
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* input = g_io_channel_unix_new(0);
  struct Ctx {
    Services* services;
    GMainLoop* loop;
  } ctx{&services, loop};
  g_io_add_watch(
      input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
      +[](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
        auto* c = static_cast<Ctx*>(data);
        gchar* line = nullptr;
        gsize length = 0;
        if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) !=
            G_IO_STATUS_NORMAL) {
          g_main_loop_quit(c->loop);
          return G_SOURCE_REMOVE;
        }
        std::string command(line, length);
        g_free(line);
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
          command.pop_back();
        if (!command.empty()) run(*c->services, command);
        return G_SOURCE_CONTINUE;
      },
      &ctx);
  g_timeout_add(
      50,
      +[](gpointer data) -> gboolean {
        auto* s = static_cast<Ctx*>(data)->services;
        auto report = [](int now, int& seen, const char* what) {
          if (now == seen) return;
          seen = now;
          say(what + std::to_string(now));
        };
        report(s->logind->taken("shutdown"), s->taken, "inhibit-taken ");
        report(s->logind->released_count("shutdown"), s->released, "inhibit-released ");
        report(s->logind->taken("sleep"), s->sleep_taken, "sleep-lock-taken ");
        report(s->logind->released_count("sleep"), s->sleep_released, "sleep-lock-released ");
        return G_SOURCE_CONTINUE;
      },
      &ctx);
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  say("ready");
  g_main_loop_run(loop);
  g_io_channel_unref(input);
  g_main_loop_unref(loop);
  g_object_unref(services.saver);
  return 0;
}

/*
 * Registers the synchronous shell facilities: fixed application data, system details from uname
 * and GLib, event delivery through the window registry, and checking, guarding, destroying,
 * showing and hiding windows by label. Every handler answers within the call. Only window
 * destruction is deferred, to a GLib idle source. The window registry is captured by reference, so
 * it must outlive the handlers and any pending idle.
 */
#include "commands/shell_facilities.hpp"

#include <glib.h>
#include <sys/utsname.h>

#include <string>

#include "velmora/core/app_paths.hpp"
#include "velmora/core/system_info.hpp"

namespace velmora {

void register_shell_facilities(CommandRegistry& registry, WindowRegistry& windows) {
  using enum ArgType;
  registry.add_facility(
      {"shell:app_info", CommandMode::Sync}, [](const CommandArgs&) -> Result<Json> {
        return Json{
            {"name", kProductName}, {"version", kAppVersion}, {"identifier", kAppIdentifier}};
      });

  registry.add_facility(
      {"shell:os_info", CommandMode::Sync}, [](const CommandArgs&) -> Result<Json> {
        // The struct starts zero-filled, so arch and version are empty texts if uname fills
        // nothing in.
        utsname uts{};
        uname(&uts);
        // GLib lists the user's language names, most preferred first. The first entry is turned
        // into a BCP 47 tag, and a missing list or entry falls back to C.
        const char* const* languages = g_get_language_names();
        return Json{{"platform", "linux"},
                    {"hostname", g_get_host_name()},
                    {"locale", bcp47_locale(languages && languages[0] ? languages[0] : "C")},
                    {"arch", uts.machine},
                    {"version", uts.release}};
      });

  registry.add_facility({"shell:emit", CommandMode::Sync, {{"event", Text}}},
                        [&windows](const CommandArgs& args) -> Result<Json> {
                          // The payload is optional; without it the event carries a null value.
                          const Json& obj = args.object();
                          windows.broadcast(args.text("event"),
                                            obj.contains("payload") ? obj["payload"] : Json());
                          return Json(nullptr);
                        });

  registry.add_facility(
      {"shell:emit_through", CommandMode::Sync, {{"label", Text}, {"event", Text}}},
      [&windows](const CommandArgs& args) -> Result<Json> {
        const Json& obj = args.object();
        // Answers the boolean that emit_through returns for this label and event.
        return Json(windows.emit_through(args.text("label"), args.text("event"),
                                         obj.contains("payload") ? obj["payload"] : Json()));
      });

  registry.add_facility({"shell:window_exists", CommandMode::Sync, {{"label", Text}}},
                        [&windows](const CommandArgs& args) -> Result<Json> {
                          return Json(windows.exists(args.text("label")));
                        });

  registry.add_facility(
      {"shell:set_close_guard", CommandMode::Sync, {{"label", Text}, {"enabled", Boolean}}},
      [&windows](const CommandArgs& args) -> Result<Json> {
        // An unknown label is rejected rather than ignored, so the page learns that its guard was
        // not set.
        if (!windows.exists(args.text("label")))
          return make_error("Window not found: " + args.text("label"));
        windows.set_close_guard(args.text("label"), args.boolean("enabled"));
        return Json(nullptr);
      });

  // Closes a window for good, past its close guard (the guard let the close through).
  registry.add_facility({"shell:destroy_window", CommandMode::Sync, {{"label", Text}}},
                        [&windows](const CommandArgs& args) -> Result<Json> {
                          if (!windows.exists(args.text("label")))
                            return make_error("Window not found: " + args.text("label"));
                          // Deferred so that the answer reaches the page before it is torn
                          // down. The window is looked up again when the idle runs: a second
                          // quick destroy must not reach a window the first one freed.
                          struct Pending {
                            // Reached through a pointer when the idle fires, so the registry must
                            // still exist then.
                            WindowRegistry* windows;
                            std::string label;
                          };
                          // The destroy notify frees Pending whether the idle runs or the source
                          // is removed first.
                          g_idle_add_full(
                              G_PRIORITY_DEFAULT_IDLE,
                              [](gpointer data) -> gboolean {
                                const auto* pending = static_cast<Pending*>(data);
                                // A label whose window is already gone gives null, and nothing is
                                // destroyed.
                                if (GtkWindow* w = pending->windows->window(pending->label))
                                  gtk_widget_destroy(GTK_WIDGET(w));
                                // The source runs once and is then removed.
                                return G_SOURCE_REMOVE;
                              },
                              new Pending{&windows, args.text("label")},
                              [](gpointer data) { delete static_cast<Pending*>(data); });
                          return Json(nullptr);
                        });

  registry.add_facility(
      {"shell:window_visibility", CommandMode::Sync, {{"label", Text}, {"visible", Boolean}}},
      [&windows](const CommandArgs& args) -> Result<Json> {
        GtkWindow* window = windows.window(args.text("label"));
        if (!window) return make_error("Window not found: " + args.text("label"));
        // Showing also presents the window, which raises and focuses it; hiding only hides it.
        if (args.boolean("visible")) {
          gtk_widget_show(GTK_WIDGET(window));
          gtk_window_present(window);
        } else {
          gtk_widget_hide(GTK_WIDGET(window));
        }
        return Json(nullptr);
      });
}

}  // namespace velmora

#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app.hpp"
#include "autostart.hpp"
#include "memory_return_pace.hpp"
#include "velmora/core/app_paths.hpp"
#include "velmora/core/exec_hygiene.hpp"
#include "velmora/core/kv_store.hpp"
#include "velmora/services/input_activity.hpp"
#include "velmora/services/session_kind.hpp"
#include "web_sandbox.hpp"

int main(int argc, char** argv) {
  using namespace velmora;
  // Before anything else, for the life of the process, whatever the UI layer asks later.
  static InputCounters input_counters;
  const auto input_watcher = start_x11_input_watcher(input_counters);

  std::vector<std::string> args(argv + 1, argv + argc);
  // Read now: after an update has replaced the file, /proc/self/exe still names the old one.
  const std::string program = XdgAutostart::current_executable().string();
  AppOptions options;
  // WebKitWebDriver starts us with its inspector server address in the environment;
  // that variable alone already opens the remote inspector, so honouring it exposes nothing new.
  const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
  options.automation = inspector && *inspector;
  // Test machines have no camera; only an automated run may swap in the web view's fake one.
  const char* mock_camera = std::getenv("VELMORA_E2E_MOCK_CAMERA");
  options.mock_camera = options.automation && mock_camera && std::strcmp(mock_camera, "1") == 0;
  // The page's own log lines ("[WTS] …", "[AutoPause] …") beside ours, for diagnosing a run.
  const char* console = std::getenv("VELMORA_CONSOLE_TO_STDOUT");
  options.console_to_stdout = console && std::strcmp(console, "1") == 0;
  options.input_counters = &input_counters;
  options.input_watcher = input_watcher.get();
  // "--minimized" (from the autostart entry): start in the tray, window hidden.
  for (const auto& arg : args) options.start_hidden = options.start_hidden || arg == "--minimized";

  const auto runtime_dir = app_runtime_dir();
  auto outcome = SingleInstance::acquire(runtime_dir);
  if (outcome.is_secondary) {
    std::string cwd;
    if (char* dir = getcwd(nullptr, 0)) {
      cwd = dir;
      free(dir);  // NOLINT: getcwd allocates with malloc
    }
    if (auto sent = SingleInstance::hand_over(runtime_dir, args, cwd); !sent)
      std::fprintf(stderr, "[SingleInstance] %s\n", sent.error().message.c_str());
    return 0;
  }
  SingleInstance::Primary primary;
  if (outcome.primary) {
    primary = std::move(outcome.primary.value());
  } else {
    // Without the lock we still run; a second copy is then simply not prevented.
    std::fprintf(stderr, "[SingleInstance] %s\n", outcome.primary.error().message.c_str());
  }

  // The page's script is glue around native work (canvas, the bridge, HTTP): JavaScriptCore's
  // optimising tiers held ~6 MB all day in the web process (which inherits this) and made
  // nothing measurably faster there. The baseline JIT stays; a value already set wins.
  g_setenv("JSC_useDFGJIT", "false", FALSE);
  if (pace_memory_return(kMemoryReturnPace) == PaceOutcome::Set)
    std::fprintf(stdout, "[Setup] App process: memory returned to the system every %lld ms\n",
                 static_cast<long long>(kMemoryReturnPace.count()));
  // What this session offers decides every desktop backend, and where GTK draws.
  const SessionKind session = probe_session();
  if (const auto backend = gdk_backend_for(session)) gdk_set_allowed_backends(backend->c_str());
  std::fprintf(stdout, "[Session] %s; windows through %s\n", session.describe().c_str(),
               gdk_backend_for(session).value_or("the default backend").c_str());
  std::fflush(stdout);
  options.session = &session;
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Failed to build the application: cannot open display\n");
    return 1;
  }
  // Decided before the first web process exists, once: WebKit cannot change it afterwards.
  const WebSandboxPlan sandbox =
      plan_web_sandbox({std::getenv(kWebSandboxOptOut), std::filesystem::exists("/.flatpak-info")},
                       [] { return probe_bubblewrap(kBubblewrapProgram, kDbusProxyProgram); });
  std::fprintf(sandbox.mode == WebSandboxMode::On ? stdout : stderr, "%s\n",
               sandbox.message.c_str());
  std::fflush(nullptr);
  if (sandbox.mode == WebSandboxMode::Unavailable) {
    // Started from a menu or at login nobody reads stderr: say it where the window would be.
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_CLOSE, "Velmora cannot start");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s",
                                             sandbox.message.c_str() + std::strlen("[Setup] "));
    gtk_window_set_title(GTK_WINDOW(box), "Velmora");
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    return 1;
  }
  options.web_sandbox = sandbox.mode == WebSandboxMode::On;
  // Beside the program as built and as installed: bin/velmora-desktop, lib/velmora-desktop/.
  if (!program.empty())
    options.page_process_extensions =
        std::filesystem::path(program).parent_path().parent_path() / "lib" / "velmora-desktop";
  int code = 0;
  bool restart = false;
  {
    App app(options, std::move(primary));
    code = app.run();
    restart = app.restart_requested();
  }  // the single-instance lock is released here, so the new copy becomes the primary
  if (!restart) return code;
  // Nothing runs the static destructors past exec: write pending store changes now.
  KvStoreRegistry::global().flush();
  std::fflush(nullptr);
  if (!close_descriptors_on_exec())
    std::fprintf(stderr, "[Process] Some descriptors stay open across the restart\n");
  ::execv(program.empty() ? "/proc/self/exe" : program.c_str(), argv);
  std::fprintf(stderr, "[Process] Failed to restart: %s\n", std::strerror(errno));
  return 1;
}

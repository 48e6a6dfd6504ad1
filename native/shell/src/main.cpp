#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app.hpp"
#include "velmora/core/app_paths.hpp"
#include "velmora/services/input_activity.hpp"

int main(int argc, char** argv) {
  using namespace velmora;
  // Before anything else, for the life of the process, whatever the UI layer asks later.
  static InputCounters input_counters;
  const auto input_watcher = start_x11_input_watcher(input_counters);

  std::vector<std::string> args(argv + 1, argv + argc);
  AppOptions options;
  // WebKitWebDriver starts us with its inspector server address in the environment;
  // that variable alone already opens the remote inspector, so honouring it exposes nothing new.
  const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
  options.automation = inspector && *inspector;
  options.input_counters = &input_counters;
  options.input_watcher = input_watcher.get();
  // "--minimized" (from the autostart entry) deliberately changes nothing.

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

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Failed to build the application: cannot open display\n");
    return 1;
  }
  App app(options, std::move(primary));
  return app.run();
}

// Loaded by WebKit into each page process of the app (and nothing else): it only sets how often
// that process's allocator returns memory, as the app does for its own process.
#include <webkit2/webkit-web-extension.h>

#include <cstdio>

#include "memory_return_pace.hpp"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  using namespace velmora;
  if (pace_memory_return(kMemoryReturnPace) == PaceOutcome::Set)
    std::fprintf(stderr, "[Setup] Page process: memory returned to the system every %lld ms\n",
                 static_cast<long long>(kMemoryReturnPace.count()));
  else
    std::fprintf(stderr, "[Setup] Page process: memory return pace left at WebKit's default\n");
}

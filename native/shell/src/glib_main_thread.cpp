/*
 * Runs jobs on a GLib main context from any thread. Each job is boxed on the heap and run once by
 * an idle source at default priority.
 */
#include "glib_main_thread.hpp"

#include <memory>

namespace velmora {

void GlibMainThread::post(std::function<void()> job) {
  auto* boxed = new std::function<void()>(std::move(job));  // owned by the source below
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // The source runs once; GLib then calls the destroy notify, which deletes the box.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
}

}  // namespace velmora

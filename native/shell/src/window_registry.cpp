#include "window_registry.hpp"

#include <cstdio>
#include <utility>

namespace velmora {

void WindowRegistry::add(const std::string& label, GtkWindow* window, WebKitWebView* view) {
  entries_[label] = Entry{window, view, std::make_shared<const bool>(true)};
  struct Ctx {
    WindowRegistry* self;
    std::string label;
  };
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* ctx = static_cast<Ctx*>(data);
        ctx->self->remove(ctx->label);
      }),
      new Ctx{this, label}, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); },
      GConnectFlags{});
  // A new page starts without a close guard until its own code installs one.
  g_signal_connect_data(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* ctx = static_cast<Ctx*>(data);
        if (event == WEBKIT_LOAD_COMMITTED) ctx->self->set_close_guard(ctx->label, false);
      }),
      new Ctx{this, label}, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); },
      GConnectFlags{});
}

void WindowRegistry::remove(const std::string& label) {
  entries_.erase(label);  // drops the lease: pending replies for this view are discarded
  if (entries_.empty() && last_closed_) last_closed_();
}

GtkWindow* WindowRegistry::window(const std::string& label) const {
  auto it = entries_.find(label);
  return it == entries_.end() ? nullptr : it->second.window;
}

WebKitWebView* WindowRegistry::view(const std::string& label) const {
  auto it = entries_.find(label);
  return it == entries_.end() ? nullptr : it->second.view;
}

WindowRegistry::Lease WindowRegistry::lease(const std::string& label) const {
  auto it = entries_.find(label);
  return it == entries_.end() ? Lease{} : Lease{it->second.alive};
}

void WindowRegistry::deliver(WebKitWebView* view, const std::string& event, const Json& payload) {
  // JSON is a valid JavaScript expression, so both values are embedded as literals.
  const std::string script = "window.__velmoraEvent && window.__velmoraEvent(" +
                             Json(event).dump() + "," + payload.dump() + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool WindowRegistry::emit_through(const std::string& label, const std::string& event,
                                  const Json& payload) {
  if (!exists(label)) return false;
  broadcast(event, payload);
  return true;
}

void WindowRegistry::broadcast(const std::string& event, const Json& payload) {
  for (const auto& [label, entry] : entries_) deliver(entry.view, event, payload);
}

bool WindowRegistry::emit_to(const std::string& label, const std::string& event,
                             const Json& payload) {
  auto it = entries_.find(label);
  if (it == entries_.end()) return false;
  deliver(it->second.view, event, payload);
  return true;
}

void WindowRegistry::set_close_guard(const std::string& label, bool enabled) {
  auto it = entries_.find(label);
  if (it == entries_.end()) return;
  it->second.close_guard = enabled;
  if (!enabled) return;
  it->second.page_gone = false;
  if (std::exchange(it->second.close_pending, false))
    deliver(it->second.view, "velmora://close-requested", Json{{"label", label}});
}

bool WindowRegistry::request_close(const std::string& label) {
  auto it = entries_.find(label);
  if (it == entries_.end()) return true;
  Entry& entry = it->second;
  if (entry.page_gone) {
    if (entry.close_pending) return false;
    entry.close_pending = true;
    struct Pending {
      WindowRegistry* self;
      std::string label;
    };
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kPendingCloseLimit,
        [](gpointer data) -> gboolean {
          const auto* pending = static_cast<Pending*>(data);
          auto found = pending->self->entries_.find(pending->label);
          if (found != pending->self->entries_.end() && found->second.close_pending) {
            std::fprintf(stderr, "[Shell] Page of window %s did not come back; closing it\n",
                         pending->label.c_str());
            gtk_widget_destroy(GTK_WIDGET(found->second.window));
          }
          return G_SOURCE_REMOVE;
        },
        new Pending{this, label}, [](gpointer data) { delete static_cast<Pending*>(data); });
    return false;
  }
  if (!entry.close_guard) return true;
  deliver(entry.view, "velmora://close-requested", Json{{"label", label}});
  return false;
}

void WindowRegistry::page_gone(const std::string& label) {
  auto it = entries_.find(label);
  if (it == entries_.end()) return;
  it->second.page_gone = true;
  it->second.close_guard = false;
}

bool WindowRegistry::close_guarded(const std::string& label) const {
  auto it = entries_.find(label);
  return it != entries_.end() && it->second.close_guard;
}

}  // namespace velmora

#include "window_registry.hpp"

#include <cstdio>
#include <memory>
#include <utility>

#include "velmora/core/page_event.hpp"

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
        if (event != WEBKIT_LOAD_COMMITTED) return;
        ctx->self->set_close_guard(ctx->label, false);
        if (ctx->self->page_replaced_) ctx->self->page_replaced_(ctx->label);
      }),
      new Ctx{this, label}, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); },
      GConnectFlags{});
}

void WindowRegistry::remove(const std::string& label) {
  entries_.erase(label);  // drops the lease: pending replies for this view are discarded
  if (label == "main" && main_closed_) main_closed_();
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
  const std::string script = page_event_script(event, payload);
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
  if (std::exchange(it->second.close_pending, false)) deliver_close_request(label, it->second);
}

bool WindowRegistry::request_close(const std::string& label) {
  auto it = entries_.find(label);
  if (it == entries_.end()) return true;
  Entry& entry = it->second;
  if (entry.page_gone) {
    hold_close(label);
    return false;
  }
  if (!entry.close_guard) return true;
  deliver_close_request(label, entry);
  return false;
}

void WindowRegistry::deliver_close_request(const std::string& label, const Entry& entry) {
  // The page may die in the moment the request is sent (its web process gone before the
  // crash is reported); a request it never ran is held for the reloaded page like one
  // arriving while the page is gone.
  struct Sent {
    WindowRegistry* self;
    std::string label;
    std::weak_ptr<const bool> alive;
  };
  const std::string script = page_event_script("velmora://close-requested", Json{{"label", label}});
  webkit_web_view_evaluate_javascript(
      entry.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) g_object_unref(value);
        if (!error) return;
        g_error_free(error);
        if (sent->alive.expired()) return;
        std::fprintf(stderr, "[Shell] Close request for window %s was not answered; holding it\n",
                     sent->label.c_str());
        sent->self->hold_close(sent->label);
        // Usually the crash is reported next and the reloaded page gets the request when it
        // installs its guard; a page that turns out to be alive gets it again.
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 1000,
            [](gpointer data) -> gboolean {
              const auto* retry = static_cast<Sent*>(data);
              if (retry->alive.expired()) return G_SOURCE_REMOVE;
              auto found = retry->self->entries_.find(retry->label);
              if (found == retry->self->entries_.end()) return G_SOURCE_REMOVE;
              Entry& entry = found->second;
              if (entry.close_pending && !entry.page_gone && entry.close_guard) {
                entry.close_pending = false;
                retry->self->deliver_close_request(retry->label, entry);
              }
              return G_SOURCE_REMOVE;
            },
            sent.release(), [](gpointer data) { delete static_cast<Sent*>(data); });
      },
      new Sent{this, label, entry.alive});
}

void WindowRegistry::hold_close(const std::string& label) {
  auto it = entries_.find(label);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  if (entry.close_pending) return;
  entry.close_pending = true;
  struct Pending {
    WindowRegistry* self;
    std::string label;
    std::weak_ptr<const bool> alive;
  };
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kPendingCloseLimit,
      [](gpointer data) -> gboolean {
        const auto* pending = static_cast<Pending*>(data);
        if (pending->alive.expired()) return G_SOURCE_REMOVE;
        auto found = pending->self->entries_.find(pending->label);
        if (found != pending->self->entries_.end() && found->second.close_pending) {
          std::fprintf(stderr, "[Shell] Page of window %s did not come back; closing it\n",
                       pending->label.c_str());
          gtk_widget_destroy(GTK_WIDGET(found->second.window));
        }
        return G_SOURCE_REMOVE;
      },
      new Pending{this, label, entry.alive},
      [](gpointer data) { delete static_cast<Pending*>(data); });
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

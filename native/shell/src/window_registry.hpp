#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "velmora/core/json.hpp"

namespace velmora {

// The windows of the UI layer by label. Emits app events into their pages, and hands
// out liveness leases so that late replies to a destroyed web view are dropped.
class WindowRegistry {
 public:
  using Lease = std::weak_ptr<const bool>;

  // Registers a window; it is forgotten when the window is destroyed.
  void add(const std::string& label, GtkWindow* window, WebKitWebView* view);

  GtkWindow* window(const std::string& label) const;
  WebKitWebView* view(const std::string& label) const;
  bool exists(const std::string& label) const { return entries_.count(label) > 0; }
  std::size_t count() const { return entries_.size(); }
  Lease lease(const std::string& label) const;

  // Emits through the window `label`: only while it exists, then to every window's
  // listeners. Returns whether the event was sent.
  bool emit_through(const std::string& label, const std::string& event, const Json& payload);
  // Emits to the listeners of every window.
  void broadcast(const std::string& event, const Json& payload);
  // Emits to one window's own page only (window-scoped notifications such as close requests).
  bool emit_to(const std::string& label, const std::string& event, const Json& payload);

  // Installing the guard also delivers a close request held while the page was gone.
  void set_close_guard(const std::string& label, bool enabled);
  bool close_guarded(const std::string& label) const;

  // A close request from the window manager: true when the window may close now. With a
  // guard the page decides ("velmora://close-requested"). While the page is gone (its
  // web process ended and it is being reloaded) the request is held and delivered once
  // the reloaded page installs its guard; if none comes within `kPendingCloseLimit`
  // seconds, the window closes.
  bool request_close(const std::string& label);
  // The window's page died; it no longer guards anything until it installs a guard again.
  void page_gone(const std::string& label);
  static constexpr guint kPendingCloseLimit = 15;

  // Called when the main window is gone, whatever other windows are left: a hidden overlay
  // alone would keep a process with no way back to it.
  void on_main_window_closed(std::function<void()> callback) { main_closed_ = std::move(callback); }
  // Called when a window's page is replaced by a new one (a reload, or after its process
  // died): whatever the old page asked of the desktop is forgotten by the new one.
  void on_page_replaced(std::function<void(const std::string& label)> callback) {
    page_replaced_ = std::move(callback);
  }

 private:
  struct Entry {
    GtkWindow* window;
    WebKitWebView* view;
    std::shared_ptr<const bool> alive;
    bool close_guard = false;
    bool page_gone = false;
    bool close_pending = false;
  };
  void remove(const std::string& label);
  void deliver_close_request(const std::string& label, const Entry& entry);
  // Holds a close request for the reloaded page; the window closes if none comes back.
  void hold_close(const std::string& label);
  static void deliver(WebKitWebView* view, const std::string& event, const Json& payload);

  std::map<std::string, Entry> entries_;
  std::function<void()> main_closed_;
  std::function<void(const std::string&)> page_replaced_;
};

}  // namespace velmora

#pragma once

#include <functional>
#include <string>

#include "commands/overlay_commands.hpp"
#include "window_registry.hpp"

namespace velmora {

// The preview window: undecorated, always on top, out of the task bar, created hidden on the
// first show and never destroyed (closing hides it).
class GtkOverlayWindow : public OverlayWindowPort {
 public:
  using ViewFactory = std::function<WebKitWebView*()>;
  GtkOverlayWindow(WindowRegistry& windows, ViewFactory make_view, std::string start_url);

  bool exists() const override;
  Result<Unit> show(std::size_t items) override;
  void hide() override;
  void fit(std::size_t items) override;
  bool emit_through_overlay(const std::string& event, const Json& payload) override;
  bool emit_through_main(const std::string& event, const Json& payload) override;

 private:
  Result<GtkWindow*> create();

  WindowRegistry& windows_;
  ViewFactory make_view_;
  std::string start_url_;
  bool layer_shell_ = false;
};

inline constexpr const char* kOverlayLabel = "screenshot-overlay";

}  // namespace velmora

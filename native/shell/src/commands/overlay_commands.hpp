#pragma once

#include <cstddef>
#include <memory>

#include "velmora/core/command_registry.hpp"
#include "velmora/core/overlay_state.hpp"

namespace velmora {

// The preview window as the overlay commands see it. Every member runs on the main thread.
class OverlayWindowPort {
 public:
  virtual ~OverlayWindowPort() = default;
  virtual bool exists() const = 0;
  // Creates the window when needed (hidden), fits it to `items`, shows, raises and focuses it.
  virtual Result<Unit> show(std::size_t items) = 0;
  virtual void hide() = 0;
  virtual void fit(std::size_t items) = 0;
  // Sends an app event through a window; false when that window does not exist.
  virtual bool emit_through_overlay(const std::string& event, const Json& payload) = 0;
  virtual bool emit_through_main(const std::string& event, const Json& payload) = 0;
};

// The eight preview-overlay commands. They run on workers: the content is changed under the
// state's lock, then the window work is handed to the main thread.
void register_overlay_commands(CommandRegistry& registry, MainThread& main,
                               std::shared_ptr<OverlayState> state,
                               std::shared_ptr<OverlayWindowPort> window);

}  // namespace velmora

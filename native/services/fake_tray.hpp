#pragma once

#include <string>

#include "tray.hpp"

namespace velmora {

// A tray for tests: keeps what it was built with and lets a test choose items and click.
class FakeTray final : public Tray {
 public:
  FakeTray(TraySpec spec, TrayHandlers handlers)
      : spec_(std::move(spec)), handlers_(std::move(handlers)) {}

  bool shown() const override { return shown_; }
  void set_shown(bool shown) { shown_ = shown; }

  const TraySpec& spec() const { return spec_; }
  void choose(const std::string& id) {
    if (handlers_.on_item) handlers_.on_item(id);
  }
  void click() {
    if (handlers_.on_activate) handlers_.on_activate();
  }

 private:
  TraySpec spec_;
  TrayHandlers handlers_;
  bool shown_ = true;
};

}  // namespace velmora

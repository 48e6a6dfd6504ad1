#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "velmora/services/idle_time.hpp"

namespace velmora {
namespace {

class X11IdleClock final : public IdleClock {
 public:
  ~X11IdleClock() override {
    if (info_) XFree(info_);
    if (display_) XCloseDisplay(display_);
  }

  std::uint64_t idle_ms() override {
    if (!ready() || !XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info_)) return 0;
    return info_->idle;
  }

 private:
  // A display that is not there yet (or has no screen-saver extension) is asked again next time.
  bool ready() {
    if (info_) return true;
    if (!display_) display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    int event_base = 0, error_base = 0;
    if (!XScreenSaverQueryExtension(display_, &event_base, &error_base)) return false;
    info_ = XScreenSaverAllocInfo();
    return info_ != nullptr;
  }

  Display* display_ = nullptr;
  XScreenSaverInfo* info_ = nullptr;
};

class UnknownIdleClock final : public IdleClock {
 public:
  std::uint64_t idle_ms() override { return 0; }
};

}  // namespace

std::unique_ptr<IdleClock> make_unknown_idle_clock() {
  return std::make_unique<UnknownIdleClock>();
}

std::unique_ptr<IdleClock> make_x11_idle_clock() {
  return std::make_unique<X11IdleClock>();
}

}  // namespace velmora

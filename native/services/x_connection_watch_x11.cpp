#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>

#include "x_connection_watch.hpp"

namespace velmora {
namespace {

std::function<void()>& lost_callback() {
  static std::function<void()> callback;
  return callback;
}

int on_io_error(Display*) {
  std::fprintf(stdout, "[System] Display connection closed - session is ending\n");
  std::fflush(stdout);
  if (auto& callback = lost_callback()) callback();
  // Xlib cannot go on after an I/O error; leave without running toolkit teardown on it.
  ::_exit(1);
}

}  // namespace

void watch_x_connection_loss(std::function<void()> on_lost) {
  lost_callback() = std::move(on_lost);
  XSetIOErrorHandler(&on_io_error);
}

}  // namespace velmora

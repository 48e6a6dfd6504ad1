#pragma once

#include <glib.h>

#include "velmora/core/worker_pool.hpp"

namespace velmora {

// Posts jobs to a GLib main context (the default one: the window event loop).
class GlibMainThread final : public MainThread {
 public:
  explicit GlibMainThread(GMainContext* context = nullptr) : context_(context) {}
  void post(std::function<void()> job) override;

 private:
  GMainContext* context_;
};

}  // namespace velmora

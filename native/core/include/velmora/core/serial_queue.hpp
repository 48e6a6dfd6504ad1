#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "velmora/core/worker_pool.hpp"

namespace velmora {

// Runs its jobs one at a time, in the order submitted, on a shared WorkerPool, so
// calls on one resource keep their order without a thread of their own.
class SerialQueue {
 public:
  explicit SerialQueue(WorkerPool& pool) : pool_(pool), state_(std::make_shared<State>()) {}
  void submit(std::function<void()> job);

 private:
  struct State {
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    bool draining = false;
  };
  WorkerPool& pool_;
  std::shared_ptr<State> state_;  // shared with the drain job in flight
};

}  // namespace velmora

/*
 * Runs submitted jobs one at a time, in submission order, on a shared thread pool.
 */
#include "velmora/core/serial_queue.hpp"

#include <cstdio>
#include <exception>

namespace velmora {

void SerialQueue::submit(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    // A drain task is already running and will pick this job up; the draining flag keeps it to one
    // per queue, and the captured shared state stays alive while it drains.
    if (state_->draining) return;
    state_->draining = true;
  }
  pool_.submit([state = state_] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(state->mutex);
        if (state->jobs.empty()) {
          state->draining = false;
          return;
        }
        next = std::move(state->jobs.front());
        state->jobs.pop_front();
      }
      try {
        next();
      } catch (const std::exception& e) {
        // The failure is logged and the loop goes on to the next job.
        std::fprintf(stderr, "[Worker] queued job failed: %s\n", e.what());
      }
    }
  });
}

}  // namespace velmora

/*
 * Runs submitted jobs on a fixed set of threads that share one mutex-protected queue. try_submit
 * refuses a job once queue_limit_ jobs are waiting, and a limit of zero means unbounded. The
 * destructor sets stopping_ and joins the threads, which drain the queued jobs first.
 */
#include "velmora/core/worker_pool.hpp"

#include <cstdio>
#include <exception>

#include "velmora/core/thread_name.hpp"

namespace velmora {

WorkerPool::WorkerPool(std::size_t threads, std::size_t queue_limit) : queue_limit_(queue_limit) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this] {
      name_this_thread("vm-pool");
      run();
    });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  threads_.clear();  // jthread joins
}

bool WorkerPool::try_submit(std::function<void()>& job) {
  {
    std::lock_guard lock(mutex_);
    // On refusal, job is not moved from, so the caller still holds it.
    if (queue_limit_ && jobs_.size() >= queue_limit_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::submit(std::function<void()> job) {
  if (!try_submit(job)) std::fprintf(stderr, "[Worker] queue full, job dropped\n");
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // The queue is empty after waking only when stopping, so jobs already queued still run
      // before the thread exits.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[Worker] job failed: %s\n", e.what());
    }
  }
}

}  // namespace velmora

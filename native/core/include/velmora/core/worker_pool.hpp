#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

// Fixed set of threads running queued jobs; joins them (after draining) on destruction.
// Callable from any thread. With a queue limit, jobs beyond it are refused, not kept.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads, std::size_t queue_limit = 0 /* none */);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full; the job is then left untouched with the caller.
  bool try_submit(std::function<void()>& job);
  // Queues the job; a refused one is dropped with a log line.
  void submit(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  const std::size_t queue_limit_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// The one way back onto the thread of the window event loop.
class MainThread {
 public:
  virtual ~MainThread() = default;
  // Callable from any thread; the job runs later on the main thread.
  virtual void post(std::function<void()> job) = 0;
};

}  // namespace velmora

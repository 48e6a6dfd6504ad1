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
// Callable from any thread.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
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

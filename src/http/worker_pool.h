#pragma once
// A bounded pool of threads for blocking work (request handlers, script runs, backend calls).
// Threads start on demand up to `maxThreads`; beyond that, jobs wait in a FIFO queue.
// Thread-safe; `mu_` guards the queue and the counters.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quivra::http {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads);
  ~WorkerPool();  // finishes queued jobs, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job);
  size_t MaxThreads() const { return max_; }

 private:
  void run();

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quivra::http

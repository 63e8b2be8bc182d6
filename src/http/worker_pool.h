#pragma once
// A bounded pool of threads for blocking work (request handlers, script runs, backend calls).
// Threads start on demand up to `maxThreads` and end after `idleTimeout` without work; beyond
// `maxThreads` busy threads, jobs wait in a FIFO queue of at most `maxQueued` entries.
// Thread-safe; `mu_` guards the queue, the thread list and the counters.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quivra::http {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads, size_t maxQueued = 1024,
                      std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
  ~WorkerPool();  // finishes queued jobs, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the job; false (and the job is dropped) when every thread is busy and the queue is full.
  bool Submit(std::function<void()> job);
  size_t MaxThreads() const { return max_; }
  // Threads alive now (busy or idle).
  size_t Threads() const;

 private:
  void run(uint64_t id);
  void joinFinished();  // under mu_

  const size_t max_;
  const size_t maxQueued_;
  const std::chrono::milliseconds idleTimeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::map<uint64_t, std::thread> threads_;
  std::vector<std::thread> finished_;  // reaped threads, joined by the next Submit or the destructor
  uint64_t nextId_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quivra::http

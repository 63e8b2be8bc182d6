#include "http/worker_pool.h"

namespace quivra::http {

WorkerPool::WorkerPool(size_t maxThreads, size_t maxQueued, std::chrono::milliseconds idleTimeout)
    : max_(maxThreads == 0 ? 1 : maxThreads), maxQueued_(maxQueued), idleTimeout_(idleTimeout) {}

WorkerPool::~WorkerPool() {
  std::map<uint64_t, std::thread> threads;
  std::vector<std::thread> finished;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Threads leave the map only under the lock; once stopping, they stay in it until joined here.
  for (;;) {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      if (!finished_.empty()) {
        t = std::move(finished_.back());
        finished_.pop_back();
      } else if (!threads_.empty()) {
        t = std::move(threads_.begin()->second);
        threads_.erase(threads_.begin());
      } else {
        break;
      }
    }
    if (t.joinable()) t.join();
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

void WorkerPool::joinFinished() {
  // A reaped thread has left its loop; joining it takes no time.
  for (auto& t : finished_)
    if (t.joinable()) t.join();
  finished_.clear();
}

bool WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    joinFinished();
    if (idle_ <= queue_.size() && threads_.size() >= max_ && queue_.size() >= maxQueued_) return false;
    queue_.push_back(std::move(job));
    if (idle_ < queue_.size() && threads_.size() < max_) {
      uint64_t id = ++nextId_;
      threads_.emplace(id, std::thread([this, id] { run(id); }));
    }
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::run(uint64_t id) {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    bool woken = cv_.wait_for(lk, idleTimeout_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken || queue_.empty()) {
      if (stopping_) return;  // the destructor joins it
      // Idle for too long: leave, and let a later Submit join this thread.
      auto it = threads_.find(id);
      if (it != threads_.end()) {
        finished_.push_back(std::move(it->second));
        threads_.erase(it);
      }
      return;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    job();
    job = nullptr;
    lk.lock();
  }
}

}  // namespace quivra::http

#include "sandbox/sdk_calls.h"

#include <algorithm>

#include "observability/metrics.h"

namespace quivra::sandbox {

CallWorkers::~CallWorkers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  // Jobs on fibers end soon: their run has ended and cancelled what they wait for.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return onLoops_ == 0; });
}

bool CallWorkers::SpawnOnLoop(std::function<void()> job, size_t stackBytes) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return false;
    ++onLoops_;
  }
  bool spawned = runloop::SpawnHere(
      [this, job = std::move(job)] {
        try {
          job();
        } catch (...) {
          // A job reports its own failures.
        }
        std::lock_guard lock(mu_);
        // Notified under the lock: the destructor may end this object as soon as it sees zero.
        if (--onLoops_ == 0) cv_.notify_all();
      },
      stackBytes);
  if (!spawned) {
    std::lock_guard lock(mu_);
    if (--onLoops_ == 0) cv_.notify_all();
  }
  return spawned;
}

bool CallWorkers::Submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (stop_ || jobs_.size() >= max_) return false;
  jobs_.push_back(std::move(job));
  if (idle_ < jobs_.size() && threads_.size() < max_) {
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error&) {
      // No thread to be had: the queued job waits for a busy one.
      if (threads_.empty()) {
        jobs_.pop_back();
        return false;
      }
    }
  }
  lock.unlock();
  cv_.notify_one();
  return true;
}

void CallWorkers::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job reports its own failures; nothing may end the worker.
    }
    lock.lock();
  }
}

bool OriginLimiter::Acquire(const std::string& origin, const Context& ctx) {
  if (origin.empty()) return true;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    Slots& slots = origins_[origin];
    // A free slot is taken at once, without a waiter or a cancellation hook.
    if (slots.inFlight < cap_) {
      ++slots.inFlight;
      return true;
    }
    waiter = std::make_shared<Waiter>();
    slots.waiters.push_back(waiter);
  }
  // Cancellation fires a callback; a deadline does not, so the wait also ends at it.
  uint64_t reg = ctx.OnCancel([waiter] { waiter->wake.Notify(); });
  auto until = ctx.Deadline().value_or(std::chrono::steady_clock::now() + std::chrono::minutes(10));
  bool got = false;
  for (;;) {
    waiter->wake.WaitUntil(until);
    std::lock_guard lock(mu_);
    if (waiter->granted) {
      got = true;
      break;
    }
    if (ctx.Cancelled() || std::chrono::steady_clock::now() >= until) {
      if (auto it = origins_.find(origin); it != origins_.end()) {
        auto& queue = it->second.waiters;
        queue.erase(std::remove(queue.begin(), queue.end(), waiter), queue.end());
        if (it->second.inFlight == 0 && queue.empty()) origins_.erase(it);
      }
      break;
    }
  }
  ctx.Unregister(reg);
  return got;
}

void OriginLimiter::Release(const std::string& origin) {
  if (origin.empty()) return;
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    auto it = origins_.find(origin);
    if (it == origins_.end() || it->second.inFlight == 0) return;
    Slots& s = it->second;
    if (!s.waiters.empty()) {
      // The slot passes on: the count stays.
      next = std::move(s.waiters.front());
      s.waiters.pop_front();
      next->granted = true;
    } else if (--s.inFlight == 0) {
      origins_.erase(it);
    }
  }
  if (next) next->wake.Notify();
}

void CallInbox::Put(uint32_t id, SdkOutcome outcome) {
  {
    std::lock_guard lock(mu_);
    done_.push_back(Done{id, std::move(outcome)});
  }
  wake_.Notify();
}

void CallInbox::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  wake_.Notify();
}

std::vector<CallInbox::Done> CallInbox::Take(std::chrono::steady_clock::time_point until) {
  std::vector<Done> out;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!done_.empty() || woken_) {
        woken_ = false;
        out.swap(done_);
        return out;
      }
    }
    if (!wake_.WaitUntil(until)) return out;
  }
}

SdkOutcome CallWithinLimits(const SdkFunction& fn, const Context& ctx,
                            const std::optional<boost::json::value>& payload, OriginLimiter* limiter) {
  if (!fn.call) return ThrownError{ThrowKind::kReferenceError, fn.fullName + " is not defined"};
  if (limiter && !limiter->Acquire(fn.origin, ctx)) {
    return ThrownError(ThrowKind::kHost,
                       "RuntimeError: " + fn.fullName + ": no connection to its API became free before the time limit",
                       "", boost::json::object{{"code", "TIMEOUT"}});
  }
  SdkOutcome out;
  const auto callStart = metrics::Start();
  try {
    out = fn.call(ctx, payload);
  } catch (const std::exception& e) {
    out = ThrownError(ThrowKind::kHost, "RuntimeError: " + fn.fullName + ": " + e.what(), "",
                      boost::json::object{{"code", "BACKEND_ERROR"}});
  }
  metrics::RecordSdkCall(fn.fullName, !std::holds_alternative<ThrownError>(out), callStart);
  if (limiter) limiter->Release(fn.origin);
  return out;
}

}  // namespace quivra::sandbox

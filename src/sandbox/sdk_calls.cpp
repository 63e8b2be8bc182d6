#include "sandbox/sdk_calls.h"

#include <algorithm>

namespace quivra::sandbox {

CallWorkers::~CallWorkers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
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
  std::shared_ptr<Slots> slots;
  {
    std::lock_guard lock(mu_);
    auto& entry = origins_[origin];
    if (!entry) entry = std::make_shared<Slots>();
    // A free slot is taken at once, without a cancellation hook.
    if (entry->inFlight < cap_) {
      ++entry->inFlight;
      return true;
    }
    ++entry->waiting;
    slots = entry;
  }
  // Cancellation fires a callback; a deadline does not, so the wait also wakes at it.
  uint64_t reg = ctx.OnCancel([this, slots] {
    std::lock_guard l(mu_);
    slots->freed.notify_all();
  });
  auto until = ctx.Deadline().value_or(std::chrono::steady_clock::now() + std::chrono::minutes(10));
  bool got = false;
  bool passOn = false;
  {
    std::unique_lock lock(mu_);
    while (!ctx.Cancelled()) {
      if (slots->inFlight < cap_) {
        ++slots->inFlight;
        got = true;
        break;
      }
      if (slots->freed.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    --slots->waiting;
    // A waiter that leaves without the slot it may have been woken for hands the wake-up on.
    passOn = !got && slots->waiting > 0 && slots->inFlight < cap_;
    if (slots->inFlight == 0 && slots->waiting == 0) {
      if (auto it = origins_.find(origin); it != origins_.end() && it->second == slots) origins_.erase(it);
    }
  }
  if (passOn) slots->freed.notify_one();
  ctx.Unregister(reg);
  return got;
}

void OriginLimiter::Release(const std::string& origin) {
  if (origin.empty()) return;
  std::shared_ptr<Slots> wake;
  {
    std::lock_guard lock(mu_);
    auto it = origins_.find(origin);
    if (it == origins_.end() || it->second->inFlight == 0) return;
    Slots& s = *it->second;
    --s.inFlight;
    if (s.waiting > 0) wake = it->second;
    else if (s.inFlight == 0) origins_.erase(it);
  }
  if (wake) wake->freed.notify_one();
}

void CallInbox::Put(uint32_t id, SdkOutcome outcome) {
  {
    std::lock_guard lock(mu_);
    done_.push_back(Done{id, std::move(outcome)});
  }
  cv_.notify_one();
}

void CallInbox::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_one();
}

std::vector<CallInbox::Done> CallInbox::Take(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [this] { return !done_.empty() || woken_; });
  woken_ = false;
  std::vector<Done> out;
  out.swap(done_);
  return out;
}

SdkOutcome CallWithinLimits(const SdkFunction& fn, const Context& ctx,
                            const std::optional<boost::json::value>& payload, OriginLimiter* limiter) {
  if (!fn.call) return ThrownError{ThrowKind::kReferenceError, fn.fullName + " is not defined"};
  if (limiter && !limiter->Acquire(fn.origin, ctx)) {
    return ThrownError{ThrowKind::kHost, "RuntimeError: " + fn.fullName +
                                             ": no connection to its API became free before the time limit"};
  }
  SdkOutcome out;
  try {
    out = fn.call(ctx, payload);
  } catch (const std::exception& e) {
    out = ThrownError{ThrowKind::kHost, "RuntimeError: " + fn.fullName + ": " + e.what()};
  }
  if (limiter) limiter->Release(fn.origin);
  return out;
}

}  // namespace quivra::sandbox

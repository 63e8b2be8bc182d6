#include "sandbox/sdk_calls.h"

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
  // Cancellation fires a callback; a deadline does not, so the wait also wakes at it.
  uint64_t reg = ctx.OnCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  auto until = ctx.Deadline().value_or(std::chrono::steady_clock::now() + std::chrono::minutes(10));
  bool got = false;
  {
    std::unique_lock lock(mu_);
    while (!ctx.Cancelled()) {
      size_t& n = inFlight_[origin];
      if (n < cap_) {
        ++n;
        got = true;
        break;
      }
      if (cv_.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    if (!got) {
      auto it = inFlight_.find(origin);
      if (it != inFlight_.end() && it->second == 0) inFlight_.erase(it);
    }
  }
  ctx.Unregister(reg);
  return got;
}

void OriginLimiter::Release(const std::string& origin) {
  if (origin.empty()) return;
  {
    std::lock_guard lock(mu_);
    auto it = inFlight_.find(origin);
    if (it == inFlight_.end()) return;
    if (--it->second == 0) inFlight_.erase(it);
  }
  cv_.notify_one();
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

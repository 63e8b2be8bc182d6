#pragma once
// SDK calls that run while their script goes on: the workers that serve them, the per-origin cap
// shared by all runs of a pool, and the hand-over of outcomes back to the run.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runloop/run_loop.h"
#include "sandbox/sandbox.h"
#include "util/context.h"

namespace quivra::sandbox {

// Threads that run SDK calls for the runs of one pool. Threads are started on demand up to
// `maxThreads` and then kept. Thread-safe: `mu_` guards the queue and the thread list.
class CallWorkers {
 public:
  explicit CallWorkers(size_t maxThreads) : max_(maxThreads) {}
  ~CallWorkers();
  CallWorkers(const CallWorkers&) = delete;
  CallWorkers& operator=(const CallWorkers&) = delete;

  // Queues `job`; false when the queue is full (more jobs than threads may ever serve).
  bool Submit(std::function<void()> job);
  // Runs `job` on a new fiber of the calling fiber's loop instead; the destructor waits for such
  // jobs as for its own (they use what the pool's owner keeps alive). False when no fiber was made.
  bool SpawnOnLoop(std::function<void()> job, size_t stackBytes);

 private:
  void loop();

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
  size_t onLoops_ = 0;  // jobs running on fibers
};

// Calls in flight per backend origin, across all runs of a pool. A freed slot passes straight to
// the longest waiter of its origin, woken after the lock is let go. Waits give a fiber's thread
// back to its loop. Thread-safe: `mu_` guards the table; an entry is removed once no call is in
// flight and none waits (so the table holds at most one entry per call in flight or waiting).
class OriginLimiter {
 public:
  explicit OriginLimiter(size_t perOrigin) : cap_(perOrigin) {}
  // Waits for a free slot of `origin` until `ctx` is cancelled or past its deadline; false then.
  // An empty origin is not limited.
  bool Acquire(const std::string& origin, const Context& ctx);
  void Release(const std::string& origin);

 private:
  struct Waiter {
    runloop::Event wake;
    bool granted = false;  // a releaser passed its slot on
  };
  struct Slots {
    size_t inFlight = 0;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };
  const size_t cap_;
  std::mutex mu_;
  std::unordered_map<std::string, Slots> origins_;
};

// Outcomes handed from the calls in flight to the run that started them. Outlives the run when a
// call is still in flight at its end (the outcome is then dropped). Thread-safe: `mu_`.
class CallInbox {
 public:
  struct Done {
    uint32_t id;
    SdkOutcome outcome;
  };
  void Put(uint32_t id, SdkOutcome outcome);
  // Wakes a waiting Take (cancellation of the run).
  void Wake();
  // Waits until an outcome is there, `until` passes or Wake is called; returns every outcome
  // waiting (empty on time-out or wake). A run on a fiber gives its thread back meanwhile.
  std::vector<Done> Take(std::chrono::steady_clock::time_point until);

 private:
  std::mutex mu_;
  runloop::Event wake_;
  std::vector<Done> done_;
  bool woken_ = false;
};

// Runs one SDK function under the origin cap: the outcome, or the error thrown into the script
// when no slot became free within the run's time.
SdkOutcome CallWithinLimits(const SdkFunction& fn, const Context& ctx,
                            const std::optional<boost::json::value>& payload, OriginLimiter* limiter);

}  // namespace quivra::sandbox

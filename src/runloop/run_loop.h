#pragma once
// Run loops: a few threads (one per core) that carry many fibers. Code on a fiber waits by giving
// its thread back to its loop (Event::WaitUntil, Perform), so one thread serves many script runs
// and their HTTP transfers, without a thread of their own and a sleep and a wake-up per call. The
// same waits work on a plain thread, which then blocks.
//
// A fiber stays on the loop that started it, so thread-local state holds across a wait; the fibers
// of one loop take turns at their waits, so no fiber waits while it holds a lock another may take.
// The loops start on first use and live as long as the process.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include <curl/curl.h>

namespace quivra::runloop {

class Loop;

// True when the calling code runs on a fiber of a loop.
bool OnFiber();

// Starts `fn` on a new fiber of the least busy loop, with a stack of at least `stackBytes` (a
// guard page below it). False when no fiber could be made; `fn` has then not run.
bool Spawn(std::function<void()> fn, size_t stackBytes);
// The same on the calling fiber's own loop (false when the caller is not on a fiber).
bool SpawnHere(std::function<void()> fn, size_t stackBytes);

// On a fiber: lets the loop's I/O and its other fibers run, then goes on (a long computation calls
// it now and then, so that it cannot hold the loop). Elsewhere: nothing.
void Yield();

// A wake-up that one waiter at a time, on a fiber or a plain thread, can wait for. A notification
// with nobody waiting is kept for the next wait. Thread-safe: `mu_` guards the fields, and it is
// held while a waiting fiber is handed back to its loop (order: Event, then the loop's queue).
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Notify();
  // Waits until notified or `until`; true when notified (the notification is then used up).
  bool WaitUntil(std::chrono::steady_clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
  Loop* loop_ = nullptr;  // the loop of the waiting fiber, if a fiber waits
  uint64_t fiber_ = 0;    // its id
  uint64_t park_ = 0;     // the wait of that fiber this notification ends
};

// Runs the transfer of `easy` on the calling fiber's loop and returns its result once it is done.
// Each time `wake` is notified before that, `giveUp()` is asked; when it says so the transfer is
// taken off the loop and nullopt returned. The connection is kept in the loop's cache for the next
// transfer to the same origin. Only on a fiber; `easy` should come from TakeEasy.
std::optional<CURLcode> Perform(CURL* easy, Event& wake, const std::function<bool()>& giveUp);

// An easy handle of the calling fiber's loop, and its return (both only on a fiber).
CURL* TakeEasy();
void GiveEasy(CURL* easy);

}  // namespace quivra::runloop

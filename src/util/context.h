#pragma once
// Request context: cancellation (client gone, server stopping), an optional deadline and typed values.
// Contexts are immutable handles over shared state; cancelling a parent cancels its children.
// Thread-safe: the state's mutex guards the callback list; the flag is atomic.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quivra {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline or values.
  static Context Background();

  // A child that can be cancelled on its own; `cancel` also fires the child's callbacks.
  Context WithCancel() const;
  // A child that counts as cancelled once `deadline` has passed.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }
  // A child carrying `value` under `key`. Keys are compared by address of a tag object or by text.
  template <class T>
  Context WithValue(const std::string& key, T value) const {
    return WithValueErased(key, std::make_shared<T>(std::move(value)));
  }
  template <class T>
  const T* Value(const std::string& key) const {
    auto p = ValueErased(key);
    return static_cast<const T*>(p.get());
  }

  void Cancel() const;
  bool Cancelled() const;  // explicitly cancelled (self or an ancestor) or past the deadline
  bool DeadlineExceeded() const;
  std::optional<Clock::time_point> Deadline() const;
  // The error text when done: "context canceled" or "context deadline exceeded"; empty when live.
  std::string Err() const;

  // Runs `fn` once when the context is cancelled (at once if it already is). Returns an id for
  // Unregister. Deadlines do not fire callbacks; pollers check Cancelled().
  uint64_t OnCancel(std::function<void()> fn) const;
  void Unregister(uint64_t id) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context WithValueErased(const std::string& key, std::shared_ptr<void> value) const;
  std::shared_ptr<void> ValueErased(const std::string& key) const;

  std::shared_ptr<State> s_;
};

}  // namespace quivra

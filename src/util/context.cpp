/*
 * Contexts form a chain of states, each owning its parent, and a handle points at one of them.
 * Cancelling sets a flag and runs the registered callbacks, through which cancellable children are
 * fired in turn; value-only states rely on lookups that walk up the chain. Deadlines are copied
 * down when a child is made and are merely compared with the clock when someone asks.
 */
#include "util/context.h"

namespace quivra {

struct Context::State {
  std::shared_ptr<State> parent;
  std::atomic<bool> cancelled{false};
  std::optional<Clock::time_point> deadline;
  std::string key;
  std::shared_ptr<void> value;
  bool cancellable = false;

  std::mutex mu;  // guards callbacks and next_id
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t next_id = 1;
  // Id of this state's callback on its nearest cancellable ancestor; 0 when nothing is registered
  // there.
  uint64_t parent_registration = 0;

  ~State() {
    // Children unhook from long-lived parents so their callback lists do not grow.
    if (parent && parent_registration) Context(parent).Unregister(parent_registration);
  }

  void Fire() {
    // The exchange lets one caller through, so callbacks run once even when several threads cancel
    // together.
    if (cancelled.exchange(true)) return;
    std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
    {
      // Callbacks are taken out under the lock but run after it is released, so they may call
      // OnCancel or Unregister on this same state without deadlock.
      std::lock_guard lock(mu);
      cbs.swap(callbacks);
    }
    for (auto& [id, fn] : cbs) fn();
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  s->cancellable = true;
  s->deadline = s_->deadline;
  // The parent's callback list must not own the child: with the child owning its parent, that
  // would be a cycle and neither would be freed.
  std::weak_ptr<State> weak = s;
  // If the parent is already cancelled, this runs the callback at once and the child starts out
  // cancelled.
  s->parent_registration = OnCancel([weak] {
    if (auto child = weak.lock()) child->Fire();
  });
  return Context(s);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  // A child can shorten the inherited deadline but not extend it.
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

Context Context::WithValueErased(const std::string& key, std::shared_ptr<void> value) const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  s->deadline = s_->deadline;
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

std::shared_ptr<void> Context::ValueErased(const std::string& key) const {
  // The nearest state wins, so a child's value hides an ancestor's under the same key.
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    if (s->value && s->key == key) return s->value;
  }
  return nullptr;
}

void Context::Cancel() const {
  // A value-only context forwards to its nearest cancellable ancestor.
  for (State* s = s_.get(); s; s = s->parent.get()) {
    if (s->cancellable) {
      s->Fire();
      return;
    }
  }
}

bool Context::Cancelled() const {
  // Ancestors are checked too, since cancelling does not set the flag of a value-only state.
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    if (s->cancelled.load(std::memory_order_acquire)) return true;
  }
  return DeadlineExceeded();
}

bool Context::DeadlineExceeded() const { return s_->deadline && Clock::now() >= *s_->deadline; }

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::string Context::Err() const {
  // Explicit cancellation is reported first, even if the deadline has passed as well.
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    if (s->cancelled.load()) return "context canceled";
  }
  if (DeadlineExceeded()) return "context deadline exceeded";
  return "";
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  // Register on the nearest cancellable state; the root Background never fires.
  State* target = s_.get();
  while (target && !target->cancellable && target->parent) target = target->parent.get();
  if (!target->cancellable) return 0;
  std::unique_lock lock(target->mu);
  // Checked under the lock: Fire sets the flag before it takes the callbacks, so a new callback is
  // either seen by Fire or run here, and none is lost.
  if (target->cancelled.load()) {
    lock.unlock();
    fn();
    return 0;
  }
  uint64_t id = target->next_id++;
  target->callbacks.emplace_back(id, std::move(fn));
  return id;
}

// Ids are unique per target state, so pass the id to the context that issued it. A callback Fire
// has already taken is no longer in the list; this neither stops it nor waits for it.
void Context::Unregister(uint64_t id) const {
  if (id == 0) return;
  State* target = s_.get();
  while (target && !target->cancellable && target->parent) target = target->parent.get();
  std::lock_guard lock(target->mu);
  auto& cbs = target->callbacks;
  for (auto it = cbs.begin(); it != cbs.end(); ++it) {
    if (it->first == id) {
      cbs.erase(it);
      return;
    }
  }
}

}  // namespace quivra

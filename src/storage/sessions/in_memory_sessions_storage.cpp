/*
 * Holds sessions by id, counts them by owner and refuses new ones at either limit. It starts no
 * timer of its own: expired sessions leave when Sweep is called, when CreateSession decides to
 * sweep, or when GetSession meets one. Those paths collect the removed sessions under the write
 * lock and pass them to endAll() after unlocking, so the hook can call the storage again. Entries
 * are added only in CreateSession and removed only through erase(), which keeps sessions_ and
 * perOwner_ in step.
 */
#include "storage/sessions/in_memory_sessions_storage.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "util/log.h"

namespace quivra::storage {

namespace {
int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }
}  // namespace

// The hook is copied so that it runs without hookMu_ held and may itself call SetEndHook. A call
// already past the copy still uses the old hook.
void InMemorySessionsStorage::endAll(const std::vector<std::shared_ptr<Session>>& ended) {
  if (ended.empty()) return;
  SessionEndHook hook;
  {
    std::lock_guard lk(hookMu_);
    hook = endHook_;
  }
  for (const auto& s : ended) {
    log::Info("In memory sessions storage: session expired", {{"session_id", log::ShortId(s->Id())}});
    s->signalDone();
    if (hook) hook(s->Id(), SessionEnd::kGone);
  }
}

void InMemorySessionsStorage::SetEndHook(SessionEndHook hook) {
  std::lock_guard lk(hookMu_);
  endHook_ = std::move(hook);
}

// Zero selects a default: 3600 seconds, 10000 sessions, and a quarter of the table per owner (2500
// of 10000, but 1 of 3). maxPerOwner_ is computed from maxSessions_, which must therefore stay
// declared before it.
InMemorySessionsStorage::InMemorySessionsStorage(uint64_t expireSeconds, size_t maxSessions, size_t maxPerOwner)
    : expireSeconds_(expireSeconds == 0 ? 3600 : static_cast<int64_t>(expireSeconds)),
      maxSessions_(maxSessions == 0 ? 10000 : maxSessions),
      maxPerOwner_(maxPerOwner != 0 ? std::min(maxPerOwner, maxSessions_) : std::max<size_t>(1, maxSessions_ / 4)) {}

// The limit is inclusive: last seen at 1000 with 3600 seconds allowed, a session expires at 4600.
bool InMemorySessionsStorage::expired(const Session& s, int64_t t) const { return s.LastSeen() + expireSeconds_ <= t; }

// The owner is read before the entry goes. A count that reaches zero is removed, so perOwner_ does
// not grow with owners that have left.
std::map<std::string, std::shared_ptr<Session>>::iterator InMemorySessionsStorage::erase(
    std::map<std::string, std::shared_ptr<Session>>::iterator it) {
  if (std::string owner = it->second->Owner(); !owner.empty()) {
    if (auto o = perOwner_.find(owner); o != perOwner_.end() && --o->second == 0) perOwner_.erase(o);
  }
  return sessions_.erase(it);
}

// A use count of 1 is dependable here: a new reference could come only from the table, which the
// write lock closes. `ended` takes its reference before the erase, keeping the session alive for
// endAll().
void InMemorySessionsStorage::sweep(int64_t t, std::vector<std::shared_ptr<Session>>& ended) {
  lastSweep_ = t;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // The table's reference is the only one unless a request or an open stream holds the session.
    if (it->second.use_count() == 1 && expired(*it->second, t)) {
      ended.push_back(it->second);
      it = erase(it);
    } else {
      ++it;
    }
  }
}

void InMemorySessionsStorage::Sweep() {
  std::vector<std::shared_ptr<Session>> ended;
  {
    std::unique_lock lk(mu_);
    sweep(now(), ended);
  }
  endAll(ended);
}

Result<std::shared_ptr<Session>> InMemorySessionsStorage::CreateSession(const std::string& id,
                                                                        boost::json::object state,
                                                                        const std::string& owner) {
  log::Info("In memory sessions storage: creating session", {{"session_id", log::ShortId(id)}});
  int64_t t = now();
  auto s = std::make_shared<Session>(id, t, std::move(state), false);
  // erase() finds the count to lower through this owner, so it must match the one counted below.
  s->setOwner(owner);
  std::vector<std::shared_ptr<Session>> ended;
  enum { kKept, kFull, kOwnerFull } outcome = kKept;
  {
    std::unique_lock lk(mu_);
    auto ownerCount = [&] {
      auto o = owner.empty() ? perOwner_.end() : perOwner_.find(owner);
      return o == perOwner_.end() ? size_t(0) : o->second;
    };
    // A full table (or a client at its cap) looks for expired sessions at most once a second: a
    // client retrying at its cap does not make every attempt walk the table.
    const bool full = sessions_.size() >= maxSessions_ || ownerCount() >= maxPerOwner_;
    // `t` is in whole seconds. After a sweep at 1000, a full table is swept again from 1001 on,
    // one with room from 1060.
    if ((full && t != lastSweep_) || t - lastSweep_ >= 60) sweep(t, ended);
    // Replacing an id frees its slot before the limits are tested, so a full table can still take
    // the same id again.
    if (auto old = sessions_.find(id); old != sessions_.end()) erase(old);
    if (sessions_.size() >= maxSessions_) outcome = kFull;
    else if (!owner.empty() && ownerCount() >= maxPerOwner_) outcome = kOwnerFull;
    if (outcome == kKept) {
      sessions_[id] = s;
      if (!owner.empty()) ++perOwner_[owner];
    }
  }
  // Comes before the refusals, since sessions may have been swept even when the new one is turned
  // away.
  endAll(ended);
  if (outcome == kFull) return Error(ErrorKind::kUnavailable, "too many sessions");
  if (outcome == kOwnerFull)
    return Error(ErrorKind::kResourceExhausted,
                 "too many sessions for this client: at most " + std::to_string(maxPerOwner_) + " at once");
  return s;
}

// Gives the end signal but not the end hook, which only endAll() calls.
Status InMemorySessionsStorage::DeleteSession(const std::string& id) {
  log::Info("In memory sessions storage: deleting session", {{"session_id", log::ShortId(id)}});
  std::shared_ptr<Session> gone;
  {
    std::unique_lock lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Error("session not found");
    gone = it->second;
    erase(it);
  }
  gone->signalDone();
  return Ok();
}

Result<std::shared_ptr<Session>> InMemorySessionsStorage::GetSession(const std::string& id) {
  log::Info("In memory sessions storage: getting session", {{"session_id", log::ShortId(id)}});
  int64_t t = now();
  std::shared_ptr<Session> found;
  {
    std::shared_lock lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Error("session not found");
    found = it->second;
  }
  if (expired(*found, t)) {
    std::shared_ptr<Session> gone;
    {
      std::unique_lock lk(mu_);
      auto it = sessions_.find(id);
      // The lock was released in between, so another thread may have deleted or replaced the
      // entry. Comparing pointers spares a new session under the same id, and only the thread that
      // removes the old one reports its end.
      if (it != sessions_.end() && it->second == found) {
        gone = it->second;
        erase(it);
      }
    }
    if (gone) endAll({gone});
    return Error("session not found");
  }
  found->setLastSeen(t);
  return found;
}

// The write lock makes check and mark one step: of two concurrent calls, one succeeds and the
// other gets kInvalidInput.
Status InMemorySessionsStorage::Initialize(const std::string& id) {
  log::Info("In memory sessions storage: initializing session", {{"session_id", log::ShortId(id)}});
  std::unique_lock lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Error(ErrorKind::kNotFound, "session not found");
  if (it->second->Initialized()) return Error(ErrorKind::kInvalidInput, "session already initialized");
  it->second->markInitialized();
  it->second->setLastSeen(now());
  return Ok();
}

Status InMemorySessionsStorage::UpdateLastSeen(const std::string& id) {
  log::Info("In memory sessions storage: updating last seen timestamp", {{"session_id", log::ShortId(id)}});
  std::unique_lock lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Error("session not found");
  it->second->setLastSeen(now());
  return Ok();
}

// Leaves the last-seen time alone, so this does not count as activity.
Status InMemorySessionsStorage::SetLogLevel(const std::string& id, const std::string& level) {
  std::unique_lock lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Error("session not found");
  it->second->setLogLevel(level);
  return Ok();
}

// Includes expired sessions that have not been removed yet.
size_t InMemorySessionsStorage::Count() {
  std::shared_lock lk(mu_);
  return sessions_.size();
}

// Sessions without an owner are not counted, so an empty name gives 0.
size_t InMemorySessionsStorage::CountOf(const std::string& owner) {
  std::shared_lock lk(mu_);
  auto o = perOwner_.find(owner);
  return o == perOwner_.end() ? 0 : o->second;
}

}  // namespace quivra::storage

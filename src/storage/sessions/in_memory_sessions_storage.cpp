#include "storage/sessions/in_memory_sessions_storage.h"

#include <ctime>
#include <mutex>

#include "util/log.h"

namespace quivra::storage {

namespace {
int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }
}  // namespace

void InMemorySessionsStorage::endAll(const std::vector<std::shared_ptr<Session>>& ended) const {
  for (const auto& s : ended) {
    log::Info("In memory sessions storage: session expired", {{"session_id", log::ShortId(s->Id())}});
    s->signalDone();
    if (expiryHook_) expiryHook_(s->Id());
  }
}

InMemorySessionsStorage::InMemorySessionsStorage(uint64_t expireSeconds, size_t maxSessions)
    : expireSeconds_(expireSeconds == 0 ? 3600 : static_cast<int64_t>(expireSeconds)),
      maxSessions_(maxSessions == 0 ? 10000 : maxSessions) {}

bool InMemorySessionsStorage::expired(const Session& s, int64_t t) const { return s.LastSeen() + expireSeconds_ <= t; }

void InMemorySessionsStorage::sweep(int64_t t, std::vector<std::shared_ptr<Session>>& ended) {
  lastSweep_ = t;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // The table's reference is the only one unless a request or an open stream holds the session.
    if (it->second.use_count() == 1 && expired(*it->second, t)) {
      ended.push_back(std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<std::shared_ptr<Session>> InMemorySessionsStorage::CreateSession(const std::string& id,
                                                                        boost::json::object state) {
  log::Info("In memory sessions storage: creating session", {{"session_id", log::ShortId(id)}});
  int64_t t = now();
  auto s = std::make_shared<Session>(id, t, std::move(state), false);
  std::vector<std::shared_ptr<Session>> ended;
  bool full = false;
  {
    std::unique_lock lk(mu_);
    if (sessions_.size() >= maxSessions_ || t - lastSweep_ >= 60) sweep(t, ended);
    full = sessions_.size() >= maxSessions_ && !sessions_.count(id);
    if (!full) sessions_[id] = s;
  }
  endAll(ended);
  if (full) return Error(ErrorKind::kUnavailable, "too many sessions");
  return s;
}

Status InMemorySessionsStorage::DeleteSession(const std::string& id) {
  log::Info("In memory sessions storage: deleting session", {{"session_id", log::ShortId(id)}});
  std::shared_ptr<Session> gone;
  {
    std::unique_lock lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Error("session not found");
    gone = std::move(it->second);
    sessions_.erase(it);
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
      if (it != sessions_.end() && it->second == found) {
        gone = std::move(it->second);
        sessions_.erase(it);
      }
    }
    if (gone) endAll({gone});
    return Error("session not found");
  }
  found->setLastSeen(t);
  return found;
}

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

Status InMemorySessionsStorage::SetLogLevel(const std::string& id, const std::string& level) {
  std::unique_lock lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Error("session not found");
  it->second->setLogLevel(level);
  return Ok();
}

size_t InMemorySessionsStorage::Count() {
  std::shared_lock lk(mu_);
  return sessions_.size();
}

}  // namespace quivra::storage

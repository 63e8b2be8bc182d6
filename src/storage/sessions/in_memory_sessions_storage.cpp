#include "storage/sessions/in_memory_sessions_storage.h"

#include <ctime>
#include <mutex>

#include "util/log.h"

namespace quivra::storage {

namespace {
int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }
}  // namespace

Result<std::shared_ptr<Session>> InMemorySessionsStorage::CreateSession(const std::string& id,
                                                                        boost::json::object state) {
  log::Info("In memory sessions storage: creating session", {{"session_id", id}});
  auto s = std::make_shared<Session>(id, now(), std::move(state), false);
  std::unique_lock lk(mu_);
  sessions_[id] = s;
  return s;
}

Status InMemorySessionsStorage::DeleteSession(const std::string& id) {
  log::Info("In memory sessions storage: deleting session", {{"session_id", id}});
  std::unique_lock lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Error("session not found");
  it->second->signalDone();
  sessions_.erase(it);
  return Ok();
}

Result<std::shared_ptr<Session>> InMemorySessionsStorage::GetSession(const std::string& id) {
  log::Info("In memory sessions storage: getting session", {{"session_id", id}});
  std::shared_lock lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Error("session not found");
  return it->second;
}

Status InMemorySessionsStorage::Initialize(const std::string& id) {
  log::Info("In memory sessions storage: initializing session", {{"session_id", id}});
  std::unique_lock lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Error("session not found");
  if (it->second->Initialized()) return Error("session already initialized");
  it->second->markInitialized();
  return Ok();
}

Status InMemorySessionsStorage::UpdateLastSeen(const std::string& id) {
  log::Info("In memory sessions storage: updating last seen timestamp", {{"session_id", id}});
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

}  // namespace quivra::storage

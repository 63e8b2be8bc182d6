#pragma once
// Sessions in process memory. Every GetSession caller shares one Session object. A session that
// has seen no request for `expireSeconds` expires (one still held by a request or an open stream
// does not); at most `maxSessions` live at once, and at most `maxPerOwner` of one owner.
// Thread-safe: `mu_` (reader-writer) guards the table and the per-owner counts; a Session's own
// lock is taken inside it. End signals and the end hook (which run callbacks) are given after
// `mu_` is released.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "storage/sessions/sessions_storage.h"

namespace quivra::storage {

class InMemorySessionsStorage final : public SessionsStorage {
 public:
  // `maxPerOwner` 0 means a quarter of `maxSessions` (at least one).
  explicit InMemorySessionsStorage(uint64_t expireSeconds = 3600, size_t maxSessions = 10000, size_t maxPerOwner = 0);

  Result<std::shared_ptr<Session>> CreateSession(const std::string& id, boost::json::object state,
                                                 const std::string& owner = {}) override;
  Status DeleteSession(const std::string& id) override;
  // Counts as activity: the session's idle time starts again.
  Result<std::shared_ptr<Session>> GetSession(const std::string& id) override;
  Status Initialize(const std::string& id) override;
  Status UpdateLastSeen(const std::string& id) override;
  Status SetLogLevel(const std::string& id, const std::string& level) override;
  // The hook runs for every session that expires (after its end signal).
  void SetEndHook(SessionEndHook hook) override;
  void Sweep() override;

  size_t Count();
  size_t CountOf(const std::string& owner);

 private:
  void endAll(const std::vector<std::shared_ptr<Session>>& ended);
  bool expired(const Session& s, int64_t now) const;
  // Under the write lock: removes expired sessions not in use into `ended`.
  void sweep(int64_t now, std::vector<std::shared_ptr<Session>>& ended);
  // Under the write lock: the table entry `it` goes (its owner's count with it).
  std::map<std::string, std::shared_ptr<Session>>::iterator erase(
      std::map<std::string, std::shared_ptr<Session>>::iterator it);

  const int64_t expireSeconds_;
  const size_t maxSessions_;
  const size_t maxPerOwner_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::unordered_map<std::string, size_t> perOwner_;  // live sessions by owner (named owners only)
  int64_t lastSweep_ = 0;  // guarded by mu_
  std::mutex hookMu_;      // guards endHook_
  SessionEndHook endHook_;
};

}  // namespace quivra::storage

#pragma once
// Sessions in process memory. Every GetSession caller shares one Session object. A session that
// has seen no request for `expireSeconds` expires (one still held by a request or an open stream
// does not); at most `maxSessions` live at once.
// Thread-safe: `mu_` (reader-writer) guards the table; a Session's own lock is taken inside it.
// End signals (which run callbacks) are given after `mu_` is released.
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <vector>

#include "storage/sessions/sessions_storage.h"

namespace quivra::storage {

class InMemorySessionsStorage final : public SessionsStorage {
 public:
  explicit InMemorySessionsStorage(uint64_t expireSeconds = 3600, size_t maxSessions = 10000);

  // Fails with kind unavailable ("too many sessions") when the table is full of live sessions.
  Result<std::shared_ptr<Session>> CreateSession(const std::string& id, boost::json::object state) override;
  Status DeleteSession(const std::string& id) override;
  // Counts as activity: the session's idle time starts again.
  Result<std::shared_ptr<Session>> GetSession(const std::string& id) override;
  Status Initialize(const std::string& id) override;
  Status UpdateLastSeen(const std::string& id) override;
  Status SetLogLevel(const std::string& id, const std::string& level) override;

  size_t Count();

  // Runs for every session that expires (after its end signal, outside the table lock); it must
  // not wait. Set before the storage is used.
  void SetExpiryHook(std::function<void(const std::string& id)> hook) { expiryHook_ = std::move(hook); }

 private:
  void endAll(const std::vector<std::shared_ptr<Session>>& ended) const;
  bool expired(const Session& s, int64_t now) const;
  // Under the write lock: removes expired sessions not in use into `ended`.
  void sweep(int64_t now, std::vector<std::shared_ptr<Session>>& ended);

  const int64_t expireSeconds_;
  const size_t maxSessions_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  int64_t lastSweep_ = 0;  // guarded by mu_
  std::function<void(const std::string& id)> expiryHook_;
};

}  // namespace quivra::storage

#pragma once
// Sessions in process memory. Every GetSession caller shares one Session object. A session that
// has seen no request for `expireSeconds` expires (one still held by a request or an open stream
// does not); at most `maxSessions` live at once.
// Thread-safe: `mu_` (reader-writer) guards the table; a Session's own lock is taken inside it.
// End signals (which run callbacks) are given after `mu_` is released.
#include <cstdint>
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

 private:
  bool expired(const Session& s, int64_t now) const;
  // Under the write lock: removes expired sessions not in use into `ended`.
  void sweep(int64_t now, std::vector<std::shared_ptr<Session>>& ended);

  const int64_t expireSeconds_;
  const size_t maxSessions_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  int64_t lastSweep_ = 0;  // guarded by mu_
};

}  // namespace quivra::storage

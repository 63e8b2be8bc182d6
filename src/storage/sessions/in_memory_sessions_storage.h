#pragma once
// Sessions in process memory; they never expire. Every GetSession caller shares one Session object.
// Thread-safe: `mu_` (reader-writer) guards the table; a Session's own lock is taken inside it.
#include <map>
#include <shared_mutex>

#include "storage/sessions/sessions_storage.h"

namespace quivra::storage {

class InMemorySessionsStorage final : public SessionsStorage {
 public:
  Result<std::shared_ptr<Session>> CreateSession(const std::string& id, boost::json::object state) override;
  Status DeleteSession(const std::string& id) override;
  Result<std::shared_ptr<Session>> GetSession(const std::string& id) override;
  Status Initialize(const std::string& id) override;
  Status UpdateLastSeen(const std::string& id) override;
  Status SetLogLevel(const std::string& id, const std::string& level) override;

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace quivra::storage

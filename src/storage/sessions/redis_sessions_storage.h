#pragma once
// Sessions in Redis, shared by every server process of a deployment. A session is the JSON text of
// its stored members under "sessions:" + key hash of its id, living `expiration` after its last
// use; "del session" published on the channel of the same name ends it on every process.
// Each GetSession returns a new object; once Watch is called it follows the channel through the
// client's one subscriber connection until CleanUp. Thread-safe: no state besides the shared client.
#include <chrono>
#include <memory>
#include <vector>

#include "storage/redis/client.h"
#include "storage/sessions/sessions_storage.h"

namespace quivra::storage {

class RedisSessionsStorage final : public SessionsStorage {
 public:
  // `expireSeconds` 0 means 3600.
  RedisSessionsStorage(std::shared_ptr<redis::Client> client, uint64_t expireSeconds);

  // Errors: "session not found" (kNotFound), "session already initialized" (kInvalidInput), or the
  // client's (kUnavailable while Redis is unreachable, kTimedOut past the command deadline).
  Result<std::shared_ptr<Session>> CreateSession(const std::string& id, boost::json::object state) override;
  // Deleting a missing session is not an error.
  Status DeleteSession(const std::string& id) override;
  Result<std::shared_ptr<Session>> GetSession(const std::string& id) override;
  Status Initialize(const std::string& id) override;
  // Refreshes the lifetime; a missing session is not an error.
  Status UpdateLastSeen(const std::string& id) override;
  Status SetLogLevel(const std::string& id, const std::string& level) override;

  static std::string Key(const std::string& id);

 private:
  // GET of the session (the first of `cmds` when given, sent together with the others).
  Result<std::shared_ptr<Session>> read(const std::string& id, std::vector<redis::Command> cmds = {});
  Status write(const Session& s);

  std::shared_ptr<redis::Client> client_;
  const std::string expiration_;  // seconds, as sent
};

}  // namespace quivra::storage

#pragma once
// Sessions in Redis, shared by every server process of a deployment. A session is the JSON text of
// its stored members under "sessions:" + key hash of its id, living `expiration` after its last
// use; "del session" published on the channel of the same name ends it on every process.
// Each GetSession returns a new object; once Watch is called it follows the channel through the
// client's one subscriber connection until CleanUp.
//
// Initialised sessions are kept at hand locally (SessionCache, at most `maxSessions`), each served
// for at most min(1 s, expireSeconds / 2) after it was read; so are the refreshes of a session's
// lifetime paced. Hence a session expires between expireSeconds minus that age and expireSeconds
// after its last use, a log level set on another process is seen within that age, and a session
// deleted on another process is served here until its "del session" message arrives.
// Sessions are counted in Redis, so that the caps hold across processes: "sessions:all" and
// "sessions:owner:" + owner are sorted sets of the sessions' key hashes scored by the time their
// lifetime ends (Redis's clock, in milliseconds), kept along with every write, refresh and
// deletion of a session (by scripts, in one step).
// At most `maxSessions` live at once, at most `maxPerOwner` of one owner.
// Thread-safe: the cache has its own lock; nothing else besides the shared client.
#include <chrono>
#include <memory>
#include <vector>

#include "storage/redis/client.h"
#include "storage/sessions/session_cache.h"
#include "storage/sessions/sessions_storage.h"

namespace quivra::storage {

class RedisSessionsStorage final : public SessionsStorage {
 public:
  // `expireSeconds` 0 means 3600; `maxSessions` caps the sessions stored and those kept at hand;
  // `maxPerOwner` 0 means a quarter of `maxSessions` (at least one).
  RedisSessionsStorage(std::shared_ptr<redis::Client> client, uint64_t expireSeconds, size_t maxSessions = 10000,
                       size_t maxPerOwner = 0);
  ~RedisSessionsStorage() override;

  // Errors: "session not found" (kNotFound), "session already initialized" (kInvalidInput), or the
  // client's (kUnavailable while Redis is unreachable, kTimedOut past the command deadline).
  Result<std::shared_ptr<Session>> CreateSession(const std::string& id, boost::json::object state,
                                                 const std::string& owner = {}) override;
  // Deleting a missing session is not an error.
  Status DeleteSession(const std::string& id) override;
  Result<std::shared_ptr<Session>> GetSession(const std::string& id) override;
  std::shared_ptr<Session> SessionAtHand(const std::string& id) override;
  Status Initialize(const std::string& id) override;
  // Refreshes the lifetime without waiting for the answer, at most once per cache age; a missing
  // session is not an error. Fails at once only while Redis is known to be unreachable.
  Status UpdateLastSeen(const std::string& id) override;
  Status SetLogLevel(const std::string& id, const std::string& level) override;

  // The hook runs for a session this process served when another process deletes it, or when it
  // was not used here for a whole lifetime (it expired, or lives on elsewhere: then what this
  // process holds for it is made again when needed).
  void SetEndHook(SessionEndHook hook) override;
  void Sweep() override;

  static std::string Key(const std::string& id);
  static constexpr const char* kAllSessionsKey = "sessions:all";
  static std::string OwnerKey(const std::string& owner);

  SessionCache& cache() { return *cache_; }

 private:
  // A session object made from a kept entry, with its own watch.
  std::shared_ptr<Session> fromEntry(const std::string& id, const SessionCache::Entry& e);
  // Sets the watch of the session's end and its cleanup.
  void attachWatch(const std::shared_ptr<Session>& session);
  // GET of the session (the first of `cmds` when given, sent together with the others).
  Result<std::shared_ptr<Session>> read(const std::string& id, std::vector<redis::Command> cmds = {});
  Status write(const Session& s);

  // The command that refreshes the session's lifetime and its place in the counts.
  redis::Command refresh(const std::string& id) const;

  std::shared_ptr<redis::Client> client_;
  const std::string expiration_;  // seconds, as sent
  const std::chrono::seconds lifetime_;
  const size_t maxSessions_;
  const size_t maxPerOwner_;
  std::shared_ptr<SessionCache> cache_;
};

}  // namespace quivra::storage

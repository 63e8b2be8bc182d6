#pragma once
// Where sessions live: in process memory or in a shared store. Implementations are thread-safe.
#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <string>

#include "storage/sessions/session.h"
#include "util/error.h"

namespace quivra::storage {

// Why the end hook runs: the session is gone for good (expired, or deleted by another process),
// or it was not used in this process for a whole lifetime (a shared store cannot tell whether it
// expired or lives on elsewhere).
enum class SessionEnd { kGone, kIdleHere };
using SessionEndHook = std::function<void(const std::string& id, SessionEnd why)>;

class SessionsStorage {
 public:
  virtual ~SessionsStorage() = default;
  // Stores a new, uninitialised session with the engine's state (replacing one of the same id),
  // belonging to `owner` (a key hash of the client; empty: not counted per client). At a cap:
  // kUnavailable "too many sessions" when every client together holds the most the server
  // keeps, kResourceExhausted naming the cap when this owner holds its share.
  virtual Result<std::shared_ptr<Session>> CreateSession(const std::string& id, boost::json::object state,
                                                         const std::string& owner = {}) = 0;
  // Removes the session and signals its end to every waiter. Unknown id: "session not found".
  virtual Status DeleteSession(const std::string& id) = 0;
  // The session, or "session not found".
  virtual Result<std::shared_ptr<Session>> GetSession(const std::string& id) = 0;
  // The initialised session when it is at hand without waiting (a store over the network answers
  // from what it keeps locally), or null: then GetSession may wait. Null by default.
  virtual std::shared_ptr<Session> SessionAtHand(const std::string& id) {
    (void)id;
    return nullptr;
  }
  // Records `notifications/initialized`; a second time fails with "session already initialized".
  virtual Status Initialize(const std::string& id) = 0;
  // Notes activity (ping).
  virtual Status UpdateLastSeen(const std::string& id) = 0;
  // Stores the logging level the client chose with logging/setLevel.
  virtual Status SetLogLevel(const std::string& id, const std::string& level) = 0;

  // Runs once for each session this process knew that ended other than by its own DeleteSession:
  // it expired, or another process deleted it. It must not wait (it may run on the store's
  // client thread). Set before the storage is used; null clears it.
  virtual void SetEndHook(SessionEndHook hook) = 0;
  // Ends what has expired by now (the storages also do it as they go); runs the end hook.
  virtual void Sweep() = 0;
};

}  // namespace quivra::storage

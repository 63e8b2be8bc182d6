#pragma once
// Where sessions live: in process memory or in a shared store. Implementations are thread-safe.
#include <boost/json/object.hpp>
#include <memory>
#include <string>

#include "storage/sessions/session.h"
#include "util/error.h"

namespace quivra::storage {

class SessionsStorage {
 public:
  virtual ~SessionsStorage() = default;
  // Stores a new, uninitialised session with the engine's state (replacing one of the same id).
  virtual Result<std::shared_ptr<Session>> CreateSession(const std::string& id, boost::json::object state) = 0;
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
};

}  // namespace quivra::storage

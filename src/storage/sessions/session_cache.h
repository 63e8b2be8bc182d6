#pragma once
// Initialised sessions of the Redis store kept at hand in this process, so that the requests of a
// busy session need no round trip. An entry is served for at most `maxAge` after it was read from
// Redis; "del session" published on a session's channel drops it at once. The messages come
// through ONE pattern subscription ("sessions:*") on the client's subscriber connection: while that
// connection is lost (or the command connection is down) nothing is served, and the entries are
// cleared, not added, until the subscription is confirmed again.
//
// It also paces the refreshes of a session's lifetime: at most one per `maxAge` per session, and
// keeps the sessions this process served (at most `maxEntries`), so that their end elsewhere (a
// "del session" message) or their expiry (no use here for a whole lifetime) runs the end hook.
//
// Thread-safe: `mu_` guards every member below it; it is never held while calling out. Made with
// Start; subscription callbacks hold it weakly.
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/redis/client.h"
#include "storage/sessions/sessions_storage.h"

namespace quivra::storage {

class SessionCache : public std::enable_shared_from_this<SessionCache> {
 public:
  using Clock = std::chrono::steady_clock;

  // What a session is made from again on a hit.
  struct Entry {
    int64_t lastSeen = 0;
    boost::json::object state;
  };

  // At most `maxEntries` sessions (and as many refresh marks) are kept.
  static std::shared_ptr<SessionCache> Start(std::shared_ptr<redis::Client> client, size_t maxEntries,
                                             Clock::duration maxAge);
  ~SessionCache();

  // The entry of `id`, when it is fresh and the cache is live.
  std::shared_ptr<const Entry> Find(const std::string& id);
  // Read before fetching a session; Put refuses an entry read before a later drop or loss.
  uint64_t Epoch();
  // Keeps an initialised session read from Redis under `key` (its channel).
  void Put(const std::string& id, const std::string& key, std::shared_ptr<const Entry> entry, uint64_t epoch);
  // Forgets the session (changed or deleted by this process).
  void Drop(const std::string& id);

  // True when the session's lifetime was not refreshed within maxAge; then notes a refresh now.
  bool RefreshDue(const std::string& id);

  // Notes that this process serves the session stored under `key`.
  void Track(const std::string& id, const std::string& key);
  // Forgets a session this process deleted itself.
  void Untrack(const std::string& id, const std::string& key);
  // Runs for a tracked session deleted by another process or unused here for `lifetime` (see
  // SweepTracked); outside the cache's lock, on the caller's or the subscriber's thread.
  void SetEndHook(SessionEndHook hook);
  // Ends the tracked sessions not used here for `lifetime`.
  void SweepTracked(Clock::duration lifetime);
  size_t Tracked();

  // The subscription is confirmed and nothing was lost since (for tests).
  bool Live();
  size_t Size();

 private:
  SessionCache(std::shared_ptr<redis::Client> client, size_t maxEntries, Clock::duration maxAge);
  void onMessage(const std::string& channel, const std::string& message);
  void reset(bool live);
  // Under mu_: removes entries and refresh marks older than maxAge, at most every maxAge / 8.
  void sweep(Clock::time_point now);

  struct Slot {
    std::shared_ptr<const Entry> entry;
    std::string key;
    Clock::time_point fetched;
  };

  const std::shared_ptr<redis::Client> client_;
  const size_t maxEntries_;
  const Clock::duration maxAge_;
  uint64_t subscription_ = 0;

  std::mutex mu_;
  bool live_ = false;
  uint64_t epoch_ = 0;
  std::unordered_map<std::string, Slot> byId_;
  std::unordered_map<std::string, std::string> idByKey_;
  std::unordered_map<std::string, Clock::time_point> refreshed_;  // id -> last refresh sent
  Clock::time_point nextSweep_{};
  struct Known {
    std::string id;
    Clock::time_point used;
  };
  std::unordered_map<std::string, Known> known_;  // by key

  std::mutex hookMu_;  // guards endHook_; taken after mu_ is released
  SessionEndHook endHook_;
  void runEndHook(const std::vector<std::string>& ids, SessionEnd why);
};

}  // namespace quivra::storage

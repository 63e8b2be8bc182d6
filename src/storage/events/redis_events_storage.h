#pragma once
// Stream events in Redis, shared by every server process: one list per stream under
// "streams:" + key hash of the session id + ":" + key hash of the stream id. Its first element is
// an empty placeholder written by Open, so event number k is element k + 1. Every open and append
// gives the key a fresh lifetime of `expiration`; nothing else removes it.
// Thread-safe: no state besides the shared client.
#include <memory>

#include "storage/events/storage.h"
#include "storage/redis/client.h"

namespace quivra::storage {

class RedisEventsStorage final : public Storage {
  class Hold;
  friend class Hold;

 public:
  // `expireSeconds` 0 means 3600. `batch`: list elements read per round trip while replaying.
  RedisEventsStorage(std::shared_ptr<redis::Client> client, uint64_t expireSeconds, size_t batch = 256);

  // Open and Append are queued on the shared connection in order and not waited for (a failure
  // is logged); they fail at once only while Redis is known to be unreachable.
  // Open on an existing stream appends a second placeholder (event numbers then shift by one).
  Status Open(const Context& ctx, const std::string& sessionId, const std::string& streamId) override;
  Status Append(const Context& ctx, const std::string& sessionId, const std::string& streamId,
                std::string_view event) override;
  // A position past the end yields nothing (no error).
  void After(const Context& ctx, const std::string& sessionId, const std::string& streamId, int64_t index,
             const EventConsumer& consume) override;
  // Changes nothing: the keys expire on their own.
  Status SessionClosed(const Context& ctx, const std::string& sessionId) override;

  // While held, a stream's Open and Appends on this thread are stored as one RPUSH of every
  // value and one EXPIRE when the hold is released (as before, not waited for).
  std::unique_ptr<WriteHold> HoldWrites() override;

  static std::string Key(const std::string& sessionId, const std::string& streamId);

 private:
  // The innermost hold of this thread (of any storage).
  static thread_local Hold* held_;
  Hold* heldHere() const;

  std::shared_ptr<redis::Client> client_;
  const std::string expiration_;
  const size_t batch_;
};

}  // namespace quivra::storage

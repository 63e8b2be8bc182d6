#pragma once
// Stream events in Redis, shared by every server process: one list per stream under
// "streams:" + key hash of the session id + ":" + key hash of the stream id. Its first element is
// an empty placeholder written by Open, so event number k is element k + 1. Every open and append
// gives the key a fresh lifetime of `expiration`.
//
// A session's streams are counted under "streams:" + key hash of the session id: a hash of each
// stream's stored bytes (each element costs 64 bytes on top of its own, so empty events count too;
// -1 marks a stream that outgrew the session) and their total under "#". A session keeps at most
// `maxBytesPerSession`: the least recently written other streams go first; a stream that alone
// outgrows the limit stops being kept, and resuming it fails instead of replaying a part. Writes
// go through scripts, so the count and the lists change in one step. SessionClosed deletes every
// stream of the session.
// Thread-safe: no state besides the shared client.
#include <memory>
#include <string>
#include <vector>

#include "storage/events/storage.h"
#include "storage/redis/client.h"

namespace quivra::storage {

class RedisEventsStorage final : public Storage {
  class Hold;
  friend class Hold;

 public:
  // `expireSeconds` 0 means 3600. `batch`: list elements read per round trip while replaying.
  RedisEventsStorage(std::shared_ptr<redis::Client> client, uint64_t expireSeconds, size_t batch = 256,
                     size_t maxBytesPerSession = 16 << 20);

  // Open and Append are queued on the shared connection in order and not waited for (a failure
  // is logged); they fail at once only while Redis is known to be unreachable.
  // Open on an existing stream appends a second placeholder (event numbers then shift by one).
  Status Open(const Context& ctx, const std::string& sessionId, const std::string& streamId) override;
  Status Append(const Context& ctx, const std::string& sessionId, const std::string& streamId,
                std::string_view event) override;
  // A position past the end yields nothing (no error).
  void After(const Context& ctx, const std::string& sessionId, const std::string& streamId, int64_t index,
             const EventConsumer& consume) override;
  // Deletes the session's streams and their count (sent without waiting).
  Status SessionClosed(const Context& ctx, const std::string& sessionId) override;

  // While held, a stream's Open and Appends on this thread are stored as one RPUSH of every
  // value and one EXPIRE when the hold is released (as before, not waited for).
  std::unique_ptr<WriteHold> HoldWrites() override;

  static std::string Key(const std::string& sessionId, const std::string& streamId);
  // The count of the session's streams.
  static std::string IndexKey(const std::string& sessionId);
  static constexpr size_t kElementCost = 64;

 private:
  // The innermost hold of this thread (of any storage).
  static thread_local Hold* held_;
  Hold* heldHere() const;

  // The script command that appends `values` to the stream within the session's limit.
  redis::Command appendCommand(const std::string& sessionId, const std::string& streamId,
                               std::vector<std::string> values) const;
  // Sends an append without waiting; a failure or a stream that outgrew the session is logged.
  Status sendAppend(const std::string& key, redis::Command cmd);

  std::shared_ptr<redis::Client> client_;
  const std::string expiration_;
  const size_t batch_;
  const std::string maxBytes_;
};

}  // namespace quivra::storage

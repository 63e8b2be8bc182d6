#pragma once
// Stream events in process memory, until the session closes.
// Thread-safe: `eventLock_` (reader-writer) guards the table; After holds the read lock while it
// feeds the consumer, so appends wait during a replay.
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/events/storage.h"

namespace quivra::storage {

class InMemoryEventsStorage final : public Storage {
 public:
  Status Open(const Context& ctx, const std::string& sessionId, const std::string& streamId) override;
  Status Append(const Context& ctx, const std::string& sessionId, const std::string& streamId,
                std::string_view event) override;
  void After(const Context& ctx, const std::string& sessionId, const std::string& streamId, int64_t index,
             const EventConsumer& consume) override;
  Status SessionClosed(const Context& ctx, const std::string& sessionId) override;

 private:
  std::shared_mutex eventLock_;
  // Events of each stream, by session id, then stream id.
  using Streams = std::unordered_map<std::string, std::vector<std::string>>;
  std::unordered_map<std::string, Streams> eventsData_;
};

}  // namespace quivra::storage

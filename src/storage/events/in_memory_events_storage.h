#pragma once
// Stream events in process memory, until the session closes. A session keeps the events of its
// latest kMaxStreamsPerSession streams and at most `maxBytesPerSession` bytes of events: a client
// resumes the answer it was reading, and a session that lives long or answers hugely must not grow
// without bound. Older streams go first; a stream that alone outgrows the limit stops being kept,
// and resuming it fails instead of replaying a part.
// Thread-safe: a reader-writer lock guards the table of sessions, and each session's streams have
// a lock of their own; After holds the session's lock while it feeds the consumer, so the session's
// appends wait during a replay.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/events/storage.h"

namespace quivra::storage {

class InMemoryEventsStorage final : public Storage {
 public:
  static constexpr size_t kMaxStreamsPerSession = 100;
  explicit InMemoryEventsStorage(size_t maxBytesPerSession = 16 << 20) : maxBytes_(maxBytesPerSession) {}

  Status Open(const Context& ctx, const std::string& sessionId, const std::string& streamId) override;
  Status Append(const Context& ctx, const std::string& sessionId, const std::string& streamId,
                std::string_view event) override;
  void After(const Context& ctx, const std::string& sessionId, const std::string& streamId, int64_t index,
             const EventConsumer& consume) override;
  Status SessionClosed(const Context& ctx, const std::string& sessionId) override;

  // Sessions with stored events, and the bytes of every stored event.
  size_t SessionCount();
  size_t Bytes();

 private:
  // One session's streams, with a lock of its own so that sessions do not wait for each other.
  struct StreamEvents {
    std::vector<std::string> events;
    size_t bytes = 0;
    bool dropped = false;  // outgrew the session's limit: no longer kept
  };
  struct SessionEvents {
    std::mutex mu;  // guards the members below
    std::unordered_map<std::string, StreamEvents> streams;  // by stream id
    std::deque<std::string> opened;                         // stream ids, oldest first
    size_t bytes = 0;                                       // of all streams' events

    // The stream's events, made (and the oldest stream dropped when there are too many) when new.
    StreamEvents& stream(const std::string& streamId);
    void forget(const std::string& streamId);
  };

  // Runs f with the session's entry locked (null when it has none and `create` is false).
  template <class F>
  auto withSession(const std::string& sessionId, bool create, F&& f);

  const size_t maxBytes_;
  std::shared_mutex tableLock_;  // guards the table itself; entries have their own locks
  std::unordered_map<std::string, std::unique_ptr<SessionEvents>> eventsData_;  // by session id
};

}  // namespace quivra::storage

#pragma once
// The event storage: every SSE event the engine sends on a stream, kept so that a client can
// resume with Last-Event-ID. Events are numbered from 0 per stream. Implementations are thread-safe.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace quivra::storage {

// Held by the caller of Storage::HoldWrites; releasing it stores what was kept back.
class WriteHold {
 public:
  virtual ~WriteHold() = default;
};

class Storage {
 public:
  virtual ~Storage() = default;
  // Until the returned hold is released, Open and Append calls made on the calling thread may be
  // kept back and stored together at release, in their order: one round trip for a whole quick
  // answer. Only for answers whose events are all written on that thread before the hold ends,
  // and released on it. Null (nothing is held) by default.
  virtual std::unique_ptr<WriteHold> HoldWrites() { return nullptr; }
  // A stream begins (an existing one of the same ids is started afresh where the store allows).
  virtual Status Open(const Context& ctx, const std::string& sessionId, const std::string& streamId) = 0;
  // One more event of the stream (may be empty: priming events).
  virtual Status Append(const Context& ctx, const std::string& sessionId, const std::string& streamId,
                        std::string_view event) = 0;
  // Feeds the events after number `index` to `consume` in order; `consume` returns false to stop.
  // A failure is passed once as `err` (with empty data) and ends the sequence.
  using EventConsumer = std::function<bool(std::string_view data, const Error* err)>;
  virtual void After(const Context& ctx, const std::string& sessionId, const std::string& streamId, int64_t index,
                     const EventConsumer& consume) = 0;
  // The engine's connection for the session is closed.
  virtual Status SessionClosed(const Context& ctx, const std::string& sessionId) = 0;
};

}  // namespace quivra::storage

/*
 * Records each session's stream events in memory and replays those after a given index. Open,
 * Append and After reach a session through withSession, which finds or creates it and runs a
 * callback under its lock, while the session's byte total is kept in step with its streams. Append
 * evicts older streams to fit an event or marks the stream dropped, and After reports that mark as
 * an error.
 */
#include "storage/events/in_memory_events_storage.h"

#include <algorithm>
#include <mutex>

#include "util/log.h"

namespace quivra::storage {

// f runs with the table lock still held, so SessionClosed cannot free the entry meanwhile. For the
// same reason f, and the consumer After calls in it, must not call back into this storage: the
// locks are not recursive. The deduced return type requires this definition to stay above its
// callers.
template <class F>
auto InMemoryEventsStorage::withSession(const std::string& sessionId, bool create, F&& f) {
  {
    std::shared_lock table(tableLock_);
    if (auto it = eventsData_.find(sessionId); it != eventsData_.end()) {
      std::lock_guard lk(it->second->mu);
      return f(it->second.get());
    }
    if (!create) return f(static_cast<SessionEvents*>(nullptr));
  }
  std::unique_lock table(tableLock_);
  // Another thread may have added the session between the two locks, so it is looked up again and
  // created only if the slot is still empty.
  auto& entry = eventsData_[sessionId];
  if (!entry) entry = std::make_unique<SessionEvents>();
  std::lock_guard lk(entry->mu);
  return f(entry.get());
}

InMemoryEventsStorage::StreamEvents& InMemoryEventsStorage::SessionEvents::stream(const std::string& streamId) {
  auto [it, added] = streams.try_emplace(streamId);
  if (added) {
    opened.push_back(streamId);
    // The new id is at the back, so opening a 101st stream forgets the first and `it` stays valid.
    if (opened.size() > kMaxStreamsPerSession) forget(opened.front());
  }
  return it->second;
}

void InMemoryEventsStorage::SessionEvents::forget(const std::string& streamId) {
  if (auto it = streams.find(streamId); it != streams.end()) {
    bytes -= it->second.bytes;
    streams.erase(it);
  }
  // streamId may refer to opened.front() itself, so this erase must come last.
  if (auto it = std::find(opened.begin(), opened.end(), streamId); it != opened.end()) opened.erase(it);
}

Status InMemoryEventsStorage::Open(const Context&, const std::string& sessionId, const std::string& streamId) {
  log::Info("In memory events storage: Opening events stream",
            {{"session_id", log::ShortId(sessionId)}, {"stream_id", streamId}});
  withSession(sessionId, true, [&](SessionEvents* s) {
    auto& st = s->stream(streamId);
    // Subtracts the old bytes before the reset loses them. Reopening also clears the dropped mark
    // but keeps the stream's place in the order.
    s->bytes -= st.bytes;
    st = StreamEvents{};
  });
  return Ok();
}

Status InMemoryEventsStorage::Append(const Context&, const std::string& sessionId, const std::string& streamId,
                                     std::string_view event) {
  log::Info("In memory events storage: Appending event to a stream",
            {{"session_id", log::ShortId(sessionId)}, {"stream_id", streamId}});
  bool kept = withSession(sessionId, true, [&](SessionEvents* s) {
    auto& st = s->stream(streamId);
    if (st.dropped) return false;
    // Make room by letting the oldest other streams go.
    while (s->bytes + event.size() > maxBytes_ && !s->opened.empty() && s->opened.front() != streamId)
      s->forget(s->opened.front());
    // With a limit of 100, 60 bytes in an older stream and 30 here, a 50-byte event evicts the
    // older stream and fits at 80. An 80-byte event would still make 110, so this stream is
    // dropped and refuses appends until reopened.
    if (s->bytes + event.size() > maxBytes_) {
      s->bytes -= st.bytes;
      st.events = {};
      st.bytes = 0;
      st.dropped = true;
      return false;
    }
    st.events.emplace_back(event);
    st.bytes += event.size();
    s->bytes += event.size();
    return true;
  });
  if (!kept) return Error(ErrorKind::kUnavailable, "stream events exceed the session's event storage");
  return Ok();
}

void InMemoryEventsStorage::After(const Context&, const std::string& sessionId, const std::string& streamId,
                                  int64_t index, const EventConsumer& consume) {
  log::Info("In memory events storage: Fetching events from a stream",
            {{"session_id", log::ShortId(sessionId)}, {"stream_id", streamId}, {"index", index}});
  withSession(sessionId, false, [&](SessionEvents* s) {
    const std::vector<std::string>* events = nullptr;
    if (s) {
      if (auto it = s->streams.find(streamId); it != s->streams.end()) {
        if (it->second.dropped) {
          Error err(ErrorKind::kUnavailable, "the stream outgrew the session's event storage");
          consume({}, &err);
          return;
        }
        events = &it->second.events;
      }
    }
    size_t count = events ? events->size() : 0;
    // Replay starts after index: with 3 events, 0 replays the last two, 2 replays nothing without
    // error, and -1 or 3 fails. An unknown session or stream counts as empty and fails too.
    if (index < 0 || count < static_cast<size_t>(index) + 1) {
      Error err("index out of range");
      consume({}, &err);
      return;
    }
    for (size_t i = static_cast<size_t>(index) + 1; i < count; ++i)
      if (!consume((*events)[i], nullptr)) return;
  });
}

Status InMemoryEventsStorage::SessionClosed(const Context&, const std::string& sessionId) {
  log::Info("In memory events storage: Closing session event streams", {{"session_id", log::ShortId(sessionId)}});
  std::unique_ptr<SessionEvents> gone;
  {
    std::unique_lock table(tableLock_);
    auto it = eventsData_.find(sessionId);
    if (it == eventsData_.end()) return Ok();
    gone = std::move(it->second);
    eventsData_.erase(it);
  }
  return Ok();  // the session's events are freed outside the table lock
}

size_t InMemoryEventsStorage::SessionCount() {
  std::shared_lock table(tableLock_);
  return eventsData_.size();
}

size_t InMemoryEventsStorage::Bytes() {
  std::shared_lock table(tableLock_);
  size_t n = 0;
  for (const auto& [id, s] : eventsData_) {
    // Sessions are locked one at a time, so the sum may mix slightly different moments.
    std::lock_guard lk(s->mu);
    n += s->bytes;
  }
  return n;
}

}  // namespace quivra::storage

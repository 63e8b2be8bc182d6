#include "storage/events/in_memory_events_storage.h"

#include <mutex>

#include "util/log.h"

namespace quivra::storage {

Status InMemoryEventsStorage::Open(const Context&, const std::string& sessionId, const std::string& streamId) {
  log::Info("In memory events storage: Opening events stream", {{"session_id", sessionId}, {"stream_id", streamId}});
  std::unique_lock lk(eventLock_);
  eventsData_[sessionId][streamId].clear();
  return Ok();
}

Status InMemoryEventsStorage::Append(const Context&, const std::string& sessionId, const std::string& streamId,
                                     std::string_view event) {
  log::Info("In memory events storage: Appending event to a stream",
            {{"session_id", sessionId}, {"stream_id", streamId}});
  std::unique_lock lk(eventLock_);
  eventsData_[sessionId][streamId].emplace_back(event);
  return Ok();
}

void InMemoryEventsStorage::After(const Context&, const std::string& sessionId, const std::string& streamId,
                                  int64_t index, const EventConsumer& consume) {
  std::shared_lock lk(eventLock_);
  log::Info("In memory events storage: Fetching events from a stream",
            {{"session_id", sessionId}, {"stream_id", streamId}, {"index", index}});
  const std::vector<std::string>* events = nullptr;
  if (auto s = eventsData_.find(sessionId); s != eventsData_.end()) {
    if (auto it = s->second.find(streamId); it != s->second.end()) events = &it->second;
  }
  size_t count = events ? events->size() : 0;
  if (index < 0 || count < static_cast<size_t>(index) + 1) {
    Error err("index out of range");
    consume({}, &err);
    return;
  }
  for (size_t i = static_cast<size_t>(index) + 1; i < count; ++i)
    if (!consume((*events)[i], nullptr)) return;
}

Status InMemoryEventsStorage::SessionClosed(const Context&, const std::string& sessionId) {
  log::Info("In memory events storage: Closing session event streams", {{"session_id", sessionId}});
  std::unique_lock lk(eventLock_);
  eventsData_.erase(sessionId);
  return Ok();
}

}  // namespace quivra::storage

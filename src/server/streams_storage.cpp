/*
 * Drives delivery from three events: an enqueue, a writer being attached and a finished write each
 * call pump, which moves messages under the stream's lock and collects completions. The callers
 * run those after unlocking, so a completion may call back into the stream without deadlock.
 * Messages queued before a writer is attached wait for it. Deleting a stream takes it out of the
 * table first, then closes it, which fails the waiting enqueues.
 */
#include "server/streams_storage.h"

#include <future>

#include "observability/metrics.h"
#include "util/ids.h"

namespace quivra::server {

Stream::Stream(std::string id, std::string sessionId, size_t capacity)
    : Id(std::move(id)), SessionId(std::move(sessionId)), capacity_(capacity) {}

void Stream::EnqueueAsync(std::shared_ptr<Message> m, std::function<void(Status)> done) {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      queue_.push_back({std::move(m), std::move(done)});
      pump(calls);
      // A moved-from std::function has an unspecified state; without this reset the check below
      // could report a queued message as refused.
      done = nullptr;
    }
  }
  if (done) done(Error("stream is closed"));
  for (auto& c : calls) c();
}

Status Stream::Enqueue(std::shared_ptr<Message> m) {
  auto result = std::make_shared<std::promise<Status>>();
  auto f = result->get_future();
  // std::function needs a copyable callable and a promise cannot be copied, hence the shared
  // pointer.
  EnqueueAsync(std::move(m), [result](Status st) { result->set_value(std::move(st)); });
  return f.get();
}

void Stream::Attach(Writer writer, std::function<void()> onClose) {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      writer_ = std::move(writer);
      onClose_ = std::move(onClose);
      pump(calls);
      onClose = nullptr;
    }
  }
  for (auto& c : calls) c();
  if (onClose) onClose();
}

void Stream::pump(std::vector<std::function<void()>>& calls) {
  while (writer_ && !queue_.empty() && inFlight_ < room()) {
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    ++inFlight_;
    // With room, an enqueue completed when its message was queued; a rendezvous one completes
    // when it is written.
    std::function<void(Status)> onWritten;
    if (capacity_ == 0) onWritten = std::move(e.done);
    else if (e.done) calls.push_back([d = std::move(e.done)] { d(Ok()); });
    // Keeps the stream alive until the write ends, even if it has left the table; it must be owned
    // by a shared_ptr.
    auto self = shared_from_this();
    auto written = [self, onWritten]() mutable { self->written(std::move(onWritten)); };
    if (!writer_(*e.m, written)) {
      --inFlight_;
      if (onWritten) calls.push_back([d = std::move(onWritten)] { d(Ok()); });
    }
  }
  // Admits enqueues that could not be handed over, as before Attach: with capacity 2 and three
  // messages, the first two complete now and the third keeps its `done` until a write frees room.
  size_t used = inFlight_;
  for (auto& e : queue_) {
    if (used >= room() || capacity_ == 0) break;
    ++used;
    if (e.done) calls.push_back([d = std::move(e.done)] { d(Ok()); });
    e.done = nullptr;
  }
}

void Stream::written(std::function<void(Status)> done) {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lk(mu_);
    if (inFlight_ > 0) --inFlight_;
    pump(calls);
  }
  if (done) done(Ok());
  for (auto& c : calls) c();
}

bool Stream::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void Stream::close() {
  std::vector<std::function<void(Status)>> failed;
  std::function<void()> onClose;
  Writer writer;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& e : queue_)
      if (e.done) failed.push_back(std::move(e.done));
    queue_.clear();
    // Moved to a local so that whatever the writer captured is destroyed after the lock is
    // released.
    writer = std::move(writer_);
    writer_ = nullptr;
    onClose = std::move(onClose_);
    onClose_ = nullptr;
  }
  for (auto& d : failed) d(Error("stream is closed"));
  if (onClose) onClose();
}

const std::string& StreamsStorage::NotFoundError() {
  static const std::string kText = "standalone stream is not found";
  return kText;
}

Result<std::shared_ptr<Stream>> StreamsStorage::CreateStandaloneStream(const std::string& sessionId,
                                                                       size_t capacity) {
  std::unique_lock lk(streamsMutex_);
  if (streams_.count(sessionId)) return Error("standalone stream is already present");
  auto s = std::make_shared<Stream>(NewId(), sessionId, capacity);
  streams_[sessionId] = s;
  metrics::StreamsOpen(+1);
  return s;
}

Result<std::shared_ptr<Stream>> StreamsStorage::GetStandaloneStream(const std::string& sessionId) {
  std::shared_lock lk(streamsMutex_);
  auto it = streams_.find(sessionId);
  if (it == streams_.end()) return Error(NotFoundError());
  return it->second;
}

Status StreamsStorage::DeleteStream(const std::shared_ptr<Stream>& stream) {
  {
    std::unique_lock lk(streamsMutex_);
    auto it = streams_.find(stream->SessionId);
    // The session may have opened a newer stream since; comparing pointers keeps a late or
    // repeated delete from removing that one or lowering the gauge twice.
    if (it != streams_.end() && it->second == stream) {
      streams_.erase(it);
      metrics::StreamsOpen(-1);
    }
  }
  // Closing runs the stream's callbacks: never under the table's lock.
  stream->close();
  return Ok();
}

}  // namespace quivra::server

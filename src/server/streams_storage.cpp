#include "server/streams_storage.h"

#include "util/ids.h"

namespace quivra::server {

Stream::Stream(std::string id, std::string sessionId, size_t capacity)
    : Id(std::move(id)), SessionId(std::move(sessionId)), capacity_(capacity) {}

Status Stream::Enqueue(std::shared_ptr<Message> m) {
  std::unique_lock lk(mu_);
  size_t room = capacity_ == 0 ? 1 : capacity_;
  cv_.wait(lk, [&] { return closed_ || messages_.size() < room; });
  if (closed_) return Error("stream is closed");
  messages_.push_back(std::move(m));
  uint64_t mine = ++pushed_;
  cv_.notify_all();
  if (capacity_ == 0) {
    cv_.wait(lk, [&] { return closed_ || taken_ >= mine; });
    if (taken_ < mine) return Error("stream is closed");
  }
  return Ok();
}

Stream::Wake Stream::Next(const Context& sessionDone, const Context& requestCtx, std::shared_ptr<Message>* out) {
  auto wake = [this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  };
  uint64_t a = sessionDone.OnCancel(wake);
  uint64_t b = requestCtx.OnCancel(wake);
  Wake result;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] {
      return !messages_.empty() || closed_ || sessionDone.Cancelled() || requestCtx.Cancelled();
    });
    if (!messages_.empty() && !sessionDone.Cancelled() && !requestCtx.Cancelled()) {
      *out = std::move(messages_.front());
      messages_.pop_front();
      ++taken_;
      cv_.notify_all();
      result = Wake::kMessage;
    } else if (closed_) {
      result = Wake::kClosed;
    } else {
      result = Wake::kStopped;
    }
  }
  sessionDone.Unregister(a);
  requestCtx.Unregister(b);
  return result;
}

bool Stream::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void Stream::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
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
  return s;
}

Result<std::shared_ptr<Stream>> StreamsStorage::GetStandaloneStream(const std::string& sessionId) {
  std::shared_lock lk(streamsMutex_);
  auto it = streams_.find(sessionId);
  if (it == streams_.end()) return Error(NotFoundError());
  return it->second;
}

Status StreamsStorage::DeleteStream(const std::shared_ptr<Stream>& stream) {
  std::unique_lock lk(streamsMutex_);
  stream->close();
  auto it = streams_.find(stream->SessionId);
  if (it != streams_.end() && it->second == stream) streams_.erase(it);
  return Ok();
}

}  // namespace quivra::server

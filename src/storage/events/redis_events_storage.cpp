#include "storage/events/redis_events_storage.h"

#include "util/ids.h"
#include "util/log.h"

namespace quivra::storage {

RedisEventsStorage::RedisEventsStorage(std::shared_ptr<redis::Client> client, uint64_t expireSeconds, size_t batch)
    : client_(std::move(client)),
      expiration_(std::to_string(expireSeconds == 0 ? 3600 : expireSeconds)),
      batch_(batch == 0 ? 1 : batch) {}

std::string RedisEventsStorage::Key(const std::string& sessionId, const std::string& streamId) {
  return "streams:" + SecureKey(sessionId) + ":" + SecureKey(streamId);
}

namespace {

// Sends the commands without waiting for Redis: the shared connection keeps a stream's order, and
// a resumption that comes before its events are stored follows the stream until they are. Fails
// at once only while Redis is known to be unreachable; later failures are logged.
Status sendInOrder(redis::Client& client, const std::string& key, std::vector<redis::Command> cmds) {
  if (!client.Connected()) return Error(ErrorKind::kUnavailable, "redis: not connected");
  client.Exec(std::move(cmds), [key](Result<redis::Client::Replies> r) {
    Status st = r.ok() ? redis::CheckReplies(*r) : Status(r.error());
    if (!st) log::Err("Redis: storing a stream event failed", {{"key", key}, {"error", st.error()}});
  });
  return Ok();
}

}  // namespace

// What a hold keeps back: per stream, in first-use order, the values of one RPUSH.
class RedisEventsStorage::Hold final : public WriteHold {
 public:
  explicit Hold(RedisEventsStorage& owner) : owner_(owner), outer_(held_) { held_ = this; }
  ~Hold() override {
    held_ = outer_;
    if (streams_.empty()) return;
    std::vector<redis::Command> cmds;
    cmds.reserve(streams_.size() * 2);
    for (auto& s : streams_) {
      std::string key = s.push[1];
      if (s.push.size() > 2) cmds.push_back(std::move(s.push));
      cmds.push_back({"EXPIRE", std::move(key), owner_.expiration_});
    }
    std::string first = cmds.front()[1];
    // Redis went away since the writes were accepted: they are lost, as a failed write would be.
    if (auto st = sendInOrder(*owner_.client_, first, std::move(cmds)); !st)
      log::Err("Redis: storing a stream event failed", {{"key", first}, {"error", st.error()}});
  }

  const RedisEventsStorage& owner() const { return owner_; }

  // The RPUSH of the stream, started with its key.
  redis::Command& push(const std::string& sessionId, const std::string& streamId, const std::string* key = nullptr) {
    for (auto& s : streams_)
      if (s.streamId == streamId && s.sessionId == sessionId) return s.push;
    streams_.push_back({sessionId, streamId, {"RPUSH", key ? *key : Key(sessionId, streamId)}});
    return streams_.back().push;
  }

 private:
  struct Pending {
    std::string sessionId;
    std::string streamId;
    redis::Command push;
  };
  RedisEventsStorage& owner_;
  Hold* const outer_;
  std::vector<Pending> streams_;
};

thread_local RedisEventsStorage::Hold* RedisEventsStorage::held_ = nullptr;

RedisEventsStorage::Hold* RedisEventsStorage::heldHere() const {
  return held_ && &held_->owner() == this ? held_ : nullptr;
}

std::unique_ptr<WriteHold> RedisEventsStorage::HoldWrites() { return std::make_unique<Hold>(*this); }

Status RedisEventsStorage::Open(const Context&, const std::string& sessionId, const std::string& streamId) {
  std::string key = Key(sessionId, streamId);
  log::Info("Redis: Opening stream", {{"key", key}});
  std::vector<redis::Command> cmds;
  if (Hold* h = heldHere()) {
    if (!client_->Connected()) return Error(ErrorKind::kUnavailable, "redis: not connected");
    h->push(sessionId, streamId, &key).push_back("");
    return Ok();
  }
  cmds.push_back({"RPUSH", key, ""});
  cmds.push_back({"EXPIRE", key, expiration_});
  return sendInOrder(*client_, key, std::move(cmds));
}

Status RedisEventsStorage::Append(const Context&, const std::string& sessionId, const std::string& streamId,
                                  std::string_view event) {
  if (Hold* h = heldHere()) {
    if (!client_->Connected()) return Error(ErrorKind::kUnavailable, "redis: not connected");
    auto& push = h->push(sessionId, streamId);
    log::Info("Redis: Appending stream", {{"key", push[1]}});
    push.emplace_back(event);
    return Ok();
  }
  std::string key = Key(sessionId, streamId);
  log::Info("Redis: Appending stream", {{"key", key}});
  std::vector<redis::Command> cmds;
  cmds.push_back({"EXPIRE", key, expiration_});
  cmds.push_back({"RPUSH", key, std::string(event)});
  return sendInOrder(*client_, key, std::move(cmds));
}

void RedisEventsStorage::After(const Context& ctx, const std::string& sessionId, const std::string& streamId,
                               int64_t index, const EventConsumer& consume) {
  std::string key = Key(sessionId, streamId);
  log::Info("Redis: After stream", {{"key", key}, {"index", index}});
  if (index < 0) index = -1;  // from the first event
  // Read in batches so that a long stream is never held whole while the consumer takes its part.
  int64_t start = index + 2;
  const auto n = static_cast<int64_t>(batch_);
  for (;;) {
    if (ctx.Cancelled()) return;
    auto r = client_->Call({"LRANGE", key, std::to_string(start), std::to_string(start + n - 1)});
    if (!r.ok()) {
      consume({}, &r.error());
      return;
    }
    for (const auto& e : r->elements)
      if (!consume(e.str, nullptr)) return;
    if (static_cast<int64_t>(r->elements.size()) < n) return;
    start += n;
  }
}

Status RedisEventsStorage::SessionClosed(const Context&, const std::string& sessionId) {
  log::Info("Redis: session closed", {{"sessionID", log::ShortId(sessionId)}});
  return Ok();
}

}  // namespace quivra::storage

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

Status RedisEventsStorage::Open(const Context&, const std::string& sessionId, const std::string& streamId) {
  std::string key = Key(sessionId, streamId);
  log::Info("Redis: Opening stream", {{"key", key}});
  std::vector<redis::Command> cmds;
  cmds.push_back({"RPUSH", key, ""});
  cmds.push_back({"EXPIRE", key, expiration_});
  return sendInOrder(*client_, key, std::move(cmds));
}

Status RedisEventsStorage::Append(const Context&, const std::string& sessionId, const std::string& streamId,
                                  std::string_view event) {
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

#include "storage/events/redis_events_storage.h"

#include "util/ids.h"
#include "util/log.h"

namespace quivra::storage {

RedisEventsStorage::RedisEventsStorage(std::shared_ptr<redis::Client> client, uint64_t expireSeconds, size_t batch,
                                       size_t maxBytesPerSession)
    : client_(std::move(client)),
      expiration_(std::to_string(expireSeconds == 0 ? 3600 : expireSeconds)),
      batch_(batch == 0 ? 1 : batch),
      maxBytes_(std::to_string(maxBytesPerSession == 0 ? size_t(16) << 20 : maxBytesPerSession)) {}

std::string RedisEventsStorage::Key(const std::string& sessionId, const std::string& streamId) {
  return "streams:" + SecureKey(sessionId) + ":" + SecureKey(streamId);
}

std::string RedisEventsStorage::IndexKey(const std::string& sessionId) { return "streams:" + SecureKey(sessionId); }

namespace {

// Appends ARGV[5..] to the stream within the session's limit: 1 stored, 0 not (the stream
// outgrew the session, now or before). KEYS: the stream, the session's count. ARGV: lifetime,
// limit, the stream's field, the session's stream key prefix, values.
constexpr const char* kAppendScript = R"lua(
local cost = 0
for i = 5, #ARGV do cost = cost + #ARGV[i] + 64 end
local cap = tonumber(ARGV[2])
local cur = tonumber(redis.call('HGET', KEYS[2], ARGV[3]) or '0')
if cur < 0 then return 0 end
local total = tonumber(redis.call('HGET', KEYS[2], '#') or '0')
if total + cost > cap then
  local live = {}
  for _, f in ipairs(redis.call('HKEYS', KEYS[2])) do
    if f ~= '#' and f ~= ARGV[3] then
      local b = tonumber(redis.call('HGET', KEYS[2], f))
      if b >= 0 then
        local ttl = redis.call('PTTL', ARGV[4] .. f)
        if ttl == -2 then
          total = total - b
          redis.call('HDEL', KEYS[2], f)
        else
          live[#live + 1] = {ttl, f, b}
        end
      end
    end
  end
  table.sort(live, function(a, b) return a[1] < b[1] end)
  local i = 1
  while total + cost > cap and i <= #live do
    total = total - live[i][3]
    redis.call('DEL', ARGV[4] .. live[i][2])
    redis.call('HDEL', KEYS[2], live[i][2])
    i = i + 1
  end
  if total + cost > cap then
    redis.call('DEL', KEYS[1])
    redis.call('HSET', KEYS[2], ARGV[3], -1, '#', total - cur)
    redis.call('EXPIRE', KEYS[2], ARGV[1])
    return 0
  end
end
for i = 5, #ARGV, 128 do
  redis.call('RPUSH', KEYS[1], unpack(ARGV, i, math.min(i + 127, #ARGV)))
end
redis.call('EXPIRE', KEYS[1], ARGV[1])
redis.call('HSET', KEYS[2], ARGV[3], cur + cost, '#', total + cost)
redis.call('EXPIRE', KEYS[2], ARGV[1])
return 1
)lua";

// Deletes every stream of a session and its count. KEYS: the count. ARGV: the stream key prefix.
constexpr const char* kCloseScript = R"lua(
for _, f in ipairs(redis.call('HKEYS', KEYS[1])) do
  if f ~= '#' then redis.call('DEL', ARGV[1] .. f) end
end
return redis.call('DEL', KEYS[1])
)lua";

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
    for (auto& s : streams_) {
      std::string key = s.push[1];
      std::vector<std::string> values(std::make_move_iterator(s.push.begin() + 2), std::make_move_iterator(s.push.end()));
      // Redis went away since the writes were accepted: they are lost, as a failed write would be.
      if (auto st = owner_.sendAppend(key, owner_.appendCommand(s.sessionId, s.streamId, std::move(values))); !st)
        log::Err("Redis: storing a stream event failed", {{"key", key}, {"error", st.error()}});
    }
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
  if (Hold* h = heldHere()) {
    if (!client_->Connected()) return Error(ErrorKind::kUnavailable, "redis: not connected");
    h->push(sessionId, streamId, &key).push_back("");
    return Ok();
  }
  return sendAppend(key, appendCommand(sessionId, streamId, {std::string()}));
}

redis::Command RedisEventsStorage::appendCommand(const std::string& sessionId, const std::string& streamId,
                                                 std::vector<std::string> values) const {
  std::string field = SecureKey(streamId);
  std::string prefix = IndexKey(sessionId) + ":";
  redis::Command cmd{"EVAL", kAppendScript, "2", prefix + field, IndexKey(sessionId), expiration_, maxBytes_,
                     field, prefix};
  for (auto& v : values) cmd.push_back(std::move(v));
  return cmd;
}

Status RedisEventsStorage::sendAppend(const std::string& key, redis::Command cmd) {
  if (!client_->Connected()) return Error(ErrorKind::kUnavailable, "redis: not connected");
  std::vector<redis::Command> cmds;
  cmds.push_back(std::move(cmd));
  client_->Exec(std::move(cmds), [key](Result<redis::Client::Replies> r) {
    Status st = r.ok() ? redis::CheckReplies(*r) : Status(r.error());
    if (!st) {
      log::Err("Redis: storing a stream event failed", {{"key", key}, {"error", st.error()}});
      return;
    }
    const auto& reply = r->front();
    if (reply.type == redis::Reply::Type::kInteger && reply.integer == 0)
      log::Warn("Redis: a stream outgrew the session's event storage; it is no longer kept", {{"key", key}});
  });
  return Ok();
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
  return sendAppend(key, appendCommand(sessionId, streamId, {std::string(event)}));
}

void RedisEventsStorage::After(const Context& ctx, const std::string& sessionId, const std::string& streamId,
                               int64_t index, const EventConsumer& consume) {
  std::string key = Key(sessionId, streamId);
  log::Info("Redis: After stream", {{"key", key}, {"index", index}});
  if (index < 0) index = -1;  // from the first event
  // Read in batches so that a long stream is never held whole while the consumer takes its part.
  int64_t start = index + 2;
  const auto n = static_cast<int64_t>(batch_);
  for (bool first = true;; first = false) {
    if (ctx.Cancelled()) return;
    redis::Command range{"LRANGE", key, std::to_string(start), std::to_string(start + n - 1)};
    Result<redis::Reply> r = Error("unreachable");
    if (first) {
      // With the first batch: whether the stream outgrew the session (then it has no events).
      auto both = client_->Pipeline({{"HGET", IndexKey(sessionId), SecureKey(streamId)}, std::move(range)});
      if (!both.ok()) {
        consume({}, &both.error());
        return;
      }
      if ((*both)[0].type == redis::Reply::Type::kString && (*both)[0].str == "-1") {
        Error err(ErrorKind::kUnavailable, "the stream outgrew the session's event storage");
        consume({}, &err);
        return;
      }
      r = std::move((*both)[1]);
    } else {
      r = client_->Call(std::move(range));
    }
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
  std::string index = IndexKey(sessionId);
  return sendInOrder(*client_, index, {{"EVAL", kCloseScript, "1", index, index + ":"}});
}

}  // namespace quivra::storage

#include "storage/sessions/redis_sessions_storage.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <algorithm>
#include <mutex>
#include <optional>

#include "util/ids.h"

namespace quivra::storage {

namespace json = boost::json;

namespace {
constexpr const char* kDelMessage = "del session";
}

namespace {
// How long a kept session is served: a second, or half the lifetime when that is shorter.
std::chrono::milliseconds cacheAge(uint64_t expireSeconds) {
  const uint64_t seconds = expireSeconds == 0 ? 3600 : expireSeconds;
  return std::chrono::milliseconds(std::min<uint64_t>(1000, seconds * 500));
}
}  // namespace

// Creates a session unless a cap is reached: 0 stored, 1 every session counted, 2 the owner's.
// KEYS: the session, all sessions[, the owner's sessions]. ARGV: JSON, lifetime, cap, owner's
// cap, member. Counted entries whose lifetime has ended are dropped first.
constexpr const char* kCreateScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
if not redis.call('ZSCORE', KEYS[2], ARGV[5]) and redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[3]) then return 1 end
if #KEYS == 3 then
  redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', now)
  if not redis.call('ZSCORE', KEYS[3], ARGV[5]) and redis.call('ZCARD', KEYS[3]) >= tonumber(ARGV[4]) then return 2 end
end
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
local deadline = now + tonumber(ARGV[2]) * 1000
redis.call('ZADD', KEYS[2], deadline, ARGV[5])
if #KEYS == 3 then
  redis.call('ZADD', KEYS[3], deadline, ARGV[5])
  redis.call('EXPIRE', KEYS[3], ARGV[2])
end
return 0
)lua";

// Gives a stored session a fresh lifetime, in the counts too: 1, or 0 when it is gone.
// KEYS: the session, all sessions. ARGV: lifetime, member, owner key prefix.
constexpr const char* kRefreshScript = R"lua(
if redis.call('EXPIRE', KEYS[1], ARGV[1]) == 0 then return 0 end
local t = redis.call('TIME')
local deadline = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) + tonumber(ARGV[1]) * 1000
redis.call('ZADD', KEYS[2], deadline, ARGV[2])
local ok, s = pcall(cjson.decode, redis.call('GET', KEYS[1]))
if ok and type(s) == 'table' and type(s.owner) == 'string' and s.owner ~= '' then
  local k = ARGV[3] .. s.owner
  redis.call('ZADD', k, deadline, ARGV[2])
  redis.call('EXPIRE', k, ARGV[1])
end
return 1
)lua";

// Deletes a session and its place in the counts. KEYS: the session, all sessions. ARGV: member,
// owner key prefix.
constexpr const char* kDeleteScript = R"lua(
local v = redis.call('GET', KEYS[1])
if v then
  local ok, s = pcall(cjson.decode, v)
  if ok and type(s) == 'table' and type(s.owner) == 'string' and s.owner ~= '' then
    redis.call('ZREM', ARGV[2] .. s.owner, ARGV[1])
  end
end
redis.call('ZREM', KEYS[2], ARGV[1])
return redis.call('DEL', KEYS[1])
)lua";

constexpr const char* kOwnerPrefix = "sessions:owner:";

RedisSessionsStorage::RedisSessionsStorage(std::shared_ptr<redis::Client> client, uint64_t expireSeconds,
                                           size_t maxSessions, size_t maxPerOwner)
    : client_(std::move(client)),
      expiration_(std::to_string(expireSeconds == 0 ? 3600 : expireSeconds)),
      lifetime_(expireSeconds == 0 ? 3600 : expireSeconds),
      maxSessions_(maxSessions == 0 ? 10000 : maxSessions),
      maxPerOwner_(maxPerOwner != 0 ? std::min(maxPerOwner, maxSessions_) : std::max<size_t>(1, maxSessions_ / 4)),
      cache_(SessionCache::Start(client_, maxSessions_, cacheAge(expireSeconds))) {}

RedisSessionsStorage::~RedisSessionsStorage() { cache_->SetEndHook(nullptr); }

std::string RedisSessionsStorage::Key(const std::string& id) { return "sessions:" + SecureKey(id); }

std::string RedisSessionsStorage::OwnerKey(const std::string& owner) { return kOwnerPrefix + owner; }

redis::Command RedisSessionsStorage::refresh(const std::string& id) const {
  return {"EVAL", kRefreshScript, "2", Key(id), kAllSessionsKey, expiration_, SecureKey(id), kOwnerPrefix};
}

void RedisSessionsStorage::SetEndHook(SessionEndHook hook) {
  cache_->SetEndHook(std::move(hook));
}

void RedisSessionsStorage::Sweep() { cache_->SweepTracked(lifetime_); }

Status RedisSessionsStorage::write(const Session& s) {
  auto r = client_->Pipeline({{"SET", Key(s.Id()), json::serialize(s.ToJson()), "EX", expiration_}, refresh(s.Id())});
  if (!r.ok()) return r.error();
  if (r->front().type == redis::Reply::Type::kError) return Error(ErrorKind::kUnavailable, "redis: " + r->front().str);
  return Ok();
}

Result<std::shared_ptr<Session>> RedisSessionsStorage::read(const std::string& id, std::vector<redis::Command> cmds) {
  if (cmds.empty()) cmds.push_back({"GET", Key(id)});
  auto replies = client_->Pipeline(std::move(cmds));
  if (!replies.ok()) return replies.error();
  const redis::Reply* r = &replies->front();
  if (r->isNil()) return Error(ErrorKind::kNotFound, "session not found");
  json::error_code ec;
  json::value v = json::parse(r->str, ec);
  if (ec) return Error(ErrorKind::kInternal, "stored session is not JSON: " + ec.message());
  auto s = Session::FromJson(v);
  // A key that names another session (or was written by something else) is not this one.
  if (s.ok() && (*s)->Id() != id) return Error(ErrorKind::kNotFound, "session not found");
  return s;
}

Result<std::shared_ptr<Session>> RedisSessionsStorage::CreateSession(const std::string& id, json::object state,
                                                                     const std::string& owner) {
  auto s = std::make_shared<Session>(id, 0, std::move(state), false);
  s->setOwner(owner);
  redis::Command cmd{"EVAL", kCreateScript, owner.empty() ? "2" : "3", Key(id), kAllSessionsKey};
  if (!owner.empty()) cmd.push_back(OwnerKey(owner));
  for (std::string a : {json::serialize(s->ToJson()), expiration_, std::to_string(maxSessions_),
                        std::to_string(maxPerOwner_), SecureKey(id)})
    cmd.push_back(std::move(a));
  auto r = client_->Call(std::move(cmd));
  if (!r.ok()) return r.error();
  if (r->type != redis::Reply::Type::kInteger) return Error(ErrorKind::kUnavailable, "redis: " + r->str);
  if (r->integer == 1) return Error(ErrorKind::kUnavailable, "too many sessions");
  if (r->integer == 2)
    return Error(ErrorKind::kResourceExhausted,
                 "too many sessions for this client: at most " + std::to_string(maxPerOwner_) + " at once");
  cache_->Track(id, Key(id));
  return s;
}

Result<std::shared_ptr<Session>> RedisSessionsStorage::GetSession(const std::string& id) {
  if (auto kept = cache_->Find(id)) {
    cache_->Track(id, Key(id));
    return fromEntry(id, *kept);
  }
  const uint64_t epoch = cache_->Epoch();
  // The read and the refresh of the lifetime leave together; the refresh answer is not needed.
  std::string key = Key(id);
  std::vector<redis::Command> cmds;
  cmds.push_back({"GET", key});
  cmds.push_back(refresh(id));
  auto got = read(id, std::move(cmds));
  if (!got.ok()) return got;
  cache_->Track(id, key);
  auto session = std::move(got).value();
  (void)cache_->RefreshDue(id);  // just refreshed
  if (session->Initialized()) {
    auto entry = std::make_shared<SessionCache::Entry>();
    entry->lastSeen = session->LastSeen();
    entry->state = session->ServerSessionState();
    cache_->Put(id, key, std::move(entry), epoch);
  }
  attachWatch(session);
  return session;
}

std::shared_ptr<Session> RedisSessionsStorage::SessionAtHand(const std::string& id) {
  auto kept = cache_->Find(id);
  if (!kept) return nullptr;
  cache_->Track(id, Key(id));
  return fromEntry(id, *kept);
}

std::shared_ptr<Session> RedisSessionsStorage::fromEntry(const std::string& id, const SessionCache::Entry& e) {
  auto session = std::make_shared<Session>(id, e.lastSeen, e.state, true);
  attachWatch(session);
  return session;
}

void RedisSessionsStorage::attachWatch(const std::shared_ptr<Session>& session) {
  // The end of the session is followed only for holders that wait for it (standalone streams),
  // through the client's one subscriber connection, until CleanUp.
  struct Watch {
    std::mutex mu;  // guards the members below
    bool cleaned = false;
    std::optional<uint64_t> subscription;
  };
  auto watch = std::make_shared<Watch>();
  std::weak_ptr<Session> weak = session;
  std::weak_ptr<redis::Client> weakClient = client_;
  session->SetWatch([watch, weak, weakClient] {
    auto client = weakClient.lock();
    auto s = weak.lock();
    if (!client || !s) return;
    std::string key = Key(s->Id());
    // A session whose key is gone has ended: checked each time the subscription is confirmed (a
    // deletion may have been announced before it, or while the subscriber was reconnecting).
    auto recheck = [weak, weakClient, key] {
      auto client = weakClient.lock();
      if (!client) return;
      client->Exec({{"EXISTS", key}}, [weak](Result<redis::Client::Replies> r) {
        if (!r.ok() || r->empty() || (*r)[0].type != redis::Reply::Type::kInteger || (*r)[0].integer != 0) return;
        if (auto s = weak.lock()) s->signalDone();
      });
    };
    std::lock_guard lk(watch->mu);
    if (watch->cleaned) return;
    watch->subscription = client->Subscribe(
        key,
        [weak](const std::string&) {
          if (auto s = weak.lock()) s->signalDone();
        },
        recheck);
  });
  session->SetCleanUp([watch, weakClient] {
    std::optional<uint64_t> sub;
    {
      std::lock_guard lk(watch->mu);
      watch->cleaned = true;
      sub = std::exchange(watch->subscription, std::nullopt);
    }
    if (auto client = weakClient.lock(); client && sub) client->Unsubscribe(*sub);
    return Ok();
  });
}

Status RedisSessionsStorage::Initialize(const std::string& id) {
  auto got = read(id);
  if (!got.ok()) return got.error();
  auto& s = **got;
  if (s.Initialized()) return Error(ErrorKind::kInvalidInput, "session already initialized");
  s.markInitialized();
  cache_->Drop(id);
  return write(s);
}

Status RedisSessionsStorage::UpdateLastSeen(const std::string& id) {
  if (!client_->Connected()) return Error(ErrorKind::kUnavailable, "redis: not connected");
  if (!cache_->RefreshDue(id)) return Ok();
  client_->Send({refresh(id)});
  return Ok();
}

Status RedisSessionsStorage::SetLogLevel(const std::string& id, const std::string& level) {
  auto got = read(id);
  if (!got.ok()) return got.error();
  (*got)->setLogLevel(level);
  cache_->Drop(id);  // also refuses a kept copy read before this write
  auto st = write(**got);
  cache_->Drop(id);
  return st;
}

Status RedisSessionsStorage::DeleteSession(const std::string& id) {
  cache_->Drop(id);
  cache_->Untrack(id, Key(id));
  auto r = client_->Pipeline({{"EVAL", kDeleteScript, "2", Key(id), kAllSessionsKey, SecureKey(id), kOwnerPrefix},
                              {"PUBLISH", Key(id), kDelMessage}});
  if (!r.ok()) return r.error();
  return Ok();
}

}  // namespace quivra::storage

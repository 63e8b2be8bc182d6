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

RedisSessionsStorage::RedisSessionsStorage(std::shared_ptr<redis::Client> client, uint64_t expireSeconds,
                                           size_t maxSessions)
    : client_(std::move(client)),
      expiration_(std::to_string(expireSeconds == 0 ? 3600 : expireSeconds)),
      cache_(SessionCache::Start(client_, maxSessions, cacheAge(expireSeconds))) {}

std::string RedisSessionsStorage::Key(const std::string& id) { return "sessions:" + SecureKey(id); }

Status RedisSessionsStorage::write(const Session& s) {
  auto r = client_->Call({"SET", Key(s.Id()), json::serialize(s.ToJson()), "EX", expiration_});
  if (!r.ok()) return r.error();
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

Result<std::shared_ptr<Session>> RedisSessionsStorage::CreateSession(const std::string& id, json::object state) {
  auto s = std::make_shared<Session>(id, 0, std::move(state), false);
  if (auto st = write(*s); !st) return st.error();
  return s;
}

Result<std::shared_ptr<Session>> RedisSessionsStorage::GetSession(const std::string& id) {
  if (auto kept = cache_->Find(id)) return fromEntry(id, *kept);
  const uint64_t epoch = cache_->Epoch();
  // The read and the refresh of the lifetime leave together; the refresh answer is not needed.
  std::string key = Key(id);
  std::vector<redis::Command> cmds;
  cmds.push_back({"GET", key});
  cmds.push_back({"EXPIRE", key, expiration_});
  auto got = read(id, std::move(cmds));
  if (!got.ok()) return got;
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
  return kept ? fromEntry(id, *kept) : nullptr;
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
  client_->Send({{"EXPIRE", Key(id), expiration_}});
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
  auto r = client_->Pipeline({{"DEL", Key(id)}, {"PUBLISH", Key(id), kDelMessage}});
  if (!r.ok()) return r.error();
  return Ok();
}

}  // namespace quivra::storage

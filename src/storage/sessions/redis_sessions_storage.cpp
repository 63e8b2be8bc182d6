#include "storage/sessions/redis_sessions_storage.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>
#include <optional>

#include "util/ids.h"

namespace quivra::storage {

namespace json = boost::json;

namespace {
constexpr const char* kDelMessage = "del session";
}

RedisSessionsStorage::RedisSessionsStorage(std::shared_ptr<redis::Client> client, uint64_t expireSeconds)
    : client_(std::move(client)), expiration_(std::to_string(expireSeconds == 0 ? 3600 : expireSeconds)) {}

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
  // The read and the refresh of the lifetime leave together; the refresh answer is not needed.
  std::vector<redis::Command> cmds;
  cmds.push_back({"GET", Key(id)});
  cmds.push_back({"EXPIRE", Key(id), expiration_});
  auto got = read(id, std::move(cmds));
  if (!got.ok()) return got;
  auto session = std::move(got).value();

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
  std::string key = Key(id);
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
  session->SetWatch([watch, weak, weakClient, key, recheck] {
    auto client = weakClient.lock();
    if (!client) return;
    {
      std::lock_guard lk(watch->mu);
      if (watch->cleaned) return;
      watch->subscription = client->Subscribe(
          key,
          [weak](const std::string&) {
            if (auto s = weak.lock()) s->signalDone();
          },
          recheck);
    }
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
  return session;
}

Status RedisSessionsStorage::Initialize(const std::string& id) {
  auto got = read(id);
  if (!got.ok()) return got.error();
  auto& s = **got;
  if (s.Initialized()) return Error(ErrorKind::kInvalidInput, "session already initialized");
  s.markInitialized();
  return write(s);
}

Status RedisSessionsStorage::UpdateLastSeen(const std::string& id) {
  auto r = client_->Call({"EXPIRE", Key(id), expiration_});
  if (!r.ok()) return r.error();
  return Ok();
}

Status RedisSessionsStorage::SetLogLevel(const std::string& id, const std::string& level) {
  auto got = read(id);
  if (!got.ok()) return got.error();
  (*got)->setLogLevel(level);
  return write(**got);
}

Status RedisSessionsStorage::DeleteSession(const std::string& id) {
  auto r = client_->Pipeline({{"DEL", Key(id)}, {"PUBLISH", Key(id), kDelMessage}});
  if (!r.ok()) return r.error();
  return Ok();
}

}  // namespace quivra::storage

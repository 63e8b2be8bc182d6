#include "storage/sessions/redis_sessions_storage.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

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

Result<std::shared_ptr<Session>> RedisSessionsStorage::read(const std::string& id) {
  auto r = client_->Call({"GET", Key(id)});
  if (!r.ok()) return r.error();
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
  auto got = read(id);
  if (!got.ok()) return got;
  auto session = std::move(got).value();
  // Use keeps the session alive; nobody waits for the refresh.
  client_->Send({{"EXPIRE", Key(id), expiration_}});
  std::weak_ptr<Session> weak = session;
  auto client = client_;
  std::string key = Key(id);
  // A deletion announced while the subscriber was reconnecting was missed: a session whose key is
  // gone has ended.
  auto recheck = [weak, weakClient = std::weak_ptr<redis::Client>(client_), key] {
    auto client = weakClient.lock();
    if (!client) return;
    client->Exec({{"EXISTS", key}}, [weak](Result<redis::Client::Replies> r) {
      if (!r.ok() || r->empty() || (*r)[0].type != redis::Reply::Type::kInteger || (*r)[0].integer != 0) return;
      if (auto s = weak.lock()) s->signalDone();
    });
  };
  uint64_t sub = client_->Subscribe(
      key,
      [weak](const std::string&) {
        if (auto s = weak.lock()) s->signalDone();
      },
      recheck);
  session->SetCleanUp([client, sub] {
    client->Unsubscribe(sub);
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

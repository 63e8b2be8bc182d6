#include "storage/auth/redis_auth_storage.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>

#include "storage/redis/client.h"
#include "util/ids.h"
#include "util/log.h"

namespace quivra::storage {

namespace json = boost::json;

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The client's remaining secret lifetime in seconds; 0 when it has none (or it has passed).
int64_t ExpirationForClient(const RegisterResponse& c) {
  if (c.ClientSecretExpiresAt == 0) return 0;
  int64_t left = c.ClientSecretExpiresAt - NowSeconds();
  return left > 0 ? left : 0;
}

// Takes the flow under KEYS[1] when its code is ARGV[1], and its copy under the code (KEYS[2]).
// One script, so two exchanges of one code cannot both succeed.
constexpr const char* kConsumeFlow = R"lua(
local v = redis.call('GET', KEYS[1])
if not v then return 0 end
local ok, f = pcall(cjson.decode, v)
if not ok or type(f) ~= 'table' or f['auth_code'] ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
local c = redis.call('GET', KEYS[2])
if c then
  local ok2, g = pcall(cjson.decode, c)
  if ok2 and type(g) == 'table' and g['auth_code'] == ARGV[1] then redis.call('DEL', KEYS[2]) end
end
return 1
)lua";

template <class T, class Decode>
Result<T> DecodeStored(const std::string& text, Decode decode) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Error(ErrorKind::kInternal, "stored record is not JSON: " + ec.message());
  return decode(v);
}

}  // namespace

RedisAuthStorage::RedisAuthStorage(std::shared_ptr<redis::Client> client) : client_(std::move(client)) {}

std::string RedisAuthStorage::ClientKey(const std::string& id) { return "auth:oauth-client:" + SecureKey(id); }
std::string RedisAuthStorage::FlowKey(const std::string& key) { return "auth:oauth-flow:" + SecureKey(key); }
std::string RedisAuthStorage::TokenKey(const std::string& t) { return "auth:oauth-token:" + SecureKey(t); }
std::string RedisAuthStorage::RefreshKey(const std::string& t) { return "auth:oauth-refresh-token:" + SecureKey(t); }

Status RedisAuthStorage::set(const std::string& key, const std::string& value, int64_t ttlSeconds) {
  redis::Command cmd{"SET", key, value};
  if (ttlSeconds > 0) {
    cmd.push_back("EX");
    cmd.push_back(std::to_string(ttlSeconds));
  }
  auto r = client_->Call(std::move(cmd));
  if (!r.ok()) return r.error();
  return Ok();
}

Result<std::string> RedisAuthStorage::get(const std::string& key, const char* notFound) {
  auto r = client_->Call({"GET", key});
  if (!r.ok()) return r.error();
  if (r->isNil()) return Error(ErrorKind::kNotFound, notFound);
  return std::move(r->str);
}

void RedisAuthStorage::del(const std::string& key, const char* failureMessage, bool asError) {
  auto r = client_->Call({"DEL", key});
  if (r.ok()) return;
  if (asError) log::Err(failureMessage, {{"error", r.error().message()}});
  else log::Warn(failureMessage, {{"error", r.error().message()}});
}

// ---- clients

Status RedisAuthStorage::AddClient(const RegisterResponse& c) {
  return set(ClientKey(c.ClientID), json::serialize(ToJson(c)), ExpirationForClient(c));
}

Result<RegisterResponse> RedisAuthStorage::GetClient(const std::string& clientId) {
  auto text = get(ClientKey(clientId), "client not found");
  if (!text.ok()) return text.error();
  return DecodeStored<RegisterResponse>(*text, [](const json::value& v) { return RegisterResponseFromJson(v); });
}

void RedisAuthStorage::DeleteClient(const std::string& clientId) {
  del(ClientKey(clientId), "failed to delete oauth client", false);
}

// ---- flows

Status RedisAuthStorage::AddOAuthFlow(const OauthFlow& flow) {
  return AddOAuthFlowByCode(flow.RegisteredClient.ClientID, flow);
}

Status RedisAuthStorage::AddOAuthFlowByCode(const std::string& key, const OauthFlow& flow) {
  return set(FlowKey(key), json::serialize(ToJson(flow)), ExpirationForClient(flow.RegisteredClient));
}

Result<OauthFlow> RedisAuthStorage::GetOAuthFlow(const std::string& key) {
  auto text = get(FlowKey(key), "client flow not found");
  if (!text.ok()) return text.error();
  return DecodeStored<OauthFlow>(*text, [](const json::value& v) { return OauthFlowFromJson(v); });
}

Status RedisAuthStorage::UpdateOAuthFlow(const OauthFlow& flow) {
  if (auto st = AddOAuthFlowByCode(flow.AuthCode, flow); !st) return st;
  return AddOAuthFlow(flow);
}

void RedisAuthStorage::DeleteOAuthFlow(const std::string& key) {
  del(FlowKey(key), "failed to delete oauth flow", false);
}

Status RedisAuthStorage::ConsumeOAuthFlow(const std::string& key, const std::string& code) {
  if (code.empty()) return Error(ErrorKind::kNotFound, "client flow not found");
  auto r = client_->Call({"EVAL", kConsumeFlow, "2", FlowKey(key), FlowKey(code), code});
  if (!r.ok()) return r.error();
  if (r->type != redis::Reply::Type::kInteger || r->integer != 1) return Error(ErrorKind::kNotFound, "client flow not found");
  return Ok();
}

// ---- tokens

Status RedisAuthStorage::AddAuthToken(const AuthToken& token) {
  std::string text = json::serialize(ToJson(token));
  if (auto st = set(TokenKey(token.AccessToken), text, static_cast<int64_t>(token.ExpiresIn)); !st) return st;
  return set(RefreshKey(token.RefreshToken), text, token.Client ? ExpirationForClient(*token.Client) : 0);
}

Result<std::shared_ptr<const AuthToken>> RedisAuthStorage::GetAuthToken(const std::string& accessToken) {
  auto text = get(TokenKey(accessToken), "access token not found");
  if (!text.ok()) return text.error();
  auto t = DecodeStored<AuthToken>(*text, [](const json::value& v) { return AuthTokenFromJson(v); });
  if (!t.ok()) return t.error();
  // Redis counts whole seconds; the lifetime itself is the last word.
  if (t->ExpiresAt() < std::chrono::system_clock::now()) return Error(ErrorKind::kNotFound, "access token is expired");
  return std::shared_ptr<const AuthToken>(std::make_shared<AuthToken>(std::move(*t)));
}

Result<std::shared_ptr<const AuthToken>> RedisAuthStorage::GetRefreshToken(const std::string& refreshToken) {
  auto text = get(RefreshKey(refreshToken), "refresh token not found");
  if (!text.ok()) return text.error();
  auto t = DecodeStored<AuthToken>(*text, [](const json::value& v) { return AuthTokenFromJson(v); });
  if (!t.ok()) return t.error();
  return std::shared_ptr<const AuthToken>(std::make_shared<AuthToken>(std::move(*t)));
}

Status RedisAuthStorage::RefreshToken(const std::string& oldRefreshToken, const AuthToken& next) {
  // GETDEL takes the old refresh token in one step: a second refresh with it finds nothing.
  auto r = client_->Call({"GETDEL", RefreshKey(oldRefreshToken)});
  if (!r.ok()) return r.error();
  if (r->isNil()) return Error(ErrorKind::kNotFound, "refresh token not found");
  auto old = DecodeStored<AuthToken>(r->str, [](const json::value& v) { return AuthTokenFromJson(v); });
  if (old.ok()) del(TokenKey(old->AccessToken), "failed to delete old auth token", true);
  return AddAuthToken(next);
}

void RedisAuthStorage::DeleteAuthToken(const std::string& accessToken) {
  // An access token past its lifetime still takes its refresh token with it.
  auto text = get(TokenKey(accessToken), "access token not found");
  auto t = text.ok() ? DecodeStored<AuthToken>(*text, [](const json::value& v) { return AuthTokenFromJson(v); })
                     : Result<AuthToken>(text.error());
  if (!t.ok()) {
    log::Err("failed to delete oauth token - not found");
    return;
  }
  del(RefreshKey(t->RefreshToken), "failed to delete refresh token", true);
  del(TokenKey(accessToken), "failed to delete oauth token", true);
}

}  // namespace quivra::storage

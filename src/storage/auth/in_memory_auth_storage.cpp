#include "storage/auth/in_memory_auth_storage.h"

#include <chrono>
#include <mutex>

#include "util/log.h"

namespace quivra::storage {

namespace {

constexpr int64_t kSweepEverySeconds = 60;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool expired(int64_t expiresAt, int64_t now) { return expiresAt != 0 && expiresAt <= now; }

// A flow lives as long as its client and no longer than its code.
int64_t flowExpiry(const OauthFlow& f) {
  int64_t client = f.RegisteredClient.ClientSecretExpiresAt;
  int64_t code = f.CodeIssuedAt ? f.CodeIssuedAt + kAuthCodeLifetimeSeconds : 0;
  if (client == 0) return code;
  if (code == 0) return client;
  return std::min(client, code);
}

// A refresh token lives as long as its client's secret when that is still valid, as in a shared
// store; otherwise without limit.
int64_t refreshExpiry(const AuthToken& t, int64_t now) {
  if (!t.Client || t.Client->ClientSecretExpiresAt == 0 || t.Client->ClientSecretExpiresAt <= now) return 0;
  return t.Client->ClientSecretExpiresAt;
}

Error full(const char* what) { return Error(ErrorKind::kUnavailable, std::string(what) + " table is full"); }

}  // namespace

InMemoryAuthStorage::InMemoryAuthStorage(InMemoryAuthLimits limits) : limits_(limits) {}

// ---- clients

Status InMemoryAuthStorage::AddClient(const RegisterResponse& client) {
  int64_t now = nowSeconds();
  std::unique_lock lk(clientsMutex_);
  if (clients_.size() >= limits_.maxClients || now - clientsSweptAt_ >= kSweepEverySeconds) sweepClients(now);
  if (clients_.size() >= limits_.maxClients && !clients_.count(client.ClientID)) return full("client");
  clients_[client.ClientID] = ClientEntry{client, client.ClientSecretExpiresAt};
  return Ok();
}

Result<RegisterResponse> InMemoryAuthStorage::GetClient(const std::string& clientId) {
  std::shared_lock lk(clientsMutex_);
  auto it = clients_.find(clientId);
  if (it == clients_.end() || expired(it->second.expiresAt, nowSeconds()))
    return Error(ErrorKind::kNotFound, "client not found");
  return it->second.client;
}

void InMemoryAuthStorage::DeleteClient(const std::string& clientId) {
  std::unique_lock lk(clientsMutex_);
  clients_.erase(clientId);
}

void InMemoryAuthStorage::sweepClients(int64_t now) {
  clientsSweptAt_ = now;
  std::erase_if(clients_, [now](const auto& kv) { return expired(kv.second.expiresAt, now); });
}

// ---- flows

Status InMemoryAuthStorage::putFlow(const std::string& key, const OauthFlow& flow) {
  int64_t now = nowSeconds();
  std::unique_lock lk(flowsMutex_);
  if (flows_.size() >= limits_.maxFlows || now - flowsSweptAt_ >= kSweepEverySeconds) sweepFlows(now);
  if (flows_.size() >= limits_.maxFlows && !flows_.count(key)) return full("flow");
  flows_[key] = FlowEntry{flow, flowExpiry(flow)};
  return Ok();
}

Status InMemoryAuthStorage::AddOAuthFlow(const OauthFlow& flow) { return putFlow(flow.RegisteredClient.ClientID, flow); }

Status InMemoryAuthStorage::AddOAuthFlowByCode(const std::string& key, const OauthFlow& flow) {
  return putFlow(key, flow);
}

Result<OauthFlow> InMemoryAuthStorage::GetOAuthFlow(const std::string& key) {
  std::shared_lock lk(flowsMutex_);
  auto it = flows_.find(key);
  if (it == flows_.end() || expired(it->second.expiresAt, nowSeconds()))
    return Error(ErrorKind::kNotFound, "client flow not found");
  return it->second.flow;
}

Status InMemoryAuthStorage::UpdateOAuthFlow(const OauthFlow& flow) {
  if (auto st = putFlow(flow.AuthCode, flow); !st) return st;
  return putFlow(flow.RegisteredClient.ClientID, flow);
}

void InMemoryAuthStorage::DeleteOAuthFlow(const std::string& key) {
  std::unique_lock lk(flowsMutex_);
  flows_.erase(key);
}

Status InMemoryAuthStorage::ConsumeOAuthFlow(const std::string& key, const std::string& code) {
  std::unique_lock lk(flowsMutex_);
  auto it = flows_.find(key);
  if (it == flows_.end() || code.empty() || it->second.flow.AuthCode != code ||
      expired(it->second.expiresAt, nowSeconds()))
    return Error(ErrorKind::kNotFound, "client flow not found");
  flows_.erase(it);
  if (auto byCode = flows_.find(code); byCode != flows_.end() && byCode->second.flow.AuthCode == code)
    flows_.erase(byCode);
  return Ok();
}

void InMemoryAuthStorage::sweepFlows(int64_t now) {
  flowsSweptAt_ = now;
  std::erase_if(flows_, [now](const auto& kv) { return expired(kv.second.expiresAt, now); });
}

// ---- tokens

Status InMemoryAuthStorage::putPair(const AuthToken& token) {
  int64_t now = nowSeconds();
  if (byAccess_.size() >= limits_.maxTokenPairs || now - tokensSweptAt_ >= kSweepEverySeconds) sweepTokens(now);
  if (byAccess_.size() >= limits_.maxTokenPairs) return full("token");
  auto pair = std::make_shared<Pair>(Pair{std::make_shared<const AuthToken>(token), refreshExpiry(token, now)});
  byAccess_[token.AccessToken] = pair;
  byRefresh_[token.RefreshToken] = pair;
  return Ok();
}

Status InMemoryAuthStorage::AddAuthToken(const AuthToken& token) {
  log::Info("In memory auth storage: adding token");
  std::unique_lock lk(tokensMutex_);
  return putPair(token);
}

Result<std::shared_ptr<const AuthToken>> InMemoryAuthStorage::GetAuthToken(const std::string& accessToken) {
  log::Info("In memory auth storage: getting token");
  std::shared_lock lk(tokensMutex_);
  auto it = byAccess_.find(accessToken);
  if (it == byAccess_.end()) return Error(ErrorKind::kNotFound, "access token not found");
  if (it->second->token->ExpiresAt() < std::chrono::system_clock::now())
    return Error(ErrorKind::kNotFound, "access token is expired");
  return it->second->token;
}

Result<std::shared_ptr<const AuthToken>> InMemoryAuthStorage::GetRefreshToken(const std::string& refreshToken) {
  log::Info("In memory auth storage: getting refresh token");
  std::shared_lock lk(tokensMutex_);
  auto it = byRefresh_.find(refreshToken);
  if (it == byRefresh_.end() || expired(it->second->refreshExpiresAt, nowSeconds()))
    return Error(ErrorKind::kNotFound, "refresh token not found");
  return it->second->token;
}

Status InMemoryAuthStorage::RefreshToken(const std::string& oldRefreshToken, const AuthToken& next) {
  log::Info("In memory auth storage: refreshing token");
  std::unique_lock lk(tokensMutex_);
  auto it = byRefresh_.find(oldRefreshToken);
  if (it == byRefresh_.end() || expired(it->second->refreshExpiresAt, nowSeconds()))
    return Error(ErrorKind::kNotFound, "refresh token not found");
  byAccess_.erase(it->second->token->AccessToken);
  byRefresh_.erase(it);
  return putPair(next);
}

void InMemoryAuthStorage::DeleteAuthToken(const std::string& accessToken) {
  log::Info("In memory auth storage: deleting token");
  std::unique_lock lk(tokensMutex_);
  auto it = byAccess_.find(accessToken);
  if (it == byAccess_.end()) return;
  byRefresh_.erase(it->second->token->RefreshToken);
  byAccess_.erase(it);
}

void InMemoryAuthStorage::sweepTokens(int64_t now) {
  tokensSweptAt_ = now;
  auto nowTime = std::chrono::system_clock::now();
  for (auto it = byAccess_.begin(); it != byAccess_.end();) {
    const Pair& p = *it->second;
    bool refreshGone = p.refreshExpiresAt != 0 && p.refreshExpiresAt <= now;
    if (p.token->ExpiresAt() < nowTime && refreshGone) {
      byRefresh_.erase(p.token->RefreshToken);
      it = byAccess_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t InMemoryAuthStorage::ClientCount() const {
  std::shared_lock lk(clientsMutex_);
  return clients_.size();
}
size_t InMemoryAuthStorage::FlowCount() const {
  std::shared_lock lk(flowsMutex_);
  return flows_.size();
}
size_t InMemoryAuthStorage::TokenPairCount() const {
  std::shared_lock lk(tokensMutex_);
  return byAccess_.size();
}

}  // namespace quivra::storage

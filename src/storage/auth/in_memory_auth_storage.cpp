/*
 * Keeps the authorization records in process memory, in four groups: clients, flows, approvals and
 * tokens. Each group has its own mutex and no method takes more than one, so there is no lock
 * order to respect. Writers first work out how many seconds the client has left, then store the
 * record with an absolute expiry in seconds. A token pair is stored under its access token, and
 * byRefresh_ leads from the refresh token to that key, so the two must change together. The
 * private helpers take no lock and rely on their caller holding it.
 */
#include "storage/auth/in_memory_auth_storage.h"

#include <chrono>

#include "util/log.h"

namespace quivra::storage {

namespace {

// AddClient is what triggers the sweep, so no timer or thread is involved; a full table triggers
// it sooner.
constexpr int64_t kSweepEverySeconds = 60;

// 0 means no expiry. The end second itself counts as expired: 1000 is expired at time 1000, 1001
// is not.
bool expired(int64_t expiresAt, int64_t now) { return expiresAt != 0 && expiresAt <= now; }

Error flowNotFound() { return Error(ErrorKind::kNotFound, "flow not found"); }

// The separator keeps pairs apart that would otherwise join to the same text, such as "ab" with
// "c" and "a" with "bc".
std::string approvalKey(const std::string& subject, const std::string& clientId) {
  return subject + '\n' + clientId;
}

}  // namespace

InMemoryAuthStorage::InMemoryAuthStorage(AuthLimits limits)
    : limits_(limits),
      approvals_(limits.maxApprovals, limits.maxApprovalsPerClient),
      pairs_(limits.maxTokenPairs, limits.maxTokenPairsPerClient),
      rotated_(limits.maxTokenPairs, limits.maxTokenPairsPerClient) {
  // Every space gets its table here, because the flow methods use flows_.at, which throws for a
  // missing key. Each table has the full caps to itself.
  for (FlowSpace s : {FlowSpace::kPending, FlowSpace::kCode, FlowSpace::kIntegrationState})
    flows_.emplace(s, CappedTable<OauthFlow>(limits.maxFlows, limits.maxFlowsPerClient));
  // Removing a pair must also remove its refresh-token index entry, and this hook is the one place
  // that does so. It captures this, so the table must not outlive the storage object.
  pairs_.onRemove = [this](const std::string&, const std::shared_ptr<Pair>& p) { byRefresh_.erase(p->token->RefreshToken); };
}

// ---- clients

Status InMemoryAuthStorage::AddClient(const RegisterResponse& client, const std::string& address) {
  int64_t now = AuthNowSeconds();
  if (expired(client.ClientSecretExpiresAt, now)) return Error(ErrorKind::kInvalidInput, "client has already expired");
  std::lock_guard lk(clientsMutex_);
  // Sweeping before the caps are checked keeps expired clients from causing a refusal when the
  // table is full.
  if (clients_.size() >= limits_.maxClients || now - clientsSweptAt_ >= kSweepEverySeconds) sweepClients(now);
  auto& a = addresses_[address];
  while (!a.recent.empty() && a.recent.front() <= now - 60) a.recent.pop_front();
  // The window covers 60 seconds: a registration made at 1000 no longer counts at 1060. Refused
  // attempts are not added to recent, so retrying does not prolong the wait.
  if (a.recent.size() >= limits_.registrationsPerAddressPerMinute)
    return Error(ErrorKind::kResourceExhausted, "too many registrations from this address");
  // An expired client still counts here until a sweep removes it, since live changes only when a
  // client is added or dropped.
  if (a.live.size() >= limits_.maxClientsPerAddress)
    return Error(ErrorKind::kResourceExhausted, "this address holds too many clients");
  if (clients_.size() >= limits_.maxClients) return Error(ErrorKind::kResourceExhausted, "client table is full");
  dropClient(client.ClientID);
  a.recent.push_back(now);
  a.live.insert(client.ClientID);
  clients_[client.ClientID] = ClientEntry{client, client.ClientSecretExpiresAt, address};
  return Ok();
}

// An expired client is reported as missing but left in the table, because a shared lock does not
// allow erasing; a later sweep removes it.
Result<RegisterResponse> InMemoryAuthStorage::GetClient(const std::string& clientId) {
  std::shared_lock lk(clientsMutex_);
  auto it = clients_.find(clientId);
  if (it == clients_.end() || expired(it->second.expiresAt, AuthNowSeconds()))
    return Error(ErrorKind::kNotFound, "client not found");
  return it->second.client;
}

void InMemoryAuthStorage::DeleteClient(const std::string& clientId) {
  std::lock_guard lk(clientsMutex_);
  dropClient(clientId);
}

// The caller must hold clientsMutex_ exclusively. An unknown id changes nothing.
void InMemoryAuthStorage::dropClient(const std::string& id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  if (auto a = addresses_.find(it->second.address); a != addresses_.end()) {
    a->second.live.erase(id);
    // The address entry stays while it has recent registrations, so deleting a client does not
    // reset the per-minute limit for its address.
    if (a->second.live.empty() && a->second.recent.empty()) addresses_.erase(a);
  }
  clients_.erase(it);
}

void InMemoryAuthStorage::sweepClients(int64_t now) {
  clientsSweptAt_ = now;
  // The ids are collected first because dropClient erases from clients_, which would invalidate
  // the iterator of a running loop.
  std::vector<std::string> gone;
  for (const auto& [id, e] : clients_)
    if (expired(e.expiresAt, now)) gone.push_back(id);
  for (const auto& id : gone) dropClient(id);
  // Addresses with neither live clients nor registrations in the last minute are dropped, so the
  // map does not keep growing with each address seen.
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    auto& recent = it->second.recent;
    while (!recent.empty() && recent.front() <= now - 60) recent.pop_front();
    if (it->second.live.empty() && recent.empty()) it = addresses_.erase(it);
    else ++it;
  }
}

// ---- flows

Status InMemoryAuthStorage::PutFlow(FlowSpace space, const std::string& key, const OauthFlow& flow) {
  int64_t now = AuthNowSeconds();
  // With 120 seconds left on the client and a flow lifetime of 600, the flow is stored until now +
  // 120.
  int64_t left = ClientSecondsLeft(flow.RegisteredClient, limits_.flowLifetimeSeconds, now);
  if (left <= 0) return Error(ErrorKind::kNotFound, "client not found");
  std::lock_guard lk(flowsMutex_);
  return flows_.at(space).Put(key, flow.RegisteredClient.ClientID, flow, now + left, now);
}

Result<OauthFlow> InMemoryAuthStorage::GetFlow(FlowSpace space, const std::string& key) {
  std::lock_guard lk(flowsMutex_);
  auto f = flows_.at(space).Get(key, AuthNowSeconds());
  if (!f) return flowNotFound();
  return std::move(*f);
}

Result<OauthFlow> InMemoryAuthStorage::TakeFlow(FlowSpace space, const std::string& key) {
  std::lock_guard lk(flowsMutex_);
  // Lookup and removal happen under one hold of flowsMutex_, so no other flow method can see the
  // entry in between.
  auto f = flows_.at(space).Take(key, AuthNowSeconds());
  if (!f) return flowNotFound();
  return std::move(*f);
}

// ---- approvals

Status InMemoryAuthStorage::PutApproval(const std::string& subject, const RegisterResponse& client,
                                        const std::string& value) {
  int64_t now = AuthNowSeconds();
  int64_t left = ClientSecondsLeft(client, limits_.approvalLifetimeSeconds, now);
  if (left <= 0) return Error(ErrorKind::kNotFound, "client not found");
  std::lock_guard lk(approvalsMutex_);
  // The client is the owner here, so the per-client cap counts its approvals across all subjects.
  return approvals_.Put(approvalKey(subject, client.ClientID), client.ClientID, value, now + left, now);
}

Result<std::string> InMemoryAuthStorage::GetApproval(const std::string& subject, const std::string& clientId) {
  std::lock_guard lk(approvalsMutex_);
  auto v = approvals_.Get(approvalKey(subject, clientId), AuthNowSeconds());
  if (!v) return Error(ErrorKind::kNotFound, "approval not found");
  return std::move(*v);
}

// ---- tokens

Status InMemoryAuthStorage::putPair(const AuthToken& token, int64_t now) {
  // The caller must hold tokensMutex_ exclusively. A pair without a client gets the full
  // refreshLifetimeSeconds.
  std::string owner = token.Client ? token.Client->ClientID : std::string();
  int64_t left = token.Client ? ClientSecondsLeft(*token.Client, limits_.refreshLifetimeSeconds, now)
                              : limits_.refreshLifetimeSeconds;
  // A client with no time left gets no refresh token that would outlive it.
  if (left <= 0) return Error(ErrorKind::kNotFound, "client not found");
  // The token is shared as const, so a reader can go on using it after the lock is released or the
  // pair is removed.
  auto pair = std::make_shared<Pair>(Pair{std::make_shared<const AuthToken>(token), now + left});
  // At time 1000, an access token ending at 4600 and a client with 600 seconds left keep the entry
  // until 4600, while refreshExpiresAt is 1600. Finding an entry therefore does not prove that
  // both tokens are valid, and the getters check their own token's end.
  int64_t accessEnd = std::chrono::duration_cast<std::chrono::seconds>(token.ExpiresAt().time_since_epoch()).count();
  // The entry lives as long as the later of its two tokens.
  if (auto st = pairs_.Put(token.AccessToken, owner, pair, std::max(accessEnd, now + left), now); !st) return st;
  // Indexed only after Put has succeeded, so a refused pair leaves no refresh token pointing at
  // nothing.
  byRefresh_[token.RefreshToken] = token.AccessToken;
  return Ok();
}

Status InMemoryAuthStorage::AddAuthToken(const AuthToken& token) {
  log::Info("In memory auth storage: adding token");
  std::lock_guard lk(tokensMutex_);
  return putPair(token, AuthNowSeconds());
}

Result<std::shared_ptr<const AuthToken>> InMemoryAuthStorage::GetAuthToken(const std::string& accessToken) {
  log::Info("In memory auth storage: getting token");
  std::shared_lock lk(tokensMutex_);
  auto p = pairs_.Get(accessToken, AuthNowSeconds());
  if (!p) return Error(ErrorKind::kNotFound, "access token not found");
  // No time left is expired: a lifetime of 0 never admits a request.
  if ((*p)->token->ExpiresAt() <= std::chrono::system_clock::now())
    return Error(ErrorKind::kNotFound, "access token is expired");
  return (*p)->token;
}

Result<std::shared_ptr<const AuthToken>> InMemoryAuthStorage::GetRefreshToken(const std::string& refreshToken) {
  log::Info("In memory auth storage: getting refresh token");
  std::shared_lock lk(tokensMutex_);
  int64_t now = AuthNowSeconds();
  auto it = byRefresh_.find(refreshToken);
  auto p = it == byRefresh_.end() ? std::nullopt : pairs_.Get(it->second, now);
  // The pair may still be in the table for its access token's sake, so the refresh token's own end
  // is tested as well.
  if (!p || expired((*p)->refreshExpiresAt, now)) return Error(ErrorKind::kNotFound, "refresh token not found");
  return (*p)->token;
}

Status InMemoryAuthStorage::RefreshToken(const std::string& oldRefreshToken, const AuthToken& next) {
  log::Info("In memory auth storage: refreshing token");
  std::lock_guard lk(tokensMutex_);
  int64_t now = AuthNowSeconds();
  auto it = byRefresh_.find(oldRefreshToken);
  // p holds a shared pointer to the old pair, so its tokens and expiry stay readable below even
  // after the table has let it go.
  auto p = it == byRefresh_.end() ? std::nullopt : pairs_.Get(it->second, now);
  if (!p || expired((*p)->refreshExpiresAt, now)) return Error(ErrorKind::kNotFound, "refresh token not found");
  std::string owner = next.Client ? next.Client->ClientID : std::string();
  // The new pair goes in before the old one is erased: if it is refused, the method returns here
  // without erasing the old pair or recording a rotation.
  if (auto st = putPair(next, now); !st) return st;
  // The rotation record written next keeps the old refresh token's own expiry, and a refusal to
  // store that record does not undo the refresh.
  pairs_.Erase((*p)->token->AccessToken);
  (void)rotated_.Put(oldRefreshToken, owner, next.RefreshToken, (*p)->refreshExpiresAt, now);
  return Ok();
}

// Follows one step only: after A was rotated into B and B into C, asking for A gives B.
Result<std::string> InMemoryAuthStorage::GetRotated(const std::string& oldRefreshToken) {
  std::shared_lock lk(tokensMutex_);
  auto v = rotated_.Get(oldRefreshToken, AuthNowSeconds());
  if (!v) return Error(ErrorKind::kNotFound, "refresh token was not rotated");
  return std::move(*v);
}

void InMemoryAuthStorage::DeleteAuthToken(const std::string& accessToken) {
  log::Info("In memory auth storage: deleting token");
  std::lock_guard lk(tokensMutex_);
  // The refresh token goes with the pair through the onRemove hook; rotation records are left as
  // they are.
  pairs_.Erase(accessToken);
}

// Includes expired clients that no sweep has removed yet.
size_t InMemoryAuthStorage::ClientCount() const {
  std::shared_lock lk(clientsMutex_);
  return clients_.size();
}
size_t InMemoryAuthStorage::FlowCount() const {
  std::lock_guard lk(flowsMutex_);
  size_t n = 0;
  for (const auto& [space, table] : flows_) n += table.Size();
  return n;
}
size_t InMemoryAuthStorage::TokenPairCount() const {
  std::shared_lock lk(tokensMutex_);
  return pairs_.Size();
}

}  // namespace quivra::storage

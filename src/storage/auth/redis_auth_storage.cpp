/*
 * Keeps OAuth clients, flows, approvals and token pairs as Redis records whose key names are built
 * with SecureKey. Reads go through get or GETDEL, and JSON records then through DecodeStored;
 * inserts first work out the seconds left, then pass keys and arguments by position to a Lua
 * script and map its reply through scriptResult. Flows, approvals and token pairs share the capped
 * helper, whose set members are the record keys themselves, so popping an old member also deletes
 * what it names. AddClient evicts nobody and refuses once a limit is reached. RefreshToken can
 * replace only a pair stored earlier by AddAuthToken or by RefreshToken itself.
 */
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

// A member's score far in the future, for records that never expire.
constexpr int64_t kNever = int64_t{1} << 40;

// capped(owners, order, cap, member, ttl): drops the owner set's oldest members (and the keys
// they name, "|"-separated; members whose keys expired already go first, being older) until there
// is room, then adds `member` at `order` (microseconds since 1970). The set lives as long as its
// longest-lived member.
constexpr const char* kCappedLua = R"lua(
local function capped(owners, order, cap, member, ttl)
  redis.call('ZREM', owners, member)
  while redis.call('ZCARD', owners) >= cap do
    local old = redis.call('ZPOPMIN', owners)
    for k in string.gmatch(old[1], '[^|]+') do redis.call('DEL', k) end
  end
  redis.call('ZADD', owners, order, member)
  if redis.call('TTL', owners) < tonumber(ttl) then redis.call('EXPIRE', owners, ttl) end
end
)lua";

// KEYS: owner set, then the keys to write. ARGV: order, cap, member, seconds the member lives,
// then value and seconds to live for each key.
constexpr const char* kPutLua = R"lua(
capped(KEYS[1], ARGV[1], tonumber(ARGV[2]), ARGV[3], ARGV[4])
for i = 2, #KEYS do
  redis.call('SET', KEYS[i], ARGV[5 + 2 * (i - 2)], 'EX', ARGV[6 + 2 * (i - 2)])
end
return 1
)lua";

// KEYS: client key, all clients, the address's live clients, the address's registrations of the
// last minute. ARGV: now, record, seconds to live (0: none), member, expiry, rate, share, cap.
constexpr const char* kAddClientLua = R"lua(
local now = tonumber(ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', now)
redis.call('ZREMRANGEBYSCORE', KEYS[4], '-inf', now - 60)
if redis.call('ZCARD', KEYS[4]) >= tonumber(ARGV[6]) then return -1 end
if redis.call('ZCARD', KEYS[3]) >= tonumber(ARGV[7]) then return -2 end
if redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[8]) then return -3 end
if tonumber(ARGV[3]) > 0 then
  redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3])
else
  redis.call('SET', KEYS[1], ARGV[2])
end
redis.call('ZADD', KEYS[2], ARGV[5], ARGV[4])
redis.call('ZADD', KEYS[3], ARGV[5], ARGV[4])
redis.call('ZADD', KEYS[4], now, ARGV[4])
local top = redis.call('ZRANGE', KEYS[3], -1, -1, 'WITHSCORES')
redis.call('EXPIREAT', KEYS[3], tonumber(top[2]) + 1)
redis.call('EXPIRE', KEYS[4], 61)
return 1
)lua";

// KEYS: old refresh key, old access key, rotated key, rotated set, token set, new access key, new
// refresh key. ARGV: order, cap, old member, rotated value, rotated ttl, (unused), new member,
// seconds the new member lives, new record, access ttl, refresh ttl.
constexpr const char* kRefreshLua = R"lua(
if redis.call('DEL', KEYS[1]) == 0 then return 0 end
redis.call('DEL', KEYS[2])
redis.call('ZREM', KEYS[5], ARGV[3])
local cap = tonumber(ARGV[2])
capped(KEYS[4], ARGV[1], cap, KEYS[3], ARGV[5])
redis.call('SET', KEYS[3], ARGV[4], 'EX', ARGV[5])
capped(KEYS[5], ARGV[1], cap, ARGV[7], ARGV[8])
redis.call('SET', KEYS[6], ARGV[9], 'EX', ARGV[10])
redis.call('SET', KEYS[7], ARGV[9], 'EX', ARGV[11])
return 1
)lua";

// T is named by the caller and Decode is deduced. Text that does not parse gives kInternal rather
// than kNotFound, so a damaged record is not mistaken for an absent one.
template <class T, class Decode>
Result<T> DecodeStored(const std::string& text, Decode decode) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Error(ErrorKind::kInternal, "stored record is not JSON: " + ec.message());
  return decode(v);
}

// These words are part of the stored key names: changing one makes the flows already in Redis
// unreachable. The return after the switch serves only a value outside the listed kinds.
const char* spaceName(FlowSpace s) {
  switch (s) {
    case FlowSpace::kPending: return "pending";
    case FlowSpace::kCode: return "code";
    case FlowSpace::kIntegrationState: return "integration-state";
  }
  return "pending";
}

// There is one set per kind of flow, so the per-client cap applies to each kind separately: with a
// cap of 5, a client can hold 5 pending flows and 5 codes. The "-of:" ending keeps the set's name
// apart from the flow records' own prefix.
std::string flowsOfClientKey(FlowSpace s, const std::string& clientId) {
  return std::string("auth:oauth-") + spaceName(s) + "-of:" + SecureKey(clientId);
}
std::string approvalsOfClientKey(const std::string& clientId) { return "auth:oauth-approvals-of:" + SecureKey(clientId); }
std::string rotatedOfClientKey(const std::string& clientId) { return "auth:oauth-rotated-of:" + SecureKey(clientId); }

// A script reply: its integer, or the error it carries.
Result<int64_t> scriptResult(Result<redis::Reply> r) {
  // A failed call keeps its own error, an error reply from Redis becomes kUnavailable, and a reply
  // of another type becomes kInternal. What the integer means is left to the caller, since each
  // script has its own codes.
  if (!r.ok()) return r.error();
  if (r->isError()) return Error(ErrorKind::kUnavailable, "redis: " + r->str);
  if (r->type != redis::Reply::Type::kInteger) return Error(ErrorKind::kInternal, "redis: unexpected script reply");
  return r->integer;
}

// Insertion order of a counted member: microseconds since 1970 (exact in a sorted set's score).
std::string order() {
  // Today's values are near 1.8e15, below 2^53 (about 9.0e15), up to which a double holds every
  // integer. The time comes from this process's clock, so the order between processes is as good
  // as the agreement of their clocks.
  return std::to_string(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Tokens without a client get the same owner, so they share one set and one cap.
std::string clientOf(const AuthToken& t) { return t.Client ? t.Client->ClientID : std::string(); }

}  // namespace

RedisAuthStorage::RedisAuthStorage(std::shared_ptr<redis::Client> client, AuthLimits limits)
    : client_(std::move(client)), limits_(limits) {}

// The capped script splits set members at "|", so no key built by these functions may contain that
// character.
std::string RedisAuthStorage::ClientKey(const std::string& id) { return "auth:oauth-client:" + SecureKey(id); }
std::string RedisAuthStorage::FlowKey(FlowSpace s, const std::string& key) {
  return std::string("auth:oauth-") + spaceName(s) + ":" + SecureKey(key);
}
// The newline keeps the two parts apart: without it, subject "ab" with client "c" and subject "a"
// with client "bc" would share one approval.
std::string RedisAuthStorage::ApprovalKey(const std::string& subject, const std::string& clientId) {
  return "auth:oauth-approval:" + SecureKey(subject + "\n" + clientId);
}
std::string RedisAuthStorage::TokenKey(const std::string& t) { return "auth:oauth-token:" + SecureKey(t); }
std::string RedisAuthStorage::RefreshKey(const std::string& t) { return "auth:oauth-refresh-token:" + SecureKey(t); }
std::string RedisAuthStorage::RotatedKey(const std::string& t) { return "auth:oauth-rotated:" + SecureKey(t); }
std::string RedisAuthStorage::TokensOfClientKey(const std::string& id) { return "auth:oauth-tokens-of:" + SecureKey(id); }

// Nil is the only reply that becomes kNotFound, with the caller's message; trouble with Redis
// stays a different kind of error, so callers can tell "gone" from "could not ask".
Result<std::string> RedisAuthStorage::get(const std::string& key, const char* notFound) {
  auto r = client_->Call({"GET", key});
  if (!r.ok()) return r.error();
  if (r->isError()) return Error(ErrorKind::kUnavailable, "redis: " + r->str);
  if (r->isNil()) return Error(ErrorKind::kNotFound, notFound);
  return std::move(r->str);
}

// The delete methods return nothing, so a failed call is only logged; the record then stays until
// its own expiry, if it has one.
void RedisAuthStorage::del(const std::string& key, const char* failureMessage) {
  auto r = client_->Call({"DEL", key});
  if (!r.ok()) log::Warn(failureMessage, {{"error", r.error().message()}});
}

// ---- clients

Status RedisAuthStorage::AddClient(const RegisterResponse& c, const std::string& address) {
  int64_t now = AuthNowSeconds();
  // A ttl of 0 tells the script to store the client without expiry. With expiry 1600 and now 1000
  // it is 600.
  int64_t ttl = c.ClientSecretExpiresAt == 0 ? 0 : c.ClientSecretExpiresAt - now;
  // Must come before the script: a client expiring at 1000 when now is 1000 would have ttl 0,
  // which the script would store as a client that never expires.
  if (c.ClientSecretExpiresAt != 0 && ttl <= 0) return Error(ErrorKind::kInvalidInput, "client has already expired");
  std::string script = std::string(kAddClientLua);
  // The script drops outdated members before it counts, then checks the rate, the address's share
  // and the total, in that order. Only accepted registrations enter the rate set. With a rate of 2
  // and registrations at 100 and 130, one at 159 is refused, while at 160 the entry of 100 is
  // removed and there is room. Clients without expiry get kNever as score, so the purge leaves
  // them counted.
  auto r = scriptResult(client_->Call({"EVAL", script, "4", ClientKey(c.ClientID), "auth:oauth-clients",
                                       "auth:oauth-clients-of:" + SecureKey(address),
                                       "auth:oauth-registrations-of:" + SecureKey(address), std::to_string(now),
                                       json::serialize(ToJson(c)), std::to_string(ttl), SecureKey(c.ClientID),
                                       std::to_string(ttl > 0 ? c.ClientSecretExpiresAt : kNever),
                                       std::to_string(limits_.registrationsPerAddressPerMinute),
                                       std::to_string(limits_.maxClientsPerAddress), std::to_string(limits_.maxClients)}));
  if (!r.ok()) return r.error();
  if (*r == -1) return Error(ErrorKind::kResourceExhausted, "too many registrations from this address");
  if (*r == -2) return Error(ErrorKind::kResourceExhausted, "this address holds too many clients");
  if (*r == -3) return Error(ErrorKind::kResourceExhausted, "client table is full");
  return Ok();
}

Result<RegisterResponse> RedisAuthStorage::GetClient(const std::string& clientId) {
  auto text = get(ClientKey(clientId), "client not found");
  if (!text.ok()) return text.error();
  auto c = DecodeStored<RegisterResponse>(*text, [](const json::value& v) { return RegisterResponseFromJson(v); });
  // Checks the stored expiry as well as relying on the key's, so a client expiring at 1600 is gone
  // from 1600 on by this process's clock. The answer is the same as for an unknown client.
  if (c.ok() && c->ClientSecretExpiresAt != 0 && c->ClientSecretExpiresAt <= AuthNowSeconds())
    return Error(ErrorKind::kNotFound, "client not found");
  return c;
}

void RedisAuthStorage::DeleteClient(const std::string& clientId) {
  del(ClientKey(clientId), "failed to delete oauth client");
  (void)client_->Call({"ZREM", "auth:oauth-clients", SecureKey(clientId)});
}

// ---- flows

Status RedisAuthStorage::PutFlow(FlowSpace space, const std::string& key, const OauthFlow& flow) {
  int64_t now = AuthNowSeconds();
  int64_t left = ClientSecondsLeft(flow.RegisteredClient, limits_.flowLifetimeSeconds, now);
  // Stops here because Redis rejects a SET with an expiry of 0 or less.
  if (left <= 0) return Error(ErrorKind::kNotFound, "client not found");
  std::string k = FlowKey(space, key);
  // kCappedLua has to come first, since it defines the function kPutLua calls.
  std::string script = std::string(kCappedLua) + kPutLua;
  // The flow's key is passed both as a key to write and as the set member. With a cap of 3 and
  // flows A, B and C, storing D pops A and deletes its record; storing B again removes its old
  // member first, so nothing is evicted.
  auto r = scriptResult(client_->Call({"EVAL", script, "2", flowsOfClientKey(space, flow.RegisteredClient.ClientID), k, order(),
                                       std::to_string(limits_.maxFlowsPerClient), k, std::to_string(left),
                                       json::serialize(ToJson(flow)), std::to_string(left)}));
  if (!r.ok()) return r.error();
  return Ok();
}

// Leaves the flow in place, unlike TakeFlow, and relies on the key's expiry alone.
Result<OauthFlow> RedisAuthStorage::GetFlow(FlowSpace space, const std::string& key) {
  auto text = get(FlowKey(space, key), "flow not found");
  if (!text.ok()) return text.error();
  return DecodeStored<OauthFlow>(*text, [](const json::value& v) { return OauthFlowFromJson(v); });
}

Result<OauthFlow> RedisAuthStorage::TakeFlow(FlowSpace space, const std::string& key) {
  // GETDEL: of two takers only one gets the record.
  auto r = client_->Call({"GETDEL", FlowKey(space, key)});
  if (!r.ok()) return r.error();
  if (r->isError()) return Error(ErrorKind::kUnavailable, "redis: " + r->str);
  if (r->isNil()) return Error(ErrorKind::kNotFound, "flow not found");
  // The record has already left Redis, so a decoding failure here cannot be retried.
  return DecodeStored<OauthFlow>(r->str, [](const json::value& v) { return OauthFlowFromJson(v); });
}

// ---- approvals

Status RedisAuthStorage::PutApproval(const std::string& subject, const RegisterResponse& client,
                                     const std::string& value) {
  int64_t now = AuthNowSeconds();
  int64_t left = ClientSecondsLeft(client, limits_.approvalLifetimeSeconds, now);
  if (left <= 0) return Error(ErrorKind::kNotFound, "client not found");
  std::string k = ApprovalKey(subject, client.ClientID);
  std::string script = std::string(kCappedLua) + kPutLua;
  // The value is stored as given, not as JSON, which is why GetApproval returns it undecoded.
  // Approving again replaces the value, renews the lifetime and makes the approval the client's
  // newest.
  auto r = scriptResult(client_->Call({"EVAL", script, "2", approvalsOfClientKey(client.ClientID), k, order(),
                                       std::to_string(limits_.maxApprovalsPerClient), k, std::to_string(left), value,
                                       std::to_string(left)}));
  if (!r.ok()) return r.error();
  return Ok();
}

Result<std::string> RedisAuthStorage::GetApproval(const std::string& subject, const std::string& clientId) {
  return get(ApprovalKey(subject, clientId), "approval not found");
}

// ---- tokens

Status RedisAuthStorage::AddAuthToken(const AuthToken& token) {
  int64_t now = AuthNowSeconds();
  int64_t left = token.Client ? ClientSecondsLeft(*token.Client, limits_.refreshLifetimeSeconds, now)
                              : limits_.refreshLifetimeSeconds;
  if (left <= 0) return Error(ErrorKind::kNotFound, "client not found");
  // Redis counts whole seconds and refuses 0; the stored lifetime is checked on every read.
  int64_t accessTtl = std::max<int64_t>(1, static_cast<int64_t>(token.ExpiresIn));
  std::string ak = TokenKey(token.AccessToken), rk = RefreshKey(token.RefreshToken);
  // Both keys hold the same full record, so either token leads to the other: DeleteAuthToken finds
  // the refresh token this way, and RefreshToken the old access token.
  std::string text = json::serialize(ToJson(token));
  std::string script = std::string(kCappedLua) + kPutLua;
  // One member names both keys, so a pair counts once and is evicted whole. The set must outlast
  // the longer-lived key: with an access ttl of 3600 and 1000 seconds left for the refresh token,
  // it gets 3600.
  auto r = scriptResult(client_->Call({"EVAL", script, "3", TokensOfClientKey(clientOf(token)), ak, rk, order(),
                                       std::to_string(limits_.maxTokenPairsPerClient), ak + "|" + rk,
                                       std::to_string(std::max(accessTtl, left)), text, std::to_string(accessTtl),
                                       text, std::to_string(left)}));
  if (!r.ok()) return r.error();
  return Ok();
}

// Does not judge the token's lifetime; GetAuthToken and GetRefreshToken each add their own check
// to the record.
Result<std::shared_ptr<const AuthToken>> RedisAuthStorage::pairAt(const std::string& key, const char* notFound) {
  auto text = get(key, notFound);
  if (!text.ok()) return text.error();
  auto t = DecodeStored<AuthToken>(*text, [](const json::value& v) { return AuthTokenFromJson(v); });
  if (!t.ok()) return t.error();
  return std::shared_ptr<const AuthToken>(std::make_shared<AuthToken>(std::move(*t)));
}

Result<std::shared_ptr<const AuthToken>> RedisAuthStorage::GetAuthToken(const std::string& accessToken) {
  auto t = pairAt(TokenKey(accessToken), "access token not found");
  if (!t.ok()) return t;
  // Redis counts whole seconds; the lifetime itself is the last word, and no time left is expired.
  if ((*t)->ExpiresAt() <= std::chrono::system_clock::now()) return Error(ErrorKind::kNotFound, "access token is expired");
  return t;
}

Result<std::shared_ptr<const AuthToken>> RedisAuthStorage::GetRefreshToken(const std::string& refreshToken) {
  auto t = pairAt(RefreshKey(refreshToken), "refresh token not found");
  if (!t.ok()) return t;
  // The access token's lifetime is deliberately not tested, since a refresh token is meant to
  // outlive it. No client, or an expiry of 0, means no limit from the client.
  if ((*t)->Client && (*t)->Client->ClientSecretExpiresAt != 0 && (*t)->Client->ClientSecretExpiresAt <= AuthNowSeconds())
    return Error(ErrorKind::kNotFound, "refresh token not found");
  return t;
}

Status RedisAuthStorage::RefreshToken(const std::string& oldRefreshToken, const AuthToken& next) {
  // This read supplies the old access token, whose key the script must delete. It does not claim
  // the refresh token: two callers may both get past this point.
  auto old = GetRefreshToken(oldRefreshToken);
  if (!old.ok()) return old.error();
  int64_t now = AuthNowSeconds();
  int64_t left = next.Client ? ClientSecondsLeft(*next.Client, limits_.refreshLifetimeSeconds, now)
                             : limits_.refreshLifetimeSeconds;
  if (left <= 0) return Error(ErrorKind::kNotFound, "refresh token not found");
  int64_t accessTtl = std::max<int64_t>(1, static_cast<int64_t>(next.ExpiresIn));
  std::string oldRk = RefreshKey(oldRefreshToken), oldAk = TokenKey((*old)->AccessToken);
  std::string ak = TokenKey(next.AccessToken), rk = RefreshKey(next.RefreshToken);
  // The old pair is removed from this owner's set too, so `next` must belong to the same client as
  // the old token.
  std::string owner = clientOf(next);
  std::string script = std::string(kCappedLua) + kRefreshLua;
  // The old member leaves the set before the new one is added, so a client with 3 pairs at a cap
  // of 3 refreshes one without losing another. The old member must be spelled exactly as
  // AddAuthToken wrote it, access key first. The unused argument holds its place because the
  // script reads the later ones by position.
  auto r = scriptResult(client_->Call(
      {"EVAL", script, "7", oldRk, oldAk, RotatedKey(oldRefreshToken), rotatedOfClientKey(owner), TokensOfClientKey(owner), ak,
       rk, order(), std::to_string(limits_.maxTokenPairsPerClient), oldAk + "|" + oldRk, next.RefreshToken,
       std::to_string(left), "", ak + "|" + rk, std::to_string(std::max(accessTtl, left)),
       json::serialize(ToJson(next)), std::to_string(accessTtl), std::to_string(left)}));
  if (!r.ok()) return r.error();
  // The script returns 0 when its DEL finds no old refresh key, which is how the loser of two
  // concurrent refreshes ends up here.
  if (*r != 1) return Error(ErrorKind::kNotFound, "refresh token not found");
  return Ok();
}

// Follows one step only: after A became B and B became C, asking for A still gives B.
Result<std::string> RedisAuthStorage::GetRotated(const std::string& oldRefreshToken) {
  return get(RotatedKey(oldRefreshToken), "refresh token was not rotated");
}

void RedisAuthStorage::DeleteAuthToken(const std::string& accessToken) {
  // An access token past its lifetime still takes its refresh token with it.
  auto t = pairAt(TokenKey(accessToken), "access token not found");
  if (!t.ok()) {
    log::Err("failed to delete oauth token - not found");
    return;
  }
  // The refresh token is known only from the record, so the read has to precede both deletes. The
  // refresh key goes first: if the process stops in between, the access record can still lead a
  // second call to the pair.
  std::string ak = TokenKey(accessToken), rk = RefreshKey((*t)->RefreshToken);
  del(rk, "failed to delete refresh token");
  del(ak, "failed to delete oauth token");
  (void)client_->Call({"ZREM", TokensOfClientKey(clientOf(**t)), ak + "|" + rk});
}

}  // namespace quivra::storage

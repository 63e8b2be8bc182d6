#pragma once
// Where the authorization server keeps its registered clients, pending authorizations, codes,
// integration states, remembered approvals and issued token pairs. Implementations are safe for
// concurrent use.
//
// Every kind of record has a key space of its own: a code is never found by a client id or an
// integration state, and the other way round. Every table a client can fill is capped per client
// (registrations per address) as well as globally; a full per-client share evicts that client's
// own oldest entries, so one flooding client or address cannot lock out the others.
//
// Errors: kNotFound when a record is unknown or expired (a "really unknown" credential);
// kResourceExhausted when a cap refuses an insert; kUnavailable / kTimedOut when the store cannot
// be reached. Callers answer by kind.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "storage/auth/auth_records.h"
#include "util/error.h"

namespace quivra::storage {

// Caps and lifetimes of the authorization storage; the defaults are stated in the README.
struct AuthLimits {
  size_t maxClients = 10000;                   // registered clients, all addresses together
  size_t maxClientsPerAddress = 100;           // live clients registered from one address
  size_t registrationsPerAddressPerMinute = 20;
  size_t maxFlows = 50000;                     // per kind: pending authorizations, codes, integration states
  size_t maxFlowsPerClient = 10;               // per kind of flow; the client's oldest is evicted
  size_t maxTokenPairs = 100000;               // issued pairs (and rotated-token records)
  size_t maxTokenPairsPerClient = 100;         // the client's oldest pair is evicted
  size_t maxApprovals = 50000;                 // remembered consents
  size_t maxApprovalsPerClient = 1000;
  int64_t flowLifetimeSeconds = 600;           // pending authorizations, codes, integration states
  int64_t approvalLifetimeSeconds = 30 * 86400;
  int64_t refreshLifetimeSeconds = 30 * 86400;  // for clients whose secret never expires
};

// The key spaces of pending authorizations.
enum class FlowSpace {
  kPending,           // waiting for the user's consent, by flow id
  kCode,              // code issued, by the code
  kIntegrationState,  // waiting for the integration's callback, by the integration's state
};

class AuthStorage {
 public:
  virtual ~AuthStorage() = default;

  // Stores a client registered from `address` (the peer's IP). kResourceExhausted when the address
  // registered too many clients in the last minute, holds its share of the table, or the table is
  // full; a client whose secret has already expired is refused with kInvalidInput.
  virtual Status AddClient(const RegisterResponse& client, const std::string& address) = 0;
  // The client, or kNotFound ("client not found") once it is unknown or expired.
  virtual Result<RegisterResponse> GetClient(const std::string& clientId) = 0;
  virtual void DeleteClient(const std::string& clientId) = 0;

  // Stores `flow` under `key` in `space`, living `flowLifetimeSeconds` and never past its client.
  // A client holding its share of `space` loses its oldest entry there. No time left: refused.
  virtual Status PutFlow(FlowSpace space, const std::string& key, const OauthFlow& flow) = 0;
  // The flow, or kNotFound ("flow not found").
  virtual Result<OauthFlow> GetFlow(FlowSpace space, const std::string& key) = 0;
  // Removes and returns the flow in one step: of two takers only one gets it (kNotFound).
  virtual Result<OauthFlow> TakeFlow(FlowSpace space, const std::string& key) = 0;

  // Remembers that `subject` (a browser, a user account) approved `clientId`, with `value`
  // attached, for `approvalLifetimeSeconds` and never past the client.
  virtual Status PutApproval(const std::string& subject, const RegisterResponse& client, const std::string& value) = 0;
  // The remembered value, or kNotFound.
  virtual Result<std::string> GetApproval(const std::string& subject, const std::string& clientId) = 0;

  // Stores the pair under its access token and its refresh token. The refresh token lives as long
  // as its client (or `refreshLifetimeSeconds` for a client that never expires); a pair whose
  // client has no time left is refused (kNotFound). A lifetime of 0 expires the access token now.
  virtual Status AddAuthToken(const AuthToken& token) = 0;
  // The pair found by its access token only: kNotFound ("access token not found", "access token
  // is expired").
  virtual Result<std::shared_ptr<const AuthToken>> GetAuthToken(const std::string& accessToken) = 0;
  // The pair found by its refresh token only, or kNotFound ("refresh token not found").
  virtual Result<std::shared_ptr<const AuthToken>> GetRefreshToken(const std::string& refreshToken) = 0;
  // Takes the pair of `oldRefreshToken` away (both its tokens), remembers that it was rotated into
  // `next`, and stores `next`, in one step: of two refreshes with one refresh token only one
  // succeeds; the other, and a refresh token that is unknown, get kNotFound and store nothing.
  virtual Status RefreshToken(const std::string& oldRefreshToken, const AuthToken& next) = 0;
  // The refresh token that `oldRefreshToken` was rotated into, or kNotFound.
  virtual Result<std::string> GetRotated(const std::string& oldRefreshToken) = 0;
  // Removes the pair of the access token (both its tokens); unknown tokens change nothing.
  virtual void DeleteAuthToken(const std::string& accessToken) = 0;

  // True when no operation waits (no network): the token check may then run on an io thread.
  virtual bool NeverWaits() const { return false; }
};

// Seconds since 1970, as the records count them.
int64_t AuthNowSeconds();
// The seconds `client` has left, capped at `cap`; `cap` when it never expires; 0 or less when none.
int64_t ClientSecondsLeft(const RegisterResponse& client, int64_t cap, int64_t now);

}  // namespace quivra::storage

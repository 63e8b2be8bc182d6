#pragma once
// The bearer-token check in front of the MCP endpoint, with pluggable verifiers (static token,
// introspection at an identity provider, tokens of the built-in authorization server).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "auth/public_url.h"
#include "http/request.h"
#include "storage/auth/auth_records.h"

namespace quivra::auth {

// What a verifier learnt about an accepted token.
struct TokenInfo {
  std::vector<std::string> scopes;
  std::optional<std::chrono::system_clock::time_point> expiration;
  std::string userId;  // introspection: the token's subject
  // Built-in authorization server: the presented token and its stored record.
  std::string token;
  std::shared_ptr<const storage::AuthToken> authToken;
};

// Context key under which the check leaves the TokenInfo for the rest of the request.
inline const std::string kTokenInfoKey = "quivra.token_info";
// Context keys the tool handlers read: the stored token pair of the built-in authorization server
// (std::shared_ptr<const storage::AuthToken>) and the integration's token of that pair
// (storage::OAuthToken).
inline const std::string TokenKey = "quivra.auth_token";
inline const std::string IntegrationTokenKey = "quivra.integration_token";

struct TokenError {
  // kUnavailable: the token could not be checked now (a provider or store that is down or busy);
  // never a reason to discard it.
  enum Kind { kInvalidToken, kOAuth, kOther, kUnavailable } kind = kOther;
  std::string message;
};

using TokenVerifier =
    std::function<std::variant<TokenInfo, TokenError>(const Context&, const std::string& token, const http::Request&)>;

// Options of the OAuth-based methods: scopes every token must grant and where the
// protected-resource metadata lives (both go into the "WWW-Authenticate" challenge).
struct BearerOptions {
  std::vector<std::string> requiredScopes;
  std::string resourceMetadataUrl;
  // When set, the metadata URL follows the base URL each request reached (`configuredBase` is the
  // base `resourceMetadataUrl` was built on).
  PublicBaseFn publicBase;
  std::string configuredBase;
};

// A refused request: the status and the plain-text message.
struct TokenRefusal {
  int status = 401;
  std::string message;
  // The challenge's error code: "invalid_token" for a token that is unknown, expired or revoked,
  // "insufficient_scope"; empty when no token was presented.
  std::string error;
};

using TokenVerdict = std::variant<TokenInfo, TokenRefusal>;

// The "WWW-Authenticate" value for `options`: "Bearer " and the parameters resource_metadata,
// scope and (when given) error, quoted, joined by ", ".
std::string BearerChallenge(const BearerOptions& options, const std::string& error = "");

// The token of an "Authorization" header "Bearer <token>" (scheme in any case), or nothing.
std::optional<std::string> BearerToken(const std::string& authorization);

class TokenCheck {
 public:
  // `neverWaits`: the verifier never waits (no network), so the check may run on an io thread.
  TokenCheck(TokenVerifier verify, std::optional<BearerOptions> options, bool neverWaits);

  // The "Authorization" header must carry "Bearer <token>" that the verifier accepts, with the
  // required scopes and a future expiration.
  TokenVerdict Evaluate(const http::Request& r) const;
  // Evaluates once and keeps the verdict on the request for Wrap; true when the request is refused.
  bool Precheck(http::Request& r) const;
  // Wraps `next`: refusals are plain-text answers (with the challenge on 401 and 403 when there are
  // options; a token that could not be checked is 503 without it, so clients keep their tokens);
  // an accepted request carries its TokenInfo under kTokenInfoKey.
  http::Handler Wrap(http::Handler next) const;
  bool NeverWaits() const { return neverWaits_; }

 private:
  TokenVerifier verify_;
  std::optional<BearerOptions> options_;
  bool neverWaits_;
};

// The static-token verifier: accepts exactly `token` (compared in constant time); 24 hours of
// validity, no scopes.
TokenVerifier verifyToken(std::string token);

}  // namespace quivra::auth

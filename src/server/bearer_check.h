#pragma once
// The bearer-token check in front of the MCP endpoint, with pluggable verifiers. The static-token
// verifier lives here; introspection and the built-in authorization server add their own.
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "http/request.h"

namespace quivra::server {

struct TokenInfo {
  std::vector<std::string> scopes;
  std::optional<std::chrono::system_clock::time_point> expiration;
  std::string userId;
  // Built-in OAuth: "token" (the presented text); the stored record travels in `authToken`.
  boost::json::object extra;
  std::shared_ptr<const void> authToken;  // the stored access-token record, owned by the auth module
};

// Context key under which the check leaves the TokenInfo for the rest of the request.
inline const std::string kTokenInfoKey = "quivra.token_info";

struct TokenError {
  enum Kind { kInvalidToken, kOAuth, kOther } kind = kOther;
  std::string message;
};

using TokenVerifier =
    std::function<std::variant<TokenInfo, TokenError>(const Context&, const std::string& token, const http::Request&)>;

struct BearerOptions {
  std::vector<std::string> requiredScopes;
  std::string resourceMetadataUrl;
};

// Wraps `next`: the "Authorization" header must carry "Bearer <token>" that `verify` accepts,
// with the required scopes and a future expiration. Refusals are plain-text answers.
http::Handler RequireBearerToken(TokenVerifier verify, std::optional<BearerOptions> options, http::Handler next);

// Accepts exactly `token` (compared in constant time); 24 hours of validity, no scopes.
TokenVerifier StaticTokenVerifier(std::string token);

// True when the request's "Authorization" header carries a bearer token `verify` accepts (the
// cheap pre-check of a verifier that never waits).
bool StaticTokenAccepted(const TokenVerifier& verify, const http::Request& r);

}  // namespace quivra::server

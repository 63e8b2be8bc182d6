#pragma once
// The token verifiers of the two OAuth-based methods: introspection at an identity provider and
// the tokens of the built-in authorization server.
#include <chrono>
#include <cstddef>
#include <memory>

#include "auth/token_check.h"
#include "config/config.h"
#include "storage/auth/auth_storage.h"

namespace quivra::auth {

// Bounds of one introspection call; the defaults are stated in the README.
struct IntrospectionLimits {
  std::chrono::milliseconds timeout{5000};  // the whole call, connection included
  size_t maxAnswerBytes = 64 << 10;
};

// POSTs the token to the configured introspection endpoint (form "token" and "token_type_hint",
// basic authentication with the configured client id and secret) on every check. A slow or
// failing provider, a status other than 200 and an unreadable answer refuse the request with 500;
// an inactive token with 401 "invalid token".
TokenVerifier IntrospectionVerifier(config::ExternalAuthConfig conf, IntrospectionLimits limits = {});

// Looks the token up in the authorization storage: scopes from the stored pair, expiration at its
// issue time plus its lifetime, and the pair itself for the request's handlers.
TokenVerifier OAuthTokenVerifier(std::shared_ptr<storage::AuthStorage> storage);

// Splits at single spaces (empty parts kept, so "a  b" has an empty part).
std::vector<std::string> SplitScope(const std::string& scope);

}  // namespace quivra::auth

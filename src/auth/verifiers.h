#pragma once
// The token verifiers of the two OAuth-based methods: introspection at an identity provider
// (auth/introspection.h) and the tokens of the built-in authorization server.
#include <chrono>
#include <cstddef>
#include <memory>

#include "auth/introspection.h"
#include "auth/token_check.h"
#include "config/config.h"
#include "storage/auth/auth_storage.h"

namespace quivra::auth {

// The built-in verifier: looks the token up in the authorization storage; scopes from the stored
// pair, expiration at its issue time plus its lifetime, and the pair itself for the request's
// handlers.
TokenVerifier verifyTokenOAuth(std::shared_ptr<storage::AuthStorage> storage);

// Splits at single spaces (empty parts kept, so "a  b" has an empty part).
std::vector<std::string> SplitScope(const std::string& scope);

}  // namespace quivra::auth

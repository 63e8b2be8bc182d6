/*
 * Checks tokens of the built-in authorization server by looking them up in its storage. The stored
 * pair supplies the scopes and expiration, which the verifier returns unjudged for TokenCheck to
 * test.
 */
#include "auth/verifiers.h"

#include "util/log.h"

namespace quivra::auth {

std::vector<std::string> SplitScope(const std::string& scope) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t sp = scope.find(' ', start);
    // The part after the last space is added before returning, so an empty scope gives one empty
    // string, not an empty list.
    out.push_back(scope.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) return out;
    start = sp + 1;
  }
}

TokenVerifier verifyTokenOAuth(std::shared_ptr<storage::AuthStorage> storage) {
  return [storage = std::move(storage)](const Context&, const std::string& token,
                                        const http::Request&) -> std::variant<TokenInfo, TokenError> {
    auto pair = storage->GetAuthToken(token);
    if (!pair) {
      log::Err("Error getting auth token", {{"error", pair.error()}});
      // Only a token the storage does not know is invalid; an unreachable storage is an outage.
      if (pair.error().kind() != ErrorKind::kNotFound)
        return TokenError{TokenError::kUnavailable, "authorization storage unavailable"};
      return TokenError{TokenError::kInvalidToken, "invalid access token"};
    }
    TokenInfo info;
    info.scopes = SplitScope((*pair)->Scope);
    info.expiration = (*pair)->ExpiresAt();
    info.token = token;
    // Shares the stored record, so later handlers can use it without a second lookup.
    info.authToken = *pair;
    return info;
  };
}

}  // namespace quivra::auth

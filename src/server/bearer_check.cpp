/*
 * Guards an HTTP handler with a bearer-token check and answers refusals in plain text. The wrapper
 * takes the token from the Authorization header, hands it to the verifier, then checks scopes and
 * expiration itself on the TokenInfo that comes back. When these checks pass, it stores the
 * TokenInfo in the request's context and calls the next handler, which can read it from there. The
 * static verifier plugs into the same path by comparing SHA-256 digests.
 */
#include "server/bearer_check.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <sstream>

namespace quivra::server {

namespace {

// Produces a quoted header parameter: a quote or backslash inside the value gets a backslash
// before it, so a"b comes out as "a\"b".
std::string quoteParam(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

void refuse(http::ResponseWriter& w, int status, const std::string& msg, const std::optional<BearerOptions>& o) {
  // The challenge header is limited to 401 and 403 with options present; a 400 or 500 carries only
  // the message.
  if (o && (status == 401 || status == 403)) {
    std::vector<std::string> params;
    if (!o->resourceMetadataUrl.empty()) params.push_back("resource_metadata=" + quoteParam(o->resourceMetadataUrl));
    if (!o->requiredScopes.empty()) {
      std::string scopes;
      for (const auto& s : o->requiredScopes) scopes += (scopes.empty() ? "" : " ") + s;
      params.push_back("scope=" + quoteParam(scopes));
    }
    std::string value = "Bearer ";
    for (size_t i = 0; i < params.size(); ++i) value += (i ? ", " : "") + params[i];
    w.Header().Set("WWW-Authenticate", value);
  }
  http::TextError(w, msg, status);
}

}  // namespace

namespace {
// The token of "Bearer <token>" (scheme in any case), or nothing.
std::optional<std::string> bearerToken(const http::Request& r) {
  std::istringstream in(r.headers.Get("Authorization"));
  // Splitting on whitespace means a token containing a space yields three fields and counts as no
  // token.
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  std::string scheme = fields.empty() ? "" : fields[0];
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (fields.size() != 2 || scheme != "bearer") return std::nullopt;
  return fields[1];
}
}  // namespace

bool StaticTokenAccepted(const TokenVerifier& verify, const http::Request& r) {
  auto token = bearerToken(r);
  return token && std::holds_alternative<TokenInfo>(verify(Context::Background(), *token, r));
}

http::Handler RequireBearerToken(TokenVerifier verify, std::optional<BearerOptions> options, http::Handler next) {
  return [verify = std::move(verify), options = std::move(options), next = std::move(next)](http::ResponseWriter& w,
                                                                                           http::Request& r) {
    auto token = bearerToken(r);
    if (!token) return refuse(w, 401, "no bearer token", options);
    auto verdict = verify(r.ctx, *token, r);
    if (auto* e = std::get_if<TokenError>(&verdict)) {
      int status = e->kind == TokenError::kInvalidToken ? 401 : e->kind == TokenError::kOAuth ? 400 : 500;
      return refuse(w, status, e->message, options);
    }
    auto& info = std::get<TokenInfo>(verdict);
    if (options) {
      for (const auto& s : options->requiredScopes)
        if (std::find(info.scopes.begin(), info.scopes.end(), s) == info.scopes.end())
          return refuse(w, 403, "insufficient scope", options);
    }
    // A missing expiration is refused, not read as unlimited, so a verifier must set one.
    if (!info.expiration) return refuse(w, 401, "token missing expiration", options);
    if (*info.expiration < std::chrono::system_clock::now()) return refuse(w, 401, "token expired", options);
    // Must precede next(), which receives the changed context; `info` is moved from here on.
    r.ctx = r.ctx.WithValue(kTokenInfoKey, std::move(info));
    next(w, r);
  };
}

TokenVerifier StaticTokenVerifier(std::string token) {
  // Comparing digests keeps the comparison's time independent of the tokens' contents and lengths.
  auto digest = [](const std::string& s) {
    std::string d(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), reinterpret_cast<unsigned char*>(d.data()));
    return d;
  };
  return [want = digest(token), digest](const Context&, const std::string& presented,
                                        const http::Request&) -> std::variant<TokenInfo, TokenError> {
    std::string got = digest(presented);
    // Both digests are 32 bytes, so want.size() fits both buffers whatever length was presented.
    if (CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
      return TokenError{TokenError::kInvalidToken, "invalid auth token"};
    TokenInfo info;
    // Counted from each check, so it satisfies the wrapper's expiration test every time.
    info.expiration = std::chrono::system_clock::now() + std::chrono::hours(24);
    return info;
  };
}

}  // namespace quivra::server

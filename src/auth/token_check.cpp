/*
 * Decides whether a request's bearer token is good enough and answers the refusals. Evaluate
 * extracts the token, runs the pluggable verifier, then checks scopes and expiration. Precheck can
 * do this ahead of time and leave the verdict in the request's context, where the wrapped handler
 * picks it up instead of evaluating again. The wrapped handler records the result, then either
 * writes the refusal or passes the token info on to the next handler. The static-token verifier is
 * one such verifier and needs no network.
 */
#include "auth/token_check.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <sstream>

#include "observability/metrics.h"
#include "util/error_answer.h"

namespace quivra::auth {

namespace {

const std::string kVerdictKey = "quivra.token_verdict";

// Puts a backslash before quotes and backslashes, so a value such as a"b cannot end the quoted
// string early.
std::string quoteParam(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string BearerChallenge(const BearerOptions& o, const std::string& error) {
  std::vector<std::string> params;
  if (!o.resourceMetadataUrl.empty()) params.push_back("resource_metadata=" + quoteParam(o.resourceMetadataUrl));
  if (!o.requiredScopes.empty()) {
    std::string scopes;
    for (const auto& s : o.requiredScopes) scopes += (scopes.empty() ? "" : " ") + s;
    params.push_back("scope=" + quoteParam(scopes));
  }
  if (!error.empty()) params.push_back("error=" + quoteParam(error));
  std::string value = "Bearer ";
  for (size_t i = 0; i < params.size(); ++i) value += (i ? ", " : "") + params[i];
  return value;
}

std::optional<std::string> BearerToken(const std::string& authorization) {
  std::istringstream in(authorization);
  std::vector<std::string> fields;
  // Reading stops at a third field, which is enough to know that the header is malformed; exactly
  // two are accepted.
  for (std::string f; fields.size() < 3 && in >> f;) fields.push_back(f);
  std::string scheme = fields.empty() ? "" : fields[0];
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (fields.size() != 2 || scheme != "bearer") return std::nullopt;
  return fields[1];
}

TokenCheck::TokenCheck(TokenVerifier verify, std::optional<BearerOptions> options, bool neverWaits)
    : verify_(std::move(verify)), options_(std::move(options)), neverWaits_(neverWaits) {}

// Scopes are checked before expiration, so an expired token that also lacks a scope gets 403, not
// 401. A provider outage takes the status that AnswerFor gives for kUnavailable.
TokenVerdict TokenCheck::Evaluate(const http::Request& r) const {
  auto token = BearerToken(r.headers.Get("Authorization"));
  if (!token) return TokenRefusal{401, "no bearer token"};
  auto verdict = verify_(r.ctx, *token, r);
  if (auto* e = std::get_if<TokenError>(&verdict)) {
    switch (e->kind) {
      case TokenError::kInvalidToken: return TokenRefusal{401, e->message, "invalid_token"};
      case TokenError::kOAuth: return TokenRefusal{400, e->message, ""};
      case TokenError::kUnavailable: return TokenRefusal{AnswerFor(ErrorKind::kUnavailable).httpStatus, e->message, ""};
      case TokenError::kOther: break;
    }
    return TokenRefusal{500, e->message, ""};
  }
  auto& info = std::get<TokenInfo>(verdict);
  if (options_) {
    for (const auto& s : options_->requiredScopes)
      if (std::find(info.scopes.begin(), info.scopes.end(), s) == info.scopes.end())
        return TokenRefusal{403, "insufficient scope", "insufficient_scope"};
  }
  // A verifier has to set an expiration for its tokens to pass; an unset one is not read as
  // unlimited.
  if (!info.expiration) return TokenRefusal{401, "token missing expiration", "invalid_token"};
  if (*info.expiration < std::chrono::system_clock::now()) return TokenRefusal{401, "token expired", "invalid_token"};
  return std::move(info);
}

// `r.ctx` is replaced by a context holding the verdict, so the same request object must go on to
// the wrapped handler for the verdict to be reused.
bool TokenCheck::Precheck(http::Request& r) const {
  TokenVerdict v = Evaluate(r);
  bool refused = std::holds_alternative<TokenRefusal>(v);
  r.ctx = r.ctx.WithValue(kVerdictKey, std::move(v));
  return refused;
}

// The returned handler captures `this`, so the TokenCheck must outlive it.
http::Handler TokenCheck::Wrap(http::Handler next) const {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const TokenVerdict* kept = r.ctx.Value<TokenVerdict>(kVerdictKey);
    TokenVerdict verdict = kept ? *kept : Evaluate(r);
    if (auto* refusal = std::get_if<TokenRefusal>(&verdict)) {
      metrics::RecordTokenCheck(refusal->status, refusal->error);
      if (options_ && (refusal->status == 401 || refusal->status == 403)) {
        if (options_->publicBase) {
          // Works on a copy, because `options_` is shared by all requests and the metadata URL
          // differs with the base each one reached.
          BearerOptions o = *options_;
          o.resourceMetadataUrl = RebaseUrl(o.resourceMetadataUrl, o.configuredBase, o.publicBase(r));
          w.Header().Set("WWW-Authenticate", BearerChallenge(o, refusal->error));
        } else {
          w.Header().Set("WWW-Authenticate", BearerChallenge(*options_, refusal->error));
        }
      }
      http::TextError(w, refusal->message, refusal->status);
      return;
    }
    // Status 0 with an empty error records an accepted token.
    metrics::RecordTokenCheck(0, "");
    r.ctx = r.ctx.WithValue(kTokenInfoKey, std::get<TokenInfo>(std::move(verdict)));
    next(w, r);
  };
}

TokenVerifier verifyToken(std::string token) {
  // Comparing digests keeps the comparison's time independent of the tokens' contents and lengths.
  auto digest = [](const std::string& s) {
    std::string d(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), reinterpret_cast<unsigned char*>(d.data()));
    return d;
  };
  return [want = digest(token), digest](const Context&, const std::string& presented,
                                        const http::Request&) -> std::variant<TokenInfo, TokenError> {
    std::string got = digest(presented);
    // Both digests have the same fixed length, so comparing `want.size()` bytes stays within `got`
    // whatever was presented.
    if (CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
      return TokenError{TokenError::kInvalidToken, "invalid auth token"};
    TokenInfo info;
    // Counted anew at each check, so the configured token does not run out; Evaluate would refuse
    // it without an expiration.
    info.expiration = std::chrono::system_clock::now() + std::chrono::hours(24);
    return info;
  };
}

}  // namespace quivra::auth

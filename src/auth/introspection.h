#pragma once
// Token checks at an identity provider (RFC 7662 introspection), with bounded verdict caching and a
// bound on the introspections one client address may have in flight.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "auth/token_check.h"
#include "config/config.h"
#include "util/error.h"

namespace quivra::backends::http {
class RetryingClient;
}

namespace quivra::auth {

// Bounds of introspection; the defaults are stated in the README.
struct IntrospectionLimits {
  std::chrono::milliseconds timeout{5000};  // the whole call, connection included
  size_t maxAnswerBytes = 64 << 10;
  // How long a verdict is reused: an active token's never past its "exp"; an inactive token's
  // briefly, so that a bogus token sent again does not reach the provider again.
  std::chrono::seconds activeFor{60};
  std::chrono::seconds inactiveFor{10};
  size_t maxVerdicts = 10000;          // cached verdicts; the oldest are dropped first
  size_t maxVerdictBytes = 4096;       // a verdict with more scope and subject text is not cached
  size_t maxInFlightPerAddress = 4;    // introspections one client address may have running
  size_t maxInFlight = 64;             // introspections running for every address together
};

// What the provider said of a token.
struct IntrospectionVerdict {
  bool active = false;
  TokenInfo info;  // when active
};

// Reads an introspection answer: a JSON object whose "active" is a boolean, "scope" a text, "exp"
// and "iat" integers, "sub" a text (null counts as absent; other members are ignored). An object
// with a member named twice anywhere is refused, as readers disagree on which one counts. Without
// "exp", an active token expires `maxLifetime` after its "iat" (or after `now` without one, or one
// in the future); a `maxLifetime` of 0 makes such a token expired.
Result<IntrospectionVerdict> ReadIntrospectionAnswer(std::string_view body, std::chrono::system_clock::time_point now,
                                                     std::chrono::seconds maxLifetime);

// The client address of "ip:port" or "[ipv6]:port": the part before the port.
std::string ClientAddress(std::string_view remoteAddr);

// The introspection verifier: POSTs the token to the configured endpoint (form "token" and
// "token_type_hint", basic authentication with the configured client id and secret) through the
// shared HTTP client, without retries or redirects. Concurrent checks of one token share one call.
// Refusals: an inactive token 401 "invalid token"; a provider that cannot be reached, times out or
// answers 408, 429 or 5xx 503; another status 500 "introspection failed with status N"; a malformed
// answer 500; a client address with `maxInFlightPerAddress` introspections running, or
// `maxInFlight` running in all, 503.
TokenVerifier verifyTokenExternalAuth(config::ExternalAuthConfig conf, IntrospectionLimits limits = {},
                                      std::shared_ptr<backends::http::RetryingClient> client = nullptr);

}  // namespace quivra::auth

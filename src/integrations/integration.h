#pragma once
// Built-in integrations: third-party services whose OAuth consent rides along the server's own
// authorization and whose tools act for the signed-in user with the third party's token.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/context.h"
#include "util/error.h"

namespace quivra::mcp {
class Engine;
}

namespace quivra::integrations {

// An OAuth 2.0 token of a third party, stored with the token pair the server issues.
struct OAuthToken {
  std::string accessToken;
  std::string tokenType;
  std::string refreshToken;
  std::optional<std::chrono::system_clock::time_point> expiry;  // none: unknown, never expires
  int64_t expiresIn = 0;                                          // seconds; 0 when not given

  // Expired, or expiring within the next ten seconds (a token is renewed slightly early).
  bool Expired(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

// The stored form: "access_token", "token_type" (left out when empty), "refresh_token" (left out
// when empty), "expiry" (RFC 3339, always written; the zero time when unknown), "expires_in" (left
// out when 0).
boost::json::object ToJson(const OAuthToken& token);
Result<OAuthToken> OAuthTokenFromJson(const boost::json::value& v);

// The request-context key under which the integration's token of the caller travels to the tools.
inline const std::string IntegrationTokenKey = "integration_token";

class Integration {
 public:
  virtual ~Integration() = default;
  // The consent page of the third party for `state`; empty when the integration has none.
  virtual std::string GetOAuthRedirectURL(const std::string& state) const = 0;
  // Trades the code the third party returned for its token.
  virtual Result<OAuthToken> ExchangeOauthCode(const Context& ctx, const std::string& code) = 0;
  // Registers the integration's tools; `redirectUrl` is where the third party sends the browser back.
  virtual Status LoadMCP(mcp::Engine& engine, const std::string& redirectUrl) = 0;
};

// The integration of a configuration's integration record; an unknown type is
// "unsupported integration type: <type>".
Result<std::shared_ptr<Integration>> GetIntegration(const config::IntegrationConfig& record);

}  // namespace quivra::integrations

#pragma once
// A built-in connector with an OAuth consent of its own: the authorization server sends the
// user's browser to the integration's consent page and stores the integration's token with the
// tokens it issues, so that the integration's tools can act for that user.
#include <memory>
#include <string>

#include "config/config.h"
#include "storage/auth/auth_records.h"
#include "util/context.h"
#include "util/error.h"

namespace quivra::mcp {
class Engine;
}

namespace quivra::integrations {

class Integration {
 public:
  virtual ~Integration() = default;
  // The consent page for `state` (returned unchanged to the callback route); empty when the
  // integration has no consent step.
  virtual std::string GetOAuthRedirectURL(const std::string& state) = 0;
  // The same, and with `askConsent` the user is asked again even when the third party remembers an
  // earlier consent (the client has not been approved by that account yet).
  virtual std::string GetOAuthRedirectURL(const std::string& state, bool askConsent) {
    (void)askConsent;
    return GetOAuthRedirectURL(state);
  }
  // A stable name of the account the token belongs to, so that approvals can be remembered per
  // user; empty when the integration cannot tell.
  virtual Result<std::string> UserIdentity(const Context& ctx, const storage::OAuthToken& token) {
    (void)ctx;
    (void)token;
    return std::string();
  }
  // Exchanges the code the consent page returned for the integration's token.
  virtual Result<storage::OAuthToken> ExchangeOauthCode(const Context& ctx, const std::string& code) = 0;
  // Registers the integration's tools; `redirectUrl` is where the third party sends the browser back.
  virtual Status LoadMCP(mcp::Engine& engine, const std::string& redirectUrl) = 0;
};

// The integration of a configuration's integration record; an unknown type is
// "unsupported integration type: <type>".
Result<std::shared_ptr<Integration>> GetIntegration(const config::IntegrationConfig& record);

}  // namespace quivra::integrations

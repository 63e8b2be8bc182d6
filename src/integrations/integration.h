#pragma once
// A built-in connector with an OAuth consent of its own: the authorization server sends the
// user's browser to the integration's consent page and stores the integration's token with the
// tokens it issues, so that the integration's tools can act for that user.
#include <string>

#include "storage/auth/auth_records.h"
#include "util/context.h"
#include "util/error.h"

namespace quivra::integrations {

class Integration {
 public:
  virtual ~Integration() = default;
  // The consent page for `state` (returned unchanged to the callback route); empty when the
  // integration has no consent step.
  virtual std::string GetOAuthRedirectURL(const std::string& state) = 0;
  // Exchanges the code the consent page returned for the integration's token.
  virtual Result<storage::OAuthToken> ExchangeOauthCode(const Context& ctx, const std::string& code) = 0;
};

}  // namespace quivra::integrations

#pragma once
// Where the authorization server keeps its registered clients, pending authorizations (flows)
// and issued token pairs. Implementations are safe for concurrent use.
#include <memory>
#include <string>

#include "storage/auth/auth_records.h"
#include "util/error.h"

namespace quivra::storage {

class AuthStorage {
 public:
  virtual ~AuthStorage() = default;

  // Stores a registered client under its id.
  virtual Status AddClient(const RegisterResponse& client) = 0;
  // The client, or an error of kind kNotFound ("client not found") once it is unknown or expired.
  virtual Result<RegisterResponse> GetClient(const std::string& clientId) = 0;
  virtual void DeleteClient(const std::string& clientId) = 0;

  // Stores the flow under its client's id, replacing that client's earlier flow.
  virtual Status AddOAuthFlow(const OauthFlow& flow) = 0;
  // Stores the flow under `key` (an integration's state). Flow keys share one key space.
  virtual Status AddOAuthFlowByCode(const std::string& key, const OauthFlow& flow) = 0;
  // The flow under `key`, or kNotFound ("client flow not found").
  virtual Result<OauthFlow> GetOAuthFlow(const std::string& key) = 0;
  // Stores the flow under its authorization code and under its client's id.
  virtual Status UpdateOAuthFlow(const OauthFlow& flow) = 0;
  virtual void DeleteOAuthFlow(const std::string& key) = 0;
  // Removes the flow under `key` (and its copy under the code) when its code is `code`, in one
  // step: of two exchanges of one code only one succeeds; the other gets kNotFound.
  virtual Status ConsumeOAuthFlow(const std::string& key, const std::string& code) = 0;

  // Stores the pair under its access token and its refresh token.
  virtual Status AddAuthToken(const AuthToken& token) = 0;
  // The pair found by its access token only: kNotFound ("access token not found"), or an error
  // once the access token's lifetime has passed.
  virtual Result<std::shared_ptr<const AuthToken>> GetAuthToken(const std::string& accessToken) = 0;
  // The pair found by its refresh token only, or kNotFound ("refresh token not found").
  virtual Result<std::shared_ptr<const AuthToken>> GetRefreshToken(const std::string& refreshToken) = 0;
  // Takes the pair of `oldRefreshToken` away (both its tokens) and stores `next`, in one step: of
  // two refreshes with one refresh token only one succeeds; the other, and a refresh token that
  // is unknown, get kNotFound and store nothing.
  virtual Status RefreshToken(const std::string& oldRefreshToken, const AuthToken& next) = 0;
  // Removes the pair of the access token (both its tokens); unknown tokens change nothing.
  virtual void DeleteAuthToken(const std::string& accessToken) = 0;

  // True when no operation waits (no network): the token check may then run on an io thread.
  virtual bool NeverWaits() const { return false; }
};

}  // namespace quivra::storage

#pragma once
// The authorization storage in Redis, shared by every process of a deployment. Clients and flows
// live as long as the client's secret; access tokens for their lifetime; refresh tokens as long as
// their client's secret (without expiry once it has passed). Expiry is left to Redis.
//
// Thread-safe: every operation is one or a few commands on the shared client (blocking calls, so
// callers run on worker threads). Taking a flow's code and taking a refresh token are atomic in
// Redis, so of two concurrent exchanges or refreshes only one wins.
#include <memory>
#include <string>

#include "storage/auth/auth_storage.h"

namespace quivra::storage {

namespace redis {
class Client;
}

class RedisAuthStorage final : public AuthStorage {
 public:
  explicit RedisAuthStorage(std::shared_ptr<redis::Client> client);

  Status AddClient(const RegisterResponse& client) override;
  Result<RegisterResponse> GetClient(const std::string& clientId) override;
  void DeleteClient(const std::string& clientId) override;

  Status AddOAuthFlow(const OauthFlow& flow) override;
  Status AddOAuthFlowByCode(const std::string& key, const OauthFlow& flow) override;
  Result<OauthFlow> GetOAuthFlow(const std::string& key) override;
  Status UpdateOAuthFlow(const OauthFlow& flow) override;
  void DeleteOAuthFlow(const std::string& key) override;
  Status ConsumeOAuthFlow(const std::string& key, const std::string& code) override;

  Status AddAuthToken(const AuthToken& token) override;
  Result<std::shared_ptr<const AuthToken>> GetAuthToken(const std::string& accessToken) override;
  Result<std::shared_ptr<const AuthToken>> GetRefreshToken(const std::string& refreshToken) override;
  Status RefreshToken(const std::string& oldRefreshToken, const AuthToken& next) override;
  void DeleteAuthToken(const std::string& accessToken) override;

  // Key layout.
  static std::string ClientKey(const std::string& clientId);
  static std::string FlowKey(const std::string& key);
  static std::string TokenKey(const std::string& accessToken);
  static std::string RefreshKey(const std::string& refreshToken);

 private:
  Status set(const std::string& key, const std::string& value, int64_t ttlSeconds);
  Result<std::string> get(const std::string& key, const char* notFound);
  void del(const std::string& key, const char* failureMessage, bool asError);

  std::shared_ptr<redis::Client> client_;
};

}  // namespace quivra::storage

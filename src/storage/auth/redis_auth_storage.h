#pragma once
// The authorization storage in Redis, shared by every process of a deployment. Each kind of record
// has a key prefix of its own; every record carries an expiry (no time left: not written). Caps:
// the clients of the whole deployment and of each registering address are counted in sorted sets
// (scored by expiry, so expired members drop out), and so are each client's flows, approvals and
// token pairs; a client at its share loses its own oldest entry. Inserts that count are Lua
// scripts, so the count and the write cannot drift apart.
//
// Thread-safe: every operation is one or a few commands on the shared client (blocking calls, so
// callers run on worker threads). Taking a flow and taking a refresh token are atomic in Redis,
// so of two concurrent exchanges or refreshes only one wins.
#include <memory>
#include <string>
#include <vector>

#include "storage/auth/auth_storage.h"

namespace quivra::storage {

namespace redis {
class Client;
}

class RedisAuthStorage final : public AuthStorage {
 public:
  RedisAuthStorage(std::shared_ptr<redis::Client> client, AuthLimits limits = {});

  Status AddClient(const RegisterResponse& client, const std::string& address) override;
  Result<RegisterResponse> GetClient(const std::string& clientId) override;
  void DeleteClient(const std::string& clientId) override;

  Status PutFlow(FlowSpace space, const std::string& key, const OauthFlow& flow) override;
  Result<OauthFlow> GetFlow(FlowSpace space, const std::string& key) override;
  Result<OauthFlow> TakeFlow(FlowSpace space, const std::string& key) override;

  Status PutApproval(const std::string& subject, const RegisterResponse& client, const std::string& value) override;
  Result<std::string> GetApproval(const std::string& subject, const std::string& clientId) override;

  Status AddAuthToken(const AuthToken& token) override;
  Result<std::shared_ptr<const AuthToken>> GetAuthToken(const std::string& accessToken) override;
  Result<std::shared_ptr<const AuthToken>> GetRefreshToken(const std::string& refreshToken) override;
  Status RefreshToken(const std::string& oldRefreshToken, const AuthToken& next) override;
  Result<std::string> GetRotated(const std::string& oldRefreshToken) override;
  void DeleteAuthToken(const std::string& accessToken) override;

  // Key layout.
  static std::string ClientKey(const std::string& clientId);
  static std::string FlowKey(FlowSpace space, const std::string& key);
  static std::string ApprovalKey(const std::string& subject, const std::string& clientId);
  static std::string TokenKey(const std::string& accessToken);
  static std::string RefreshKey(const std::string& refreshToken);
  static std::string RotatedKey(const std::string& refreshToken);
  static std::string TokensOfClientKey(const std::string& clientId);

 private:
  Result<std::string> get(const std::string& key, const char* notFound);
  void del(const std::string& key, const char* failureMessage);
  Result<std::shared_ptr<const AuthToken>> pairAt(const std::string& key, const char* notFound);

  std::shared_ptr<redis::Client> client_;
  const AuthLimits limits_;
};

}  // namespace quivra::storage

#pragma once
// The authorization storage in process memory. Clients expire with their secret, flows with their
// client or their code's lifetime, whichever comes first; token pairs are swept once both their
// access token and their refresh token have expired. Each table has a cap (InMemoryAuthLimits);
// an insert into a full table, after a sweep, fails.
//
// Thread-safe: each table has a reader-writer lock of its own (clientsMutex_, flowsMutex_,
// tokensMutex_); no operation holds two.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "storage/auth/auth_storage.h"

namespace quivra::storage {

struct InMemoryAuthLimits {
  size_t maxClients = 10000;
  size_t maxFlows = 20000;
  size_t maxTokenPairs = 100000;
};

class InMemoryAuthStorage final : public AuthStorage {
 public:
  explicit InMemoryAuthStorage(InMemoryAuthLimits limits = {});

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

  bool NeverWaits() const override { return true; }

  // Entries held now (tests, metrics).
  size_t ClientCount() const;
  size_t FlowCount() const;
  size_t TokenPairCount() const;

 private:
  struct ClientEntry {
    RegisterResponse client;
    int64_t expiresAt = 0;  // seconds since 1970; 0: never
  };
  struct FlowEntry {
    OauthFlow flow;
    int64_t expiresAt = 0;
  };
  struct Pair {
    std::shared_ptr<const AuthToken> token;
    int64_t refreshExpiresAt = 0;  // 0: never
  };

  Status putFlow(const std::string& key, const OauthFlow& flow);  // takes flowsMutex_
  Status putPair(const AuthToken& token);                          // under tokensMutex_
  void sweepClients(int64_t now);                                  // under clientsMutex_
  void sweepFlows(int64_t now);                                    // under flowsMutex_
  void sweepTokens(int64_t now);                                   // under tokensMutex_

  const InMemoryAuthLimits limits_;
  mutable std::shared_mutex clientsMutex_;
  std::unordered_map<std::string, ClientEntry> clients_;
  int64_t clientsSweptAt_ = 0;
  mutable std::shared_mutex flowsMutex_;
  std::unordered_map<std::string, FlowEntry> flows_;
  int64_t flowsSweptAt_ = 0;
  mutable std::shared_mutex tokensMutex_;
  std::unordered_map<std::string, std::shared_ptr<Pair>> byAccess_;
  std::unordered_map<std::string, std::shared_ptr<Pair>> byRefresh_;
  int64_t tokensSweptAt_ = 0;
};

}  // namespace quivra::storage

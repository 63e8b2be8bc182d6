// The authorization storage in Redis against a real redis-server on a loopback port.
#include "storage/auth/redis_auth_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "storage/redis/client.h"
#include "support/redis_server.h"

namespace quivra::storage {
namespace {

using namespace std::chrono_literals;
using testing::RedisServer;

class RedisAuthStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Running()) << server_.Error();
    auto o = redis::ParseAddr(server_.Addr());
    ASSERT_TRUE(o.ok());
    auto c = redis::Client::Connect(*o);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = *c;
    a_ = std::make_unique<RedisAuthStorage>(client_);
    // A second process of the same deployment: its own client, the same Redis.
    auto c2 = redis::Client::Connect(*o);
    ASSERT_TRUE(c2.ok());
    client2_ = *c2;
    b_ = std::make_unique<RedisAuthStorage>(client2_);
  }

  int64_t ttl(const std::string& key) { return std::stoll(server_.Cli({"TTL", key})); }

  static RegisterResponse Client(std::string id, int64_t secretLifetime) {
    RegisterResponse c;
    c.ClientID = std::move(id);
    c.ClientSecret = "secret";
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    c.ClientIDIssuedAt = now;
    c.ClientSecretExpiresAt = secretLifetime ? now + secretLifetime : 0;
    c.Metadata.RedirectURIs = {"http://127.0.0.1:1/cb"};
    return c;
  }

  static AuthToken Pair(std::string access, std::string refresh, uint64_t expiresIn, const RegisterResponse& c) {
    AuthToken t;
    t.AccessToken = std::move(access);
    t.TokenType = "Bearer";
    t.ExpiresIn = expiresIn;
    t.RefreshToken = std::move(refresh);
    t.Scope = "read";
    t.Client = c;
    t.IssuedAt = std::chrono::system_clock::now();
    return t;
  }

  RedisServer server_;
  std::shared_ptr<redis::Client> client_, client2_;
  std::unique_ptr<RedisAuthStorage> a_, b_;
};

TEST_F(RedisAuthStorageTest, KeysJsonAndLifetimes) {
  auto c = Client("c1", 1800);
  ASSERT_TRUE(a_->AddClient(c).ok());
  EXPECT_NEAR(ttl(RedisAuthStorage::ClientKey("c1")), 1800, 2);
  EXPECT_EQ(server_.Cli({"KEYS", "auth:oauth-client:*"}).size(), std::string("auth:oauth-client:").size() + 32);
  auto got = b_->GetClient("c1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->ClientSecret, "secret");
  EXPECT_EQ(b_->GetClient("nobody").error().kind(), ErrorKind::kNotFound);

  OauthFlow f;
  f.RegisteredClient = c;
  f.RedirectURI = "http://127.0.0.1:1/cb";
  f.CodeChallenge = "x";
  f.CodeChallengeMethod = "S256";
  f.AuthCode = "code-1";
  ASSERT_TRUE(a_->UpdateOAuthFlow(f).ok());
  EXPECT_NEAR(ttl(RedisAuthStorage::FlowKey("c1")), 1800, 2);
  EXPECT_EQ(b_->GetOAuthFlow("c1")->AuthCode, "code-1");
  EXPECT_EQ(b_->GetOAuthFlow("code-1")->AuthCode, "code-1");
  EXPECT_EQ(b_->GetOAuthFlow("other").error().message(), "client flow not found");

  ASSERT_TRUE(a_->AddAuthToken(Pair("at-1", "rt-1", 3600, c)).ok());
  EXPECT_NEAR(ttl(RedisAuthStorage::TokenKey("at-1")), 3600, 2);
  EXPECT_NEAR(ttl(RedisAuthStorage::RefreshKey("rt-1")), 1800, 2);
  auto forever = Client("c2", 0);
  ASSERT_TRUE(a_->AddAuthToken(Pair("at-2", "rt-2", 3600, forever)).ok());
  EXPECT_EQ(ttl(RedisAuthStorage::RefreshKey("rt-2")), -1);  // no expiry

  // A token issued by one process is accepted by another; the kinds are not interchangeable.
  auto pair = b_->GetAuthToken("at-1");
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  EXPECT_EQ((*pair)->RefreshToken, "rt-1");
  EXPECT_EQ(b_->GetAuthToken("rt-1").error().message(), "access token not found");
  EXPECT_EQ(b_->GetRefreshToken("at-1").error().message(), "refresh token not found");
  EXPECT_TRUE(b_->GetRefreshToken("rt-1").ok());

  b_->DeleteAuthToken("at-1");
  EXPECT_FALSE(a_->GetAuthToken("at-1").ok());
  EXPECT_FALSE(a_->GetRefreshToken("rt-1").ok());
  a_->DeleteAuthToken("unknown");  // changes nothing, reports nothing
  EXPECT_TRUE(a_->GetAuthToken("at-2").ok());
}

TEST_F(RedisAuthStorageTest, ACodeAndARefreshTokenAreTakenOnce) {
  auto c = Client("c1", 1800);
  OauthFlow f;
  f.RegisteredClient = c;
  f.AuthCode = "code-1";
  ASSERT_TRUE(a_->UpdateOAuthFlow(f).ok());
  EXPECT_FALSE(a_->ConsumeOAuthFlow("c1", "wrong").ok());
  EXPECT_TRUE(a_->GetOAuthFlow("c1").ok());  // a wrong code leaves the flow alone

  ASSERT_TRUE(a_->AddAuthToken(Pair("at-1", "rt-1", 3600, c)).ok());
  std::atomic<int> codeWins{0}, refreshWins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto& s = i % 2 ? *a_ : *b_;
      if (s.ConsumeOAuthFlow("c1", "code-1").ok()) ++codeWins;
      auto next = Pair("at-new-" + std::to_string(i), "rt-new-" + std::to_string(i), 3600, c);
      if (s.RefreshToken("rt-1", next).ok()) ++refreshWins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(codeWins, 1);
  EXPECT_EQ(refreshWins, 1);
  EXPECT_FALSE(a_->GetOAuthFlow("c1").ok());
  EXPECT_FALSE(a_->GetOAuthFlow("code-1").ok());
  EXPECT_FALSE(a_->GetAuthToken("at-1").ok());  // the old pair went with its refresh token
  EXPECT_EQ(a_->RefreshToken("unknown", Pair("x", "y", 60, c)).error().kind(), ErrorKind::kNotFound);
  EXPECT_FALSE(a_->GetAuthToken("x").ok());  // and stored nothing
}

TEST_F(RedisAuthStorageTest, RedisAwayIsAnErrorNotAHang) {
  server_.Stop();
  auto start = std::chrono::steady_clock::now();
  auto r = a_->GetAuthToken("at-1");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable) << r.error().message();
  EXPECT_FALSE(a_->AddClient(Client("c9", 10)).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace quivra::storage

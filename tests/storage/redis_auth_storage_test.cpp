// The authorization storage in Redis against a real redis-server on a loopback port.
#include "storage/auth/redis_auth_storage.h"

#include "auth_storage_contract.h"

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

// Two storages with separate connections to one server stand for two processes, so what a_ writes
// and b_ reads must have gone through Redis. GoogleTest builds the fixture anew for each test,
// which gives each its own server object and lets one test stop the server without touching the
// others.
class RedisAuthStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the bodies use the pointers
    // without checking them.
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

  // Whole seconds left, or Redis's own markers: -1 for a key without expiry and -2 for a key that
  // does not exist.
  int64_t ttl(const std::string& key) { return std::stoll(server_.Cli({"TTL", key})); }

  // A secretLifetime of 0 stores an expiry of 0, which means the client never expires. In
  // contract::Client a 0 means expired now.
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

  // Members are destroyed in reverse order, so the storages go first, then the clients, and the
  // server last.
  RedisServer server_;
  std::shared_ptr<redis::Client> client_, client2_;
  std::unique_ptr<RedisAuthStorage> a_, b_;
};

TEST_F(RedisAuthStorageTest, Contract) {
  struct {
    const char* name;
    void (*run)(AuthStorage&);
  } cases[] = {
      {"key spaces and single use", contract::KeySpacesAndSingleUse},
      {"lifetimes never become forever", contract::LifetimesNeverBecomeForever},
      {"rotation is remembered and atomic", contract::RotationIsRememberedAndAtomic},
      {"bounded by client and address", contract::BoundedByClientAndAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The entries and counts live in Redis, so a new storage object alone would still meet the
    // clients and registrations of the case before.
    server_.Cli({"FLUSHALL"});
    RedisAuthStorage s(client_, contract::SmallLimits());
    c.run(s);
  }
}

TEST_F(RedisAuthStorageTest, KeysAndLifetimesInRedis) {
  auto c = Client("c1", 1800);
  ASSERT_TRUE(a_->AddClient(c, "10.0.0.1").ok());
  // The margin of 2 allows for whole-second rounding and the time the calls take.
  EXPECT_NEAR(ttl(RedisAuthStorage::ClientKey("c1")), 1800, 2);
  auto got = b_->GetClient("c1");  // another process of the deployment
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->ClientSecret, "secret");

  OauthFlow f;
  f.RegisteredClient = c;
  f.AuthCode = "code-1";
  ASSERT_TRUE(a_->PutFlow(FlowSpace::kCode, "code-1", f).ok());
  // A code gets 600 seconds although its client has 1800 left.
  EXPECT_NEAR(ttl(RedisAuthStorage::FlowKey(FlowSpace::kCode, "code-1")), 600, 2);
  EXPECT_EQ(b_->TakeFlow(FlowSpace::kCode, "code-1")->AuthCode, "code-1");

  ASSERT_TRUE(a_->AddAuthToken(Pair("at-1", "rt-1", 3600, c)).ok());
  EXPECT_NEAR(ttl(RedisAuthStorage::TokenKey("at-1")), 3600, 2);
  // The refresh token ends with its client, after 1800 seconds, even though the access token
  // beside it was given 3600.
  EXPECT_NEAR(ttl(RedisAuthStorage::RefreshKey("rt-1")), 1800, 2);
  // A client that never expires still gets a bounded refresh token; a lifetime of 0 is not "forever".
  ASSERT_TRUE(a_->AddAuthToken(Pair("at-2", "rt-2", 0, Client("c2", 0))).ok());
  EXPECT_NEAR(ttl(RedisAuthStorage::RefreshKey("rt-2")), 30 * 86400, 2);
  // The key is still there with a positive lifetime, yet the lookup below refuses the token:
  // expiry is judged from the record, not just from the key being gone.
  EXPECT_GT(ttl(RedisAuthStorage::TokenKey("at-2")), 0);
  EXPECT_FALSE(b_->GetAuthToken("at-2").ok());
  // Every key of the storage expires (the counting sets with their last member).
  std::string keys = server_.Cli({"KEYS", "auth:*"});
  size_t start = 0;
  while (start < keys.size()) {
    size_t end = keys.find('\n', start);
    std::string key = keys.substr(start, end - start);
    // Without a final newline, end is npos: substr stops at the end of the text by itself, and
    // start is set to the size so that the loop ends.
    start = end == std::string::npos ? keys.size() : end + 1;
    if (key.empty() || key == "auth:oauth-clients") continue;
    SCOPED_TRACE(key);
    EXPECT_NE(ttl(key), -1);  // -2: expired meanwhile
  }
}

TEST_F(RedisAuthStorageTest, RedisAwayIsAnErrorNotAHang) {
  server_.Stop();
  auto start = std::chrono::steady_clock::now();
  auto r = a_->GetAuthToken("at-1");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable) << r.error().message();
  // The client has 10 seconds left, so the refusal comes from the lost server and not from an
  // expired client.
  EXPECT_FALSE(a_->AddClient(Client("c9", 10), "10.0.0.1").ok());
  // The bound covers both calls together, with the default timeouts, as SetUp changes none.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace quivra::storage

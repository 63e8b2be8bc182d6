#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <thread>

#include "storage/auth/auth_records.h"
#include "storage/auth/in_memory_auth_storage.h"
#include "util/log.h"

namespace quivra::storage {
namespace {

namespace json = boost::json;
using std::chrono::seconds;

int64_t now() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Quiet {
  Quiet() { log::SetSink([](std::string_view) {}); }
  ~Quiet() { log::SetSink(nullptr); }
};

RegisterResponse client(const std::string& id, int64_t expiresAt) {
  RegisterResponse c;
  c.ClientID = id;
  c.ClientSecret = "secret-" + id;
  c.ClientIDIssuedAt = now();
  c.ClientSecretExpiresAt = expiresAt;
  c.Metadata.RedirectURIs = {"http://app/cb"};
  return c;
}

AuthToken pair(const std::string& access, const std::string& refresh, uint64_t lifetime,
               std::optional<RegisterResponse> c = std::nullopt) {
  AuthToken t;
  t.AccessToken = access;
  t.RefreshToken = refresh;
  t.TokenType = "Bearer";
  t.ExpiresIn = lifetime;
  t.Scope = "read";
  t.IssuedAt = std::chrono::system_clock::now();
  t.Client = std::move(c);
  return t;
}

TEST(AuthRecords, JsonFormsReadBack) {
  RegisterResponse c = client("c1", 1700001800);
  c.ClientIDIssuedAt = 1700000000;
  c.Metadata.ClientName = "n<&>";
  c.Metadata.GrantTypes = {"authorization_code"};
  EXPECT_EQ(json::serialize(ToJson(c)),
            R"({"client_id":"c1","client_secret":"secret-c1","client_id_issued_at":1700000000,"client_secret_expires_at":1700001800,)"
            R"("redirect_uris":["http://app/cb"],"grant_types":["authorization_code"],"client_name":"n<&>"})");

  OAuthToken unknownExpiry;
  unknownExpiry.AccessToken = "g";
  EXPECT_EQ(json::serialize(ToJson(unknownExpiry)), R"({"access_token":"g","expiry":"0001-01-01T00:00:00Z"})");

  OauthFlow f;
  f.RegisteredClient = c;
  f.RedirectURI = "http://app/cb";
  f.AuthCode = "code";
  f.CodeIssuedAt = 1700000100;
  f.FinalRedirectURL = "https://app.example:8443/cb/a%2Fb?state=s&code=c%20d#frag";
  f.IntegrationToken = OAuthToken{"at", "Bearer", "rt", SysTime(seconds(1700003600)) + std::chrono::milliseconds(250), 3599};
  json::object fj = ToJson(f);
  const auto& url = fj["final_redirect_url"].as_object();
  EXPECT_EQ(url.at("Scheme"), "https");
  EXPECT_EQ(url.at("Host"), "app.example:8443");
  EXPECT_EQ(url.at("Path"), "/cb/a/b");
  EXPECT_EQ(url.at("RawPath"), "/cb/a%2Fb");
  EXPECT_EQ(url.at("RawQuery"), "state=s&code=c%20d");
  EXPECT_EQ(url.at("Fragment"), "frag");
  EXPECT_TRUE(url.at("User").is_null());
  EXPECT_EQ(fj["integration_token"].at("expiry"), "2023-11-14T23:13:20.25Z");

  auto back = OauthFlowFromJson(json::parse(json::serialize(fj)));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->FinalRedirectURL, f.FinalRedirectURL);
  EXPECT_EQ(back->RegisteredClient.Metadata.ClientName, "n<&>");
  EXPECT_EQ(back->CodeIssuedAt, 1700000100);
  ASSERT_TRUE(back->IntegrationToken);
  EXPECT_EQ(back->IntegrationToken->Expiry, f.IntegrationToken->Expiry);
  EXPECT_EQ(back->IntegrationToken->ExpiresIn, 3599);

  OauthFlow bare;
  json::object bj = ToJson(bare);
  EXPECT_TRUE(bj["final_redirect_url"].is_null());
  EXPECT_TRUE(bj["integration_token"].is_null());

  AuthToken t = pair("a", "r", 60, c);
  t.IssuedAt = SysTime(seconds(1700000000)) + std::chrono::nanoseconds(123456789);
  json::object tj = ToJson(t);
  EXPECT_EQ(tj["issued_at"], "2023-11-14T22:13:20.123456789Z");
  EXPECT_FALSE(tj.contains("integration_token"));
  auto tb = AuthTokenFromJson(json::parse(json::serialize(tj)));
  ASSERT_TRUE(tb.ok());
  EXPECT_EQ(tb->IssuedAt, t.IssuedAt);
  EXPECT_EQ(tb->Client->ClientSecret, "secret-c1");

  for (const char* bad : {R"({"redirect_uris":"x"})", R"({"client_name":5})", R"({"contacts":[1]})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ClientMetadataFromJson(json::parse(bad)).ok());
  }
  for (const char* url : {"http://h/p?q#f", "mailto:a@b", "/relative?x=1", "http://h/?", "http://h/a%20b#x%23y"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(*UrlFromObject(UrlObject(url)), url);
  }
}

TEST(InMemoryAuthStorage, LookupsByTheRightKind) {
  Quiet q;
  InMemoryAuthStorage s;
  ASSERT_TRUE(s.AddAuthToken(pair("acc", "ref", 3600)).ok());
  struct {
    std::string name;
    Status got;
    std::string error;
  } cases[] = {
      {"refresh token as access token", s.GetAuthToken("ref").ok() ? Ok() : s.GetAuthToken("ref").error(), "access token not found"},
      {"access token as refresh token", s.GetRefreshToken("acc").ok() ? Ok() : s.GetRefreshToken("acc").error(), "refresh token not found"},
      {"unknown client", s.GetClient("x").ok() ? Ok() : s.GetClient("x").error(), "client not found"},
      {"unknown flow", s.GetOAuthFlow("x").ok() ? Ok() : s.GetOAuthFlow("x").error(), "client flow not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.error().message(), c.error);
    EXPECT_EQ(c.got.error().kind(), ErrorKind::kNotFound);
  }
  EXPECT_EQ((*s.GetAuthToken("acc"))->RefreshToken, "ref");
  EXPECT_EQ((*s.GetRefreshToken("ref"))->AccessToken, "acc");

  // An expired access token is refused, but its refresh token still refreshes.
  AuthToken old = pair("old-acc", "old-ref", 1);
  old.IssuedAt -= seconds(5);
  ASSERT_TRUE(s.AddAuthToken(old).ok());
  EXPECT_EQ(s.GetAuthToken("old-acc").error().message(), "access token is expired");
  ASSERT_TRUE(s.RefreshToken("old-ref", pair("new-acc", "new-ref", 60)).ok());
  EXPECT_EQ(s.GetAuthToken("old-acc").error().message(), "access token not found");
  EXPECT_FALSE(s.GetRefreshToken("old-ref").ok());
  EXPECT_TRUE(s.GetAuthToken("new-acc").ok());

  // An unknown refresh token refreshes nothing and stores nothing.
  EXPECT_EQ(s.RefreshToken("nope", pair("x-acc", "x-ref", 60)).error().kind(), ErrorKind::kNotFound);
  EXPECT_FALSE(s.GetAuthToken("x-acc").ok());

  // Deleting an unknown token changes nothing; a known one takes its refresh token along.
  size_t before = s.TokenPairCount();
  s.DeleteAuthToken("unknown");
  EXPECT_EQ(s.TokenPairCount(), before);
  s.DeleteAuthToken("new-acc");
  EXPECT_FALSE(s.GetRefreshToken("new-ref").ok());
}

TEST(InMemoryAuthStorage, FlowsAndSingleUseCodes) {
  Quiet q;
  InMemoryAuthStorage s;
  OauthFlow f;
  f.RegisteredClient = client("c", now() + 1800);
  f.AuthCode = "code1";
  f.CodeIssuedAt = now();
  ASSERT_TRUE(s.AddOAuthFlow(f).ok());
  f.AuthCode = "code2";
  ASSERT_TRUE(s.AddOAuthFlow(f).ok());  // replaces the client's earlier flow
  EXPECT_EQ(s.GetOAuthFlow("c")->AuthCode, "code2");
  ASSERT_TRUE(s.UpdateOAuthFlow(f).ok());
  EXPECT_EQ(s.GetOAuthFlow("code2")->RegisteredClient.ClientID, "c");

  EXPECT_FALSE(s.ConsumeOAuthFlow("c", "code1").ok());  // not the current code
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (s.ConsumeOAuthFlow("c", "code2").ok()) ++won;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_FALSE(s.GetOAuthFlow("c").ok());
  EXPECT_FALSE(s.GetOAuthFlow("code2").ok());

  // A flow lives no longer than its code's lifetime or its client.
  OauthFlow stale = f;
  stale.CodeIssuedAt = now() - kAuthCodeLifetimeSeconds - 1;
  ASSERT_TRUE(s.AddOAuthFlowByCode("state", stale).ok());
  EXPECT_FALSE(s.GetOAuthFlow("state").ok());
  OauthFlow orphan = f;
  orphan.RegisteredClient.ClientSecretExpiresAt = now() - 1;
  ASSERT_TRUE(s.AddOAuthFlowByCode("state2", orphan).ok());
  EXPECT_FALSE(s.GetOAuthFlow("state2").ok());
}

TEST(InMemoryAuthStorage, ConcurrentRefreshesHaveOneWinner) {
  Quiet q;
  InMemoryAuthStorage s;
  ASSERT_TRUE(s.AddAuthToken(pair("a0", "r0", 60)).ok());
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (s.RefreshToken("r0", pair("a" + std::to_string(i + 1), "r" + std::to_string(i + 1), 60)).ok()) ++won;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(s.TokenPairCount(), 1u);
}

TEST(InMemoryAuthStorage, TablesAreBoundedAndExpiredEntriesMakeRoom) {
  Quiet q;
  InMemoryAuthStorage s(InMemoryAuthLimits{2, 2, 2});
  // Clients: expired ones are swept to make room; live ones fill the table.
  ASSERT_TRUE(s.AddClient(client("gone", now() - 1)).ok());
  EXPECT_FALSE(s.GetClient("gone").ok());
  ASSERT_TRUE(s.AddClient(client("a", now() + 1800)).ok());
  ASSERT_TRUE(s.AddClient(client("b", now() + 1800)).ok());
  EXPECT_EQ(s.ClientCount(), 2u);
  auto full = s.AddClient(client("c", now() + 1800));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind(), ErrorKind::kUnavailable);
  EXPECT_TRUE(s.AddClient(client("a", now() + 1800)).ok());  // replacing is always possible

  // Flows.
  OauthFlow f;
  f.RegisteredClient = client("x", now() + 1800);
  f.CodeIssuedAt = now();
  ASSERT_TRUE(s.AddOAuthFlowByCode("k1", f).ok());
  ASSERT_TRUE(s.AddOAuthFlowByCode("k2", f).ok());
  EXPECT_FALSE(s.AddOAuthFlowByCode("k3", f).ok());
  OauthFlow old = f;
  old.CodeIssuedAt = now() - kAuthCodeLifetimeSeconds - 1;
  InMemoryAuthStorage s2(InMemoryAuthLimits{2, 2, 2});
  ASSERT_TRUE(s2.AddOAuthFlowByCode("k1", old).ok());
  ASSERT_TRUE(s2.AddOAuthFlowByCode("k2", old).ok());
  EXPECT_TRUE(s2.AddOAuthFlowByCode("k3", f).ok());
  EXPECT_EQ(s2.FlowCount(), 1u);

  // Token pairs: a pair goes once its access token and its refresh token (with its client's
  // secret) have both expired.
  AuthToken dead = pair("d", "dr", 1, client("x", now() + 1));
  dead.IssuedAt -= seconds(10);
  AuthToken live = pair("l", "lr", 3600);
  ASSERT_TRUE(s.AddAuthToken(dead).ok());
  ASSERT_TRUE(s.AddAuthToken(live).ok());
  EXPECT_FALSE(s.AddAuthToken(pair("n", "nr", 3600)).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the dead pair's client secret expires
  EXPECT_TRUE(s.AddAuthToken(pair("n", "nr", 3600)).ok());
  EXPECT_FALSE(s.GetRefreshToken("dr").ok());
  EXPECT_EQ(s.TokenPairCount(), 2u);
}

}  // namespace
}  // namespace quivra::storage

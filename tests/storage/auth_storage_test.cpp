/*
 * Pins the JSON text of the authorization records and reads it back, then runs the shared contract
 * and a full-table test against the in-memory storage. The record test fixes its times, since it
 * compares exact text. The storage tests work on the running clock, because expiry is part of what
 * they check, and each contract case gets a storage of its own. Local helpers build the records
 * for the JSON test, while the storage tests take theirs from the contract header.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <thread>

#include "storage/auth/auth_records.h"
#include "storage/auth/in_memory_auth_storage.h"
#include "auth_storage_contract.h"
#include "util/log.h"

namespace quivra::storage {
namespace {

namespace json = boost::json;
using std::chrono::seconds;

int64_t now() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The destructor passes null instead of the sink that was set before, so these do not nest: the
// inner one would end the outer one's silence. It has to be a named local, as a temporary would be
// gone at the end of its statement.
struct Quiet {
  Quiet() { log::SetSink([](std::string_view) {}); }
  ~Quiet() { log::SetSink(nullptr); }
};

// Takes an absolute expiry in Unix seconds, unlike contract::Client, which takes the seconds left.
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
  // Replaces the current time set by client(), because the expected text spells out the number.
  c.ClientIDIssuedAt = 1700000000;
  c.Metadata.ClientName = "n<&>";
  c.Metadata.GrantTypes = {"authorization_code"};
  // The whole text is compared, so member order, left-out empty members and the unescaped "<&>"
  // all count.
  EXPECT_EQ(json::serialize(ToJson(c)),
            R"({"client_id":"c1","client_secret":"secret-c1","client_id_issued_at":1700000000,"client_secret_expires_at":1700001800,)"
            R"("redirect_uris":["http://app/cb"],"grant_types":["authorization_code"],"client_name":"n<&>"})");

  // An expiry that was never set is still written, as the first instant of year 1, while the empty
  // token type and refresh token are left out.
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
  // Path is the decoded form, where %2F has become an ordinary slash. Only RawPath still tells
  // "a%2Fb" from two segments, so the exact URL cannot be rebuilt without it.
  EXPECT_EQ(url.at("Path"), "/cb/a/b");
  EXPECT_EQ(url.at("RawPath"), "/cb/a%2Fb");
  EXPECT_EQ(url.at("RawQuery"), "state=s&code=c%20d");
  EXPECT_EQ(url.at("Fragment"), "frag");
  EXPECT_TRUE(url.at("User").is_null());
  // 1700003600 is 23:13:20 UTC, and the 250 ms print as ".25": trailing zeros of the fraction are
  // dropped.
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
  // Nine different digits would show a fraction cut to milliseconds or microseconds, both in the
  // text and after reading back.
  t.IssuedAt = SysTime(seconds(1700000000)) + std::chrono::nanoseconds(123456789);
  json::object tj = ToJson(t);
  EXPECT_EQ(tj["issued_at"], "2023-11-14T22:13:20.123456789Z");
  EXPECT_FALSE(tj.contains("integration_token"));
  auto tb = AuthTokenFromJson(json::parse(json::serialize(tj)));
  ASSERT_TRUE(tb.ok());
  EXPECT_EQ(tb->IssuedAt, t.IssuedAt);
  EXPECT_EQ(tb->Client->ClientSecret, "secret-c1");

  // Each input is valid JSON of the wrong type: a string for a list, a number for a string, a
  // number inside a list, and an array for the object.
  for (const char* bad : {R"({"redirect_uris":"x"})", R"({"client_name":5})", R"({"contacts":[1]})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ClientMetadataFromJson(json::parse(bad)).ok());
  }
  // Forms that are easily lost when a URL is split and joined: a URL without "//", one without a
  // host, a bare "?" with an empty query, and escapes in the path and fragment.
  for (const char* url : {"http://h/p?q#f", "mailto:a@b", "/relative?x=1", "http://h/?", "http://h/a%20b#x%23y"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(*UrlFromObject(UrlObject(url)), url);
  }
}

TEST(InMemoryAuthStorage, Contract) {
  Quiet q;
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
    // The cases reuse client ids and addresses, so entries left from one would count against the
    // small caps of the next.
    InMemoryAuthStorage s(contract::SmallLimits());
    c.run(s);
  }
}

TEST(InMemoryAuthStorage, ATableFullOfLiveEntriesRefusesAndExpiredOnesMakeRoom) {
  Quiet q;
  AuthLimits l;
  l.maxFlows = 2;
  l.maxTokenPairs = 2;
  InMemoryAuthStorage s(l);
  auto a = contract::Client("a", 1800), b = contract::Client("b", 1800), brief = contract::Client("brief", 1);
  ASSERT_TRUE(s.PutFlow(FlowSpace::kCode, "a1", contract::Flow(a, "a1")).ok());
  ASSERT_TRUE(s.PutFlow(FlowSpace::kCode, "b1", contract::Flow(b, "b1")).ok());
  // Two live flows of two clients fill the table. Here the newcomer is refused, whereas a client
  // over its own share loses its oldest entry.
  auto full = s.PutFlow(FlowSpace::kCode, "b2", contract::Flow(b, "b2"));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind(), ErrorKind::kResourceExhausted);

  // The one second of "brief" has been running since it was built above, so slow steps in between
  // would make this call fail. The pair stays until its client expires.
  ASSERT_TRUE(s.AddAuthToken(contract::Pair("d", "dr", 1, brief)).ok());
  ASSERT_TRUE(s.AddAuthToken(contract::Pair("l", "lr", 3600, a)).ok());
  EXPECT_FALSE(s.AddAuthToken(contract::Pair("n", "nr", 3600, b)).ok());
  // Once the brief client is gone, its pair makes room.
  EXPECT_TRUE(contract::WaitFor([&] { return s.AddAuthToken(contract::Pair("n", "nr", 3600, b)).ok(); }));
  EXPECT_FALSE(s.GetRefreshToken("dr").ok());
  // "l" and "n" remain. The wait stops at its first success, so "n" is added once, and "d" no
  // longer takes up a place.
  EXPECT_EQ(s.TokenPairCount(), 2u);
}

}  // namespace
}  // namespace quivra::storage

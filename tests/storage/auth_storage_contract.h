#pragma once
// What every authorization storage must do, run against the in-memory one and the Redis one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "storage/auth/auth_storage.h"

namespace quivra::storage::contract {

// Small caps so that the tests reach them.
inline AuthLimits SmallLimits() {
  AuthLimits l;
  l.maxClients = 5;
  l.maxClientsPerAddress = 2;
  l.registrationsPerAddressPerMinute = 3;
  l.maxFlowsPerClient = 2;
  l.maxTokenPairsPerClient = 2;
  l.maxApprovalsPerClient = 2;
  return l;
}

inline RegisterResponse Client(const std::string& id, int64_t secondsLeft) {
  RegisterResponse c;
  c.ClientID = id;
  c.ClientSecret = "secret-" + id;
  c.ClientIDIssuedAt = AuthNowSeconds();
  c.ClientSecretExpiresAt = AuthNowSeconds() + secondsLeft;
  c.Metadata.RedirectURIs = {"http://127.0.0.1:1/cb"};
  return c;
}

inline OauthFlow Flow(const RegisterResponse& c, const std::string& code) {
  OauthFlow f;
  f.RegisteredClient = c;
  f.RedirectURI = "http://127.0.0.1:1/cb";
  f.AuthCode = code;
  f.CodeIssuedAt = AuthNowSeconds();
  return f;
}

inline AuthToken Pair(const std::string& access, const std::string& refresh, uint64_t lifetime,
                      const RegisterResponse& c) {
  AuthToken t;
  t.AccessToken = access;
  t.RefreshToken = refresh;
  t.TokenType = "Bearer";
  t.ExpiresIn = lifetime;
  t.Scope = "read";
  t.IssuedAt = std::chrono::system_clock::now();
  t.Client = c;
  return t;
}

// Waits for `cond` up to a deadline; true when it held.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds deadline = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// Flows, codes and integration states never meet; a code is taken once; a second authorization
// of a client leaves the first one's code alone.
inline void KeySpacesAndSingleUse(AuthStorage& s) {
  auto c = Client("c1", 1800);
  ASSERT_TRUE(s.AddClient(c, "10.0.0.1").ok());
  ASSERT_TRUE(s.PutFlow(FlowSpace::kPending, "k", Flow(c, "")).ok());
  EXPECT_EQ(s.GetFlow(FlowSpace::kCode, "k").error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(s.GetFlow(FlowSpace::kIntegrationState, "k").error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(s.GetFlow(FlowSpace::kCode, "c1").error().kind(), ErrorKind::kNotFound);  // a client id is no code
  EXPECT_TRUE(s.GetFlow(FlowSpace::kPending, "k").ok());

  ASSERT_TRUE(s.PutFlow(FlowSpace::kCode, "code-1", Flow(c, "code-1")).ok());
  ASSERT_TRUE(s.PutFlow(FlowSpace::kCode, "code-2", Flow(c, "code-2")).ok());
  EXPECT_EQ(s.GetFlow(FlowSpace::kCode, "code-1")->AuthCode, "code-1");
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (s.TakeFlow(FlowSpace::kCode, "code-1").ok()) ++won;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_FALSE(s.GetFlow(FlowSpace::kCode, "code-1").ok());
  EXPECT_TRUE(s.TakeFlow(FlowSpace::kCode, "code-2").ok());

  // Token kinds are not interchangeable.
  ASSERT_TRUE(s.AddAuthToken(Pair("acc", "ref", 3600, c)).ok());
  EXPECT_EQ(s.GetAuthToken("ref").error().message(), "access token not found");
  EXPECT_EQ(s.GetRefreshToken("acc").error().message(), "refresh token not found");
  EXPECT_EQ((*s.GetAuthToken("acc"))->RefreshToken, "ref");

  // Approvals belong to one subject and one client.
  ASSERT_TRUE(s.PutApproval("browser:b1", c, "ada@example.org").ok());
  EXPECT_EQ(*s.GetApproval("browser:b1", "c1"), "ada@example.org");
  EXPECT_EQ(s.GetApproval("browser:b2", "c1").error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(s.GetApproval("browser:b1", "c2").error().kind(), ErrorKind::kNotFound);
}

// No time left is refused or expired now, never kept forever.
inline void LifetimesNeverBecomeForever(AuthStorage& s) {
  auto gone = Client("gone", 0);
  EXPECT_FALSE(s.AddClient(gone, "10.0.0.1").ok());
  EXPECT_FALSE(s.GetClient("gone").ok());
  EXPECT_EQ(s.PutFlow(FlowSpace::kCode, "x", Flow(gone, "x")).error().kind(), ErrorKind::kNotFound);
  EXPECT_FALSE(s.AddAuthToken(Pair("a0", "r0", 3600, gone)).ok());
  EXPECT_FALSE(s.PutApproval("browser:b", gone, "").ok());

  auto live = Client("live", 1800);
  ASSERT_TRUE(s.AddAuthToken(Pair("zero", "zero-r", 0, live)).ok());
  EXPECT_EQ(s.GetAuthToken("zero").error().message(), "access token is expired");
  EXPECT_TRUE(s.GetRefreshToken("zero-r").ok());

  // A refresh token does not outlive its client.
  auto brief = Client("brief", 1);
  ASSERT_TRUE(s.AddAuthToken(Pair("b-acc", "b-ref", 3600, brief)).ok());
  EXPECT_TRUE(WaitFor([&] { return !s.GetRefreshToken("b-ref").ok(); }));
  EXPECT_EQ(s.RefreshToken("b-ref", Pair("b2", "b2-r", 3600, brief)).error().kind(), ErrorKind::kNotFound);
}

// Rotation: the old pair goes, the rotation is remembered, one of two concurrent refreshes wins.
inline void RotationIsRememberedAndAtomic(AuthStorage& s) {
  auto c = Client("c1", 1800);
  ASSERT_TRUE(s.AddAuthToken(Pair("a0", "r0", 3600, c)).ok());
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (s.RefreshToken("r0", Pair("a" + std::to_string(i + 1), "r" + std::to_string(i + 1), 3600, c)).ok()) ++won;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_FALSE(s.GetAuthToken("a0").ok());
  EXPECT_FALSE(s.GetRefreshToken("r0").ok());
  auto next = s.GetRotated("r0");
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(s.GetRefreshToken(*next).ok());
  EXPECT_EQ(s.GetRotated("never").error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(s.RefreshToken("unknown", Pair("x", "y", 60, c)).error().kind(), ErrorKind::kNotFound);
  EXPECT_FALSE(s.GetAuthToken("x").ok());  // and stored nothing

  s.DeleteAuthToken("unknown");  // changes nothing, reports nothing
  std::string access = (*s.GetRefreshToken(*next))->AccessToken;
  s.DeleteAuthToken(access);
  EXPECT_FALSE(s.GetRefreshToken(*next).ok());
}

// One address, one client: each fills its own share, and the others are still served.
inline void BoundedByClientAndAddress(AuthStorage& s) {
  // Per address: two live clients; the third is refused, another address still registers.
  ASSERT_TRUE(s.AddClient(Client("a1", 1800), "10.0.0.1").ok());
  ASSERT_TRUE(s.AddClient(Client("a2", 1800), "10.0.0.1").ok());
  auto third = s.AddClient(Client("a3", 1800), "10.0.0.1");
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().kind(), ErrorKind::kResourceExhausted);
  ASSERT_TRUE(s.AddClient(Client("b1", 1800), "10.0.0.2").ok());
  // The rate counts registrations, not live clients.
  ASSERT_TRUE(s.AddClient(Client("c1", 1), "10.0.0.3").ok());
  ASSERT_TRUE(s.AddClient(Client("c2", 1), "10.0.0.3").ok());
  ASSERT_TRUE(WaitFor([&] { return !s.GetClient("c2").ok(); }));
  ASSERT_TRUE(s.AddClient(Client("c3", 1800), "10.0.0.3").ok());
  EXPECT_EQ(s.AddClient(Client("c4", 1800), "10.0.0.3").error().kind(), ErrorKind::kResourceExhausted);
  // The whole table: five clients.
  ASSERT_TRUE(s.AddClient(Client("d1", 1800), "10.0.0.4").ok());
  EXPECT_EQ(s.AddClient(Client("e1", 1800), "10.0.0.5").error().kind(), ErrorKind::kResourceExhausted);

  // Per client: a third code evicts the client's own oldest; another client's codes stay.
  auto x = Client("x", 1800), y = Client("y", 1800);
  ASSERT_TRUE(s.PutFlow(FlowSpace::kCode, "y1", Flow(y, "y1")).ok());
  for (const char* k : {"x1", "x2", "x3"}) ASSERT_TRUE(s.PutFlow(FlowSpace::kCode, k, Flow(x, k)).ok());
  EXPECT_FALSE(s.GetFlow(FlowSpace::kCode, "x1").ok());
  EXPECT_TRUE(s.GetFlow(FlowSpace::kCode, "x2").ok());
  EXPECT_TRUE(s.GetFlow(FlowSpace::kCode, "x3").ok());
  EXPECT_TRUE(s.GetFlow(FlowSpace::kCode, "y1").ok());
  // The share is per kind: pending authorizations do not push codes out.
  for (const char* k : {"p1", "p2", "p3"}) ASSERT_TRUE(s.PutFlow(FlowSpace::kPending, k, Flow(x, "")).ok());
  EXPECT_TRUE(s.GetFlow(FlowSpace::kCode, "x2").ok());

  // Token pairs likewise, both tokens of an evicted pair go.
  ASSERT_TRUE(s.AddAuthToken(Pair("ya", "yr", 3600, y)).ok());
  for (const char* k : {"1", "2", "3"}) ASSERT_TRUE(s.AddAuthToken(Pair(std::string("xa") + k, std::string("xr") + k, 3600, x)).ok());
  EXPECT_FALSE(s.GetAuthToken("xa1").ok());
  EXPECT_FALSE(s.GetRefreshToken("xr1").ok());
  EXPECT_TRUE(s.GetAuthToken("xa3").ok());
  EXPECT_TRUE(s.GetAuthToken("ya").ok());

  // Approvals likewise.
  for (const char* k : {"b1", "b2", "b3"}) ASSERT_TRUE(s.PutApproval(k, x, "").ok());
  EXPECT_FALSE(s.GetApproval("b1", "x").ok());
  EXPECT_TRUE(s.GetApproval("b3", "x").ok());
}

}  // namespace quivra::storage::contract

/*
 * Checks how a provider's introspection answer is read, how a peer address loses its port, and how
 * the verifier caches, classifies and limits its calls. The verifier tests run against a local
 * HTTP server whose /introspect handler picks its answer from the token's text, so a token's name
 * decides its fate. Tokens that begin with "slow" park in the handler and bump a counter, which
 * lets a test wait until calls are known to be in flight. Such a test then has to release the
 * provider before it joins its threads.
 */
#include "auth/introspection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "auth/form.h"
#include "backends/support/test_http_server.h"

namespace quivra::auth {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::TestHttpServer;

// Loopback requests must never be routed through a proxy from the environment.
const bool kNoProxy = [] { return setenv("no_proxy", "127.0.0.1,localhost", 1) == 0; }();

TEST(Introspection, AnswersAreReadStrictly) {
  // A fixed clock makes the expiry times exact: without exp the answer lasts until 1700000000 +
  // 3600 = 1700003600, and with iat 1699999000 until 1700002600.
  const auto now = system_clock::time_point(seconds(1'700'000'000));
  const seconds hour(3600);
  struct Case {
    const char* name;
    const char* body;
    seconds maxLifetime;
    const char* error;  // empty: accepted
    bool active;
    int64_t expiresAt;  // seconds since 1970
  } cases[] = {
      {"active with exp", R"({"active":true,"scope":"read  write","exp":1700000100,"sub":"u1"})", hour, "", true,
       1700000100},
      {"inactive", R"({"active":false})", hour, "", false, 0},
      {"active missing counts as inactive", R"({"scope":"read"})", hour, "", false, 0},
      {"no exp: the local lifetime from now", R"({"active":true})", hour, "", true, 1700003600},
      {"no exp: the local lifetime from iat", R"({"active":true,"iat":1699999000})", hour, "", true, 1700002600},
      {"no exp: an iat in the future counts from now", R"({"active":true,"iat":1800000000})", hour, "", true,
       1700003600},
      {"no exp and no local lifetime: expired", R"({"active":true,"exp":null})", seconds(0), "", true, 0},
      {"exp 0 is expired", R"({"active":true,"exp":0})", hour, "", true, 0},
      {"duplicate active", R"({"active":false,"active":true})", hour, "member \"active\" appears twice", false, 0},
      {"duplicate nested member", R"({"active":true,"ext":{"a":1,"a":2}})", hour, "member \"a\" appears twice", false,
       0},
      {"same name in sibling objects is fine", R"({"active":true,"exp":5,"x":{"a":1},"y":{"a":1}})", hour, "", true,
       5},
      {"active as text", R"({"active":"true"})", hour, "active must be a boolean", false, 0},
      {"exp as text", R"({"active":true,"exp":"1"})", hour, "exp must be an integer", false, 0},
      {"not an object", R"([1])", hour, "not a JSON object", false, 0},
      {"not JSON", "<html>", hour, "not a JSON object", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ReadIntrospectionAnswer(c.body, now, c.maxLifetime);
    // Errors are matched by substring. A failed result holds no value, so the checks below must be
    // skipped.
    if (*c.error) {
      ASSERT_FALSE(v.ok());
      EXPECT_NE(v.error().message().find(c.error), std::string::npos) << v.error().message();
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->active, c.active);
    // Inactive answers are not checked for an expiry; the 0 in their table rows is just a filler.
    if (!c.active) continue;
    ASSERT_TRUE(v->info.expiration.has_value());
    EXPECT_EQ(std::chrono::duration_cast<seconds>(v->info.expiration->time_since_epoch()).count(), c.expiresAt);
  }
  // The scope text mixes a leading blank, a tab and a trailing blank: runs of white space separate
  // names and must not produce empty ones.
  auto v = ReadIntrospectionAnswer(R"({"active":true,"scope":" read\twrite ","sub":"u1"})", now, hour);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->info.scopes, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(v->info.userId, "u1");
}

TEST(Introspection, ClientAddressDropsThePort) {
  EXPECT_EQ(ClientAddress("127.0.0.1:5123"), "127.0.0.1");
  EXPECT_EQ(ClientAddress("[::1]:5123"), "::1");
  // A bare IPv6 address has colons but no port, so cutting at the last colon would damage it;
  // brackets mark the form that carries one.
  EXPECT_EQ(ClientAddress("::1"), "::1");
  EXPECT_EQ(ClientAddress(""), "");
}

// A provider whose answers the test decides per token; tokens starting with "slow" wait until
// released.
struct Provider {
  TestHttpServer server;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. Once true it stays true, so slow tokens that arrive later pass straight
  // through.
  bool released = false;
  // Counts slow arrivals and never goes down, so a test compares it with the total so far, not
  // with the calls still parked.
  std::atomic<int> waiting{0};

  Provider() {
    server.Handle("/introspect", [this](const HttpRequest& r) {
      auto form = ParseForm(r.body);
      std::string token = form ? FirstValue(*form, "token") : "";
      // Tested before any rule on the token, so wrong client credentials give 401 even for a good
      // token.
      if (r.Header("Authorization") != "Basic Y2lkOnNlY3JldA==") return HttpResponse::Json("{}", 401);
      if (token.rfind("slow", 0) == 0) {
        // Raised before the wait, so a test that sees the count knows the request has already
        // reached the provider.
        ++waiting;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return released; });
      }
      if (token == "down") return HttpResponse::Json("{}", 503);
      if (token == "dup") return HttpResponse::Json(R"({"active":false,"active":true})");
      // Active, but with an expiry far in the past: the verdict must not be reused from the cache.
      if (token == "past") return HttpResponse::Json(R"({"active":true,"scope":"read","exp":1000})");
      // "slow-good" gets here after its wait; other slow tokens fall through to the inactive
      // answer. The expiry is an hour ahead of the real clock, so the verdict stays reusable for
      // the whole test.
      if (token.rfind("good", 0) == 0 || token == "slow-good")
        return HttpResponse::Json(R"({"active":true,"scope":"read","exp":)" +
                                  std::to_string(system_clock::to_time_t(system_clock::now()) + 3600) + "}");
      return HttpResponse::Json(R"({"active":false})");
    });
  }
  // Runs before the members are destroyed, so a handler still parked when a test ends early is
  // woken and does not hold up the server's shutdown.
  ~Provider() { Release(); }
  void Release() {
    {
      // The flag changes under the lock; otherwise a handler between testing it and going to sleep
      // could miss the notification.
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  config::ExternalAuthConfig Config() const {
    config::ExternalAuthConfig c;
    c.IntrospectionEndpoint = server.Url("/introspect");
    c.ClientID = "cid";
    c.ClientSecret = "secret";
    return c;
  }
};

http::Request From(const std::string& address, const std::string& token = "") {
  http::Request r;
  r.remoteAddr = address + ":40000";
  // An empty token leaves the header out. Check relies on this: it hands the token over directly
  // and needs the request just for its address.
  if (!token.empty()) r.headers.Set("Authorization", "Bearer " + token);
  return r;
}

std::variant<TokenInfo, TokenError> Check(const TokenVerifier& v, const std::string& token,
                                          const std::string& address = "10.0.0.1") {
  return v(Context::Background(), token, From(address));
}

template <class F>
bool WaitFor(F condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that has become true during the last sleep
  // still counts.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Introspection, VerdictsAreCachedAndFailuresHaveKinds) {
  ASSERT_TRUE(kNoProxy);
  Provider p;
  auto verify = verifyTokenExternalAuth(p.Config());

  // Active and inactive verdicts are both reused; an expired one is not.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::holds_alternative<TokenInfo>(Check(verify, "good-1")));
    auto bad = Check(verify, "bogus");
    ASSERT_TRUE(std::holds_alternative<TokenError>(bad));
    EXPECT_EQ(std::get<TokenError>(bad).kind, TokenError::kInvalidToken);
    EXPECT_EQ(std::get<TokenError>(bad).message, "invalid token");
    (void)Check(verify, "past");
  }
  size_t good = 0, bogus = 0, past = 0;
  // The verdicts look the same with or without a cache, so reuse is proved by counting what
  // reached the server: three rounds should leave one call each for good-1 and bogus, and three
  // for past.
  for (const auto& r : p.server.Requests()) {
    auto form = ParseForm(r.body);
    ASSERT_TRUE(form);
    EXPECT_EQ(FirstValue(*form, "token_type_hint"), "access_token");
    std::string t = FirstValue(*form, "token");
    good += t == "good-1";
    bogus += t == "bogus";
    past += t == "past";
  }
  EXPECT_EQ(good, 1u);
  EXPECT_EQ(bogus, 1u);
  EXPECT_EQ(past, 3u);

  struct Case {
    const char* name;
    std::string token;
    config::ExternalAuthConfig conf;
    TokenError::Kind kind;
    const char* message;
  } cases[] = {
      {"provider answers 503", "down", p.Config(), TokenError::kUnavailable, "introspection failed with status 503"},
      {"our credentials refused", "good-2",
       [&] {
         auto c = p.Config();
         c.ClientSecret = "wrong";
         return c;
       }(),
       TokenError::kOther, "introspection failed with status 401"},
      {"duplicate members", "dup", p.Config(), TokenError::kOther, "appears twice"},
      {"provider unreachable", "good-3",
       [&] {
         auto c = p.Config();
         std::string url;
         {
           // The server lives just for this inner block. Its URL is well formed, but the server is
           // gone by the time the verifier calls it.
           TestHttpServer gone;
           url = gone.Url("/introspect");
         }
         c.IntrospectionEndpoint = url;
         return c;
       }(),
       TokenError::kUnavailable, "introspection endpoint unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The good tokens in this table were not used earlier, so a cached verdict cannot hide the
    // failure.
    auto v = Check(verifyTokenExternalAuth(c.conf), c.token);
    ASSERT_TRUE(std::holds_alternative<TokenError>(v));
    EXPECT_EQ(std::get<TokenError>(v).kind, c.kind);
    EXPECT_NE(std::get<TokenError>(v).message.find(c.message), std::string::npos) << std::get<TokenError>(v).message;
  }

  // Through the check: an unavailable provider is 503 (no challenge), a bogus token 401.
  TokenCheck check(verifyTokenExternalAuth(p.Config()), BearerOptions{{"read"}, "http://x/meta"}, false);
  // Here the token travels in the Authorization header, as in a real request, and the error kind
  // has to turn into the right status.
  auto down = check.Evaluate(From("10.0.0.1", "down"));
  ASSERT_TRUE(std::holds_alternative<TokenRefusal>(down));
  EXPECT_EQ(std::get<TokenRefusal>(down).status, 503);
  auto verdict = check.Evaluate(From("10.0.0.1", "bogus"));
  ASSERT_TRUE(std::holds_alternative<TokenRefusal>(verdict));
  EXPECT_EQ(std::get<TokenRefusal>(verdict).status, 401);
}

TEST(Introspection, SlowProviderTimesOutAsUnavailable) {
  Provider p;
  IntrospectionLimits limits;
  // The handler stays parked until p is destroyed, so the verifier's own timeout is what ends this
  // check.
  limits.timeout = std::chrono::milliseconds(200);
  auto v = Check(verifyTokenExternalAuth(p.Config(), limits), "slow-1");
  ASSERT_TRUE(std::holds_alternative<TokenError>(v));
  EXPECT_EQ(std::get<TokenError>(v).kind, TokenError::kUnavailable);
}

// One address floods a slow provider with bogus tokens: only a few of its checks reach the
// provider, the rest are refused at once, and a client at another address is served meanwhile;
// concurrent checks of one token share one call.
TEST(Introspection, FloodFromOneAddressLeavesOthersServed) {
  Provider p;
  IntrospectionLimits limits;
  // Longer than WaitFor's 20 seconds, so the parked calls cannot time out and free their places
  // while the test is still counting.
  limits.timeout = std::chrono::seconds(30);
  limits.maxInFlightPerAddress = 3;
  auto verify = verifyTokenExternalAuth(p.Config(), limits);
  // A legitimate token seen before the flood is served from the cache whatever the provider does.
  ASSERT_TRUE(std::holds_alternative<TokenInfo>(Check(verify, "good-cached", "10.0.0.9")));

  std::vector<std::thread> flood;
  std::atomic<int> refusedAtOnce{0};
  for (int i = 0; i < 40; ++i) {
    // The index is captured by value because the loop changes it while the threads run; each
    // thread needs its own token, or the calls would be shared.
    flood.emplace_back([&, i] {
      auto v = Check(verify, "slow-bogus-" + std::to_string(i), "10.6.6.6");
      if (auto* e = std::get_if<TokenError>(&v); e && e->kind == TokenError::kUnavailable &&
                                                  e->message.find("too many") != std::string::npos)
        ++refusedAtOnce;
    });
  }
  // Three calls parked and 37 refused account for all 40 threads. Going on before this point would
  // make the later counts depend on timing.
  ASSERT_TRUE(WaitFor([&] { return p.waiting.load() == 3 && refusedAtOnce.load() == 37; }));

  EXPECT_TRUE(std::holds_alternative<TokenInfo>(Check(verify, "good-cached", "10.0.0.9")));
  EXPECT_TRUE(std::holds_alternative<TokenInfo>(Check(verify, "good-new", "10.0.0.7")));

  // Ten concurrent checks of one token from the flooding address: one call, shared.
  std::vector<std::thread> same;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 10; ++i) {
    same.emplace_back([&] {
      if (std::holds_alternative<TokenInfo>(Check(verify, "slow-good", "10.0.0.8"))) ++accepted;
    });
  }
  // The three flood calls plus one for slow-good. With a limit of three per address, ten separate
  // calls could not all have been accepted.
  ASSERT_TRUE(WaitFor([&] { return p.waiting.load() == 4; }));
  // Must come before the joins, since the threads wait for answers that the parked handlers hold
  // back.
  p.Release();
  for (auto& t : flood) t.join();
  for (auto& t : same) t.join();
  EXPECT_EQ(accepted.load(), 10);
  // In order: good-cached, the three flood calls let through, good-new and the shared slow-good,
  // six in all.
  EXPECT_EQ(p.server.Count("/introspect"), 1u + 3u + 1u + 1u);
}

TEST(Introspection, GlobalBoundOnCallsInFlight) {
  Provider p;
  IntrospectionLimits limits;
  limits.maxInFlightPerAddress = 3;
  // Three calls from one address and one from another fill the global limit of four, so a third
  // address is refused although it has no call of its own in flight.
  limits.maxInFlight = 4;
  auto verify = verifyTokenExternalAuth(p.Config(), limits);
  std::vector<std::thread> slow;
  for (int i = 0; i < 3; ++i) slow.emplace_back([&, i] { (void)Check(verify, "slow-a" + std::to_string(i), "10.6.6.6"); });
  slow.emplace_back([&] { (void)Check(verify, "slow-b", "10.7.7.7"); });
  ASSERT_TRUE(WaitFor([&] { return p.waiting.load() == 4; }));
  auto v = Check(verify, "good-late", "10.8.8.8");
  ASSERT_TRUE(std::holds_alternative<TokenError>(v));
  EXPECT_EQ(std::get<TokenError>(v).kind, TokenError::kUnavailable);
  EXPECT_EQ(std::get<TokenError>(v).message, "too many token checks in flight");
  p.Release();
  // Joining first makes sure the places are given back. The same token then succeeds, which shows
  // that the refusal was not cached as a verdict.
  for (auto& t : slow) t.join();
  EXPECT_TRUE(std::holds_alternative<TokenInfo>(Check(verify, "good-late", "10.8.8.8")));
}

}  // namespace
}  // namespace quivra::auth

// The Redis client, sessions and events against a real redis-server on a loopback port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <thread>

#include "storage/events/redis_events_storage.h"
#include "storage/redis/client.h"
#include "storage/sessions/redis_sessions_storage.h"
#include "support/redis_server.h"

namespace quivra::storage {
namespace {

using namespace std::chrono_literals;
using redis::Client;
using redis::Reply;
using testing::RedisServer;

redis::Options optionsFor(const RedisServer& server, std::chrono::milliseconds timeout = 3000ms) {
  auto o = redis::ParseAddr(server.Addr());
  EXPECT_TRUE(o.ok());
  o->commandTimeout = timeout;
  o->connectTimeout = 1000ms;
  o->minBackoff = 20ms;
  o->maxBackoff = 200ms;
  return *o;
}

std::shared_ptr<Client> connect(const RedisServer& server, std::chrono::milliseconds timeout = 3000ms) {
  auto c = Client::Connect(optionsFor(server, timeout));
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
  return c.ok() ? *c : nullptr;
}

// Waits up to `limit` for `cond`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

#define REQUIRE_REDIS(server) \
  if (!(server).Running()) GTEST_SKIP() << (server).Error()

TEST(RedisAddr, Parses) {
  struct Case {
    const char* addr;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:6380", true, "127.0.0.1", 6380}, {"redis", true, "redis", 6379},
      {"[::1]:7000", true, "::1", 7000},           {":6390", true, "127.0.0.1", 6390},
      {"host:0", false, "", 0},                    {"host:70000", false, "", 0},
      {"host:12a", false, "", 0},                  {"[::1", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto o = redis::ParseAddr(c.addr);
    ASSERT_EQ(o.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.port);
  }
}

TEST(RedisClient, RepliesPipelinesAndErrors) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto c = connect(server);
  ASSERT_TRUE(c);
  auto r = c->Pipeline({{"SET", "k", std::string("a\0b\r\n", 5)},
                        {"GET", "k"},
                        {"GET", "missing"},
                        {"RPUSH", "l", "x", ""},
                        {"LRANGE", "l", "0", "-1"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0].type, Reply::Type::kStatus);
  EXPECT_EQ((*r)[1].str, std::string("a\0b\r\n", 5));  // binary-safe both ways
  EXPECT_TRUE((*r)[2].isNil());
  EXPECT_EQ((*r)[3].integer, 2);
  ASSERT_EQ((*r)[4].elements.size(), 2u);
  EXPECT_EQ((*r)[4].elements[1].str, "");

  // An error reply fails the blocking call with Redis's text; Exec keeps it as a value.
  auto bad = c->Pipeline({{"SET", "n", "1"}, {"LPUSH", "n", "x"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("WRONGTYPE"), std::string::npos);
  std::promise<Result<Client::Replies>> p;
  c->Exec({{"NOSUCHCOMMAND"}, {"PING"}}, [&](Result<Client::Replies> res) { p.set_value(std::move(res)); });
  auto res = p.get_future().get();
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE((*res)[0].isError());
  EXPECT_EQ((*res)[1].str, "PONG");
}

TEST(RedisClient, ConcurrentCallersShareOneConnectionAndCoroutinesAwait) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto c = connect(server);
  ASSERT_TRUE(c);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Each caller's replies come back to it, in its own order.
        std::string key = "t" + std::to_string(t);
        auto r = c->Pipeline({{"INCR", "total"}, {"RPUSH", key, std::to_string(i)}});
        if (!r.ok() || (*r)[1].integer != i + 1) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(c->Call({"GET", "total"})->str, "2400");
  auto list = server.Cli({"CLIENT", "LIST"});
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;  // one connection of ours, and the cli's

  boost::asio::io_context io;
  std::string got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        std::vector<redis::Command> cmds;
        cmds.push_back({"GET", "total"});
        auto r = co_await c->AsyncPipeline(std::move(cmds), boost::asio::use_awaitable);
        if (r.ok()) got = (*r)[0].str;
      },
      boost::asio::detached);
  io.run_for(5s);
  EXPECT_EQ(got, "2400");
}

TEST(RedisClient, AuthenticatesAndSelectsTheDatabase) {
  RedisServer server({"--user", "default", "off", "--user", "app", "on", ">s3cret", "~*", "&*", "+@all"});
  REQUIRE_REDIS(server);
  auto o = optionsFor(server);
  o.username = "app";
  o.password = "s3cret";
  o.db = 3;
  auto c = Client::Connect(o);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE((*c)->Call({"SET", "where", "db3"}).ok());
  EXPECT_EQ(server.Cli({"--user", "app", "--pass", "s3cret", "--no-auth-warning", "-n", "3", "GET", "where"}), "db3");
  EXPECT_EQ(server.Cli({"--user", "app", "--pass", "s3cret", "--no-auth-warning", "GET", "where"}), "");

  o.password = "wrong";
  auto refused = Client::Connect(o);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("WRONGPASS"), std::string::npos) << refused.error().message();
}

TEST(RedisClient, DownFailsFastAndComesBack) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto c = connect(server);
  ASSERT_TRUE(c);
  std::atomic<int> messages{0};
  uint64_t sub = c->Subscribe("chan", [&](const std::string& m) {
    if (m == "hello") ++messages;
  });
  ASSERT_TRUE(eventually([&] { return server.Cli({"PUBSUB", "NUMSUB", "chan"}) == "chan\n1"; }));

  server.Stop();
  // Once the loss is seen, calls fail at once with the connection's error instead of waiting.
  ASSERT_TRUE(eventually([&] { return !c->Call({"PING"}).ok(); }, 5s));
  auto start = std::chrono::steady_clock::now();
  auto r = c->Call({"PING"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(r.error().message().rfind("redis: ", 0), 0u) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  ASSERT_TRUE(server.Restart());
  EXPECT_TRUE(eventually([&] { return c->Call({"PING"}).ok(); }));
  // The subscriber holds its channel again.
  ASSERT_TRUE(eventually([&] { return server.Cli({"PUBSUB", "NUMSUB", "chan"}) == "chan\n1"; }));
  server.Cli({"PUBLISH", "chan", "hello"});
  EXPECT_TRUE(eventually([&] { return messages == 1; }));
  c->Unsubscribe(sub);
}

TEST(RedisClient, StalledServerTimesOutThenRecovers) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto c = connect(server, 300ms);
  ASSERT_TRUE(c);
  server.Pause();
  auto start = std::chrono::steady_clock::now();
  auto r = c->Call({"PING"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  server.Resume();
  EXPECT_TRUE(eventually([&] { return c->Call({"PING"}).ok(); }));
}

TEST(RedisClient, CommandsWaitingForABusyIoThreadAreCapped) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto o = optionsFor(server);
  o.maxPendingCommands = 2;
  auto made = Client::Connect(o);
  ASSERT_TRUE(made.ok());
  auto c = *made;
  // The io thread is held up, so handed-over commands pile up in front of it.
  std::promise<void> release;
  auto held = release.get_future().share();
  boost::asio::post(c->executor(), [held] { held.wait(); });
  std::atomic<int> done{0};
  auto count = [&](Result<Client::Replies> r) {
    EXPECT_TRUE(r.ok());
    ++done;
  };
  c->Exec({{"PING"}}, count);
  c->Exec({{"PING"}}, count);
  std::optional<Error> refused;
  c->Exec({{"PING"}}, [&](Result<Client::Replies> r) {
    ASSERT_FALSE(r.ok());
    refused = r.error();
  });
  ASSERT_TRUE(refused);  // at once, on this thread
  EXPECT_EQ(refused->kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(refused->message(), "redis: too many commands in flight");
  release.set_value();
  EXPECT_TRUE(eventually([&] { return done == 2; }));
  EXPECT_TRUE(c->Call({"PING"}).ok());
}

TEST(RedisClient, ConnectFailsWithTheReason) {
  auto o = redis::ParseAddr("127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()));
  ASSERT_TRUE(o.ok());
  o->connectTimeout = 1000ms;
  auto c = Client::Connect(*o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), ErrorKind::kUnavailable);
  EXPECT_NE(c.error().message().find("refused"), std::string::npos) << c.error().message();
}

TEST(RedisClient, MessagesWakeExactlyTheChannelsWaitersAndTheLastOneUnsubscribes) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto c = connect(server);
  ASSERT_TRUE(c);
  std::atomic<int> a{0}, b{0}, other{0};
  uint64_t s1 = c->Subscribe("x", [&](const std::string&) { ++a; });
  uint64_t s2 = c->Subscribe("x", [&](const std::string&) { ++b; });
  uint64_t s3 = c->Subscribe("y", [&](const std::string&) { ++other; });
  EXPECT_EQ(c->SubscribedChannels(), 2u);
  ASSERT_TRUE(eventually([&] { return server.Cli({"PUBSUB", "NUMSUB", "x"}) == "x\n1"; }));  // one connection
  ASSERT_TRUE(c->Call({"PUBLISH", "x", "m"}).ok());
  EXPECT_TRUE(eventually([&] { return a == 1 && b == 1; }));
  EXPECT_EQ(other, 0);
  c->Unsubscribe(s1);
  EXPECT_EQ(server.Cli({"PUBSUB", "NUMSUB", "x"}), "x\n1");
  c->Unsubscribe(s2);
  c->Unsubscribe(s3);
  EXPECT_EQ(c->SubscribedChannels(), 0u);
  EXPECT_TRUE(eventually([&] { return server.Cli({"PUBSUB", "NUMSUB", "x"}) == "x\n0"; }));
}

// ---------------------------------------------------------------- sessions

boost::json::object stateOf(const char* params) { return NewServerSessionState(boost::json::parse(params)); }

TEST(RedisSessions, StoredFormLifetimeAndErrors) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto c = connect(server);
  ASSERT_TRUE(c);
  RedisSessionsStorage s(c, 0);
  auto created = s.CreateSession("s1", stateOf(R"({"protocolVersion":"2025-11-25","clientInfo":{"name":"c","version":"9"}})"));
  ASSERT_TRUE(created.ok());
  const std::string key = "sessions:" + std::string("8ddf878039b70767c4a5bcf4f0c4f65e");  // MD5 of "s1"
  EXPECT_EQ(RedisSessionsStorage::Key("s1"), key);
  EXPECT_EQ(server.Cli({"GET", key}),
            R"({"id":"s1","last_seen":0,"server_session_state":{"initializeParams":{"protocolVersion":"2025-11-25",)"
            R"("clientInfo":{"name":"c","version":"9"}},"initializedParams":null,"logLevel":"info"},)"
            R"("client_name":"c","client_version":"9","initialized":false})");
  EXPECT_THAT(std::stoll(server.Cli({"TTL", key})), ::testing::AllOf(::testing::Gt(3590), ::testing::Le(3600)));  // expireSeconds 0 means an hour

  ASSERT_TRUE(s.Initialize("s1").ok());
  auto again = s.Initialize("s1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "session already initialized");
  EXPECT_EQ(again.error().kind(), ErrorKind::kInvalidInput);
  ASSERT_TRUE(s.SetLogLevel("s1", "debug").ok());
  auto got = s.GetSession("s1");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE((*got)->Initialized());
  EXPECT_EQ((*got)->LogLevel(), "debug");
  EXPECT_EQ((*got)->ClientName(), "c");
  EXPECT_TRUE((*got)->CleanUp().ok());

  for (const char* missing : {"nope"}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(s.GetSession(missing).error().kind(), ErrorKind::kNotFound);
    EXPECT_EQ(s.Initialize(missing).error().message(), "session not found");
    EXPECT_TRUE(s.UpdateLastSeen(missing).ok());  // refreshing nothing is fine
    EXPECT_TRUE(s.DeleteSession(missing).ok());
  }
  // A value under the key that is not a session of this id is refused.
  server.Cli({"SET", RedisSessionsStorage::Key("junk"), "{not json"});
  EXPECT_FALSE(s.GetSession("junk").ok());
}

TEST(RedisSessions, ExpireAfterIdleUnlessTouched) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto c = connect(server);
  ASSERT_TRUE(c);
  RedisSessionsStorage s(c, 1);
  ASSERT_TRUE(s.CreateSession("idle", stateOf("{}")).ok());
  ASSERT_TRUE(s.CreateSession("pinged", stateOf("{}")).ok());
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(s.UpdateLastSeen("pinged").ok());
  }
  EXPECT_EQ(s.GetSession("idle").error().message(), "session not found");
  auto kept = s.GetSession("pinged");
  ASSERT_TRUE(kept.ok());
  (void)(*kept)->CleanUp();
}

TEST(RedisSessions, DeleteOnOneProcessEndsTheSessionOnAnother) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto ca = connect(server), cb = connect(server);  // two processes
  ASSERT_TRUE(ca && cb);
  RedisSessionsStorage a(ca, 0), b(cb, 0);
  ASSERT_TRUE(a.CreateSession("shared", stateOf("{}")).ok());
  auto held = a.GetSession("shared");
  auto cleaned = a.GetSession("shared");  // another request of the same session, already done
  auto unwatched = a.GetSession("shared");  // a request that does not wait for the end
  ASSERT_TRUE(held.ok() && cleaned.ok() && unwatched.ok());
  (*held)->Watch();
  (*cleaned)->Watch();
  ASSERT_TRUE((*cleaned)->CleanUp().ok());
  EXPECT_EQ(ca->SubscribedChannels(), 1u);
  ASSERT_TRUE(eventually([&] { return server.Cli({"PUBSUB", "NUMSUB", RedisSessionsStorage::Key("shared")}).ends_with("\n1"); }));

  ASSERT_TRUE(b.DeleteSession("shared").ok());
  EXPECT_TRUE(eventually([&] { return (*held)->Done().Cancelled(); }));
  EXPECT_FALSE((*cleaned)->Done().Cancelled());
  EXPECT_EQ(a.GetSession("shared").error().kind(), ErrorKind::kNotFound);
  ASSERT_TRUE((*held)->CleanUp().ok());
  EXPECT_EQ(ca->SubscribedChannels(), 0u);
  (void)(*unwatched)->CleanUp();
}

// Sessions are counted in Redis, so the caps hold across processes: per owner a quarter of the
// whole, and the whole. Deleted and expired sessions no longer count.
TEST(RedisSessions, CapsHoldAcrossProcesses) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto ca = connect(server), cb = connect(server);
  ASSERT_TRUE(ca && cb);
  RedisSessionsStorage a(ca, 1, /*maxSessions=*/8), b(cb, 1, 8);  // 2 per owner
  ASSERT_TRUE(a.CreateSession("a1", stateOf("{}"), "alice").ok());
  ASSERT_TRUE(b.CreateSession("a2", stateOf("{}"), "alice").ok());
  auto third = a.CreateSession("a3", stateOf("{}"), "alice");
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().kind(), ErrorKind::kResourceExhausted);
  EXPECT_EQ(third.error().message(), "too many sessions for this client: at most 2 at once");
  EXPECT_EQ(server.Cli({"EXISTS", RedisSessionsStorage::Key("a3")}), "0");
  // The owner's count goes down with a deletion on any process.
  ASSERT_TRUE(a.DeleteSession("a2").ok());
  EXPECT_TRUE(b.CreateSession("a3", stateOf("{}"), "alice").ok());
  EXPECT_EQ(server.Cli({"ZCARD", RedisSessionsStorage::OwnerKey("alice")}), "2");
  // The whole: 8 sessions of every owner together (and of none).
  for (int i = 0; i < 6; i++) ASSERT_TRUE(b.CreateSession("x" + std::to_string(i), stateOf("{}")).ok()) << i;
  auto full = a.CreateSession("b1", stateOf("{}"), "bob");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(full.error().message(), "too many sessions");
  // A refreshed session keeps its place; the others expire and make room.
  ASSERT_TRUE(eventually([&] {
    (void)a.UpdateLastSeen("a1");
    return server.Cli({"EXISTS", RedisSessionsStorage::Key("x0")}) == "0";
  }));
  auto later = a.CreateSession("b1", stateOf("{}"), "bob");
  EXPECT_TRUE(later.ok()) << later.error().message();
  auto alice = a.CreateSession("a4", stateOf("{}"), "alice");
  EXPECT_TRUE(alice.ok()) << alice.error().message();  // a2/a3 expired; a1 counts
}

// A session this process served ends here too when another process deletes it, or when it was
// not used here for a whole lifetime.
TEST(RedisSessions, EndHookRunsForRemoteDeletionsAndSessionsIdleHere) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto ca = connect(server), cb = connect(server);
  ASSERT_TRUE(ca && cb);
  RedisSessionsStorage a(ca, 1), b(cb, 1);
  std::mutex mu;
  std::vector<std::pair<std::string, SessionEnd>> ended;
  a.SetEndHook([&](const std::string& id, SessionEnd why) {
    std::lock_guard lk(mu);
    ended.emplace_back(id, why);
  });
  auto endedOf = [&] {
    std::lock_guard lk(mu);
    return ended;
  };
  ASSERT_TRUE(eventually([&] { return a.cache().Live(); }));
  ASSERT_TRUE(b.CreateSession("remote", stateOf("{}")).ok());
  ASSERT_TRUE(a.GetSession("remote").ok());  // served here
  ASSERT_TRUE(a.CreateSession("idle", stateOf("{}")).ok());
  ASSERT_TRUE(a.CreateSession("mine", stateOf("{}")).ok());
  EXPECT_EQ(a.cache().Tracked(), 3u);
  ASSERT_TRUE(b.DeleteSession("remote").ok());
  ASSERT_TRUE(eventually([&] { return endedOf().size() == 1; }));
  EXPECT_EQ(endedOf()[0], std::make_pair(std::string("remote"), SessionEnd::kGone));
  ASSERT_TRUE(a.DeleteSession("mine").ok());  // its own deletion is handled by its caller
  a.Sweep();
  EXPECT_EQ(endedOf().size(), 1u);  // "idle" was used within its lifetime
  ASSERT_TRUE(eventually([&] {  // one lifetime of no use here
    a.Sweep();
    return endedOf().size() == 2;
  }));
  EXPECT_EQ(endedOf()[1], std::make_pair(std::string("idle"), SessionEnd::kIdleHere));
  EXPECT_EQ(a.cache().Tracked(), 0u);
}

TEST(RedisSessions, WatchingASessionDeletedBeforeTheSubscriptionEndsIt) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto c = connect(server);
  ASSERT_TRUE(c);
  RedisSessionsStorage s(c, 0);
  ASSERT_TRUE(s.CreateSession("gone", stateOf("{}")).ok());
  auto got = s.GetSession("gone");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(c->SubscribedChannels(), 0u);  // nobody waits yet
  ASSERT_TRUE(s.DeleteSession("gone").ok());  // announced to nobody
  (*got)->Watch();
  EXPECT_TRUE(eventually([&] { return (*got)->Done().Cancelled(); }));
  (void)(*got)->CleanUp();
  EXPECT_EQ(c->SubscribedChannels(), 0u);
}

TEST(RedisSessions, HeldSessionEndsWhenItsKeyIsGoneAfterTheSubscriberReconnects) {
  RedisServer server;  // without persistence: a restart loses every key
  REQUIRE_REDIS(server);
  auto c = connect(server);
  ASSERT_TRUE(c);
  RedisSessionsStorage s(c, 0);
  ASSERT_TRUE(s.CreateSession("lost", stateOf("{}")).ok());
  auto held = s.GetSession("lost");
  ASSERT_TRUE(held.ok());
  (*held)->Watch();
  ASSERT_TRUE(eventually([&] { return server.Cli({"PUBSUB", "NUMSUB", RedisSessionsStorage::Key("lost")}).ends_with("\n1"); }));
  ASSERT_TRUE(server.Restart());
  EXPECT_TRUE(eventually([&] { return (*held)->Done().Cancelled(); }));
  (void)(*held)->CleanUp();
}

TEST(RedisSessions, UnreachableRedisIsAnUnavailableError) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto c = connect(server);
  ASSERT_TRUE(c);
  RedisSessionsStorage s(c, 0);
  server.Stop();
  ASSERT_TRUE(eventually([&] { return !c->Call({"PING"}).ok(); }, 5s));
  auto created = s.CreateSession("x", stateOf("{}"));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().kind(), ErrorKind::kUnavailable);
  for (auto st : {s.Initialize("x"), s.DeleteSession("x"), s.UpdateLastSeen("x")}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::kUnavailable);
  }
  auto got = s.GetSession("x");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::kUnavailable);
}

// ---------------------------------------------------------------- sessions kept at hand

// Calls of `command` Redis has served so far (INFO commandstats).
int64_t commandCalls(const RedisServer& server, const std::string& command) {
  std::string info = server.Cli({"INFO", "commandstats"});
  auto at = info.find("cmdstat_" + command + ":calls=");
  if (at == std::string::npos) return 0;
  return std::stoll(info.substr(at + command.size() + 15));
}

// An initialised session under the JSON form with `level` written straight into Redis (as
// another process would), bypassing this process's storage.
void overwriteLevel(const RedisServer& server, const std::string& id, const char* level) {
  server.Cli({"SET", RedisSessionsStorage::Key(id),
              std::string(R"({"id":")") + id + R"(","server_session_state":{"logLevel":")" + level +
                  R"("},"initialized":true})"});
}

std::string levelOf(RedisSessionsStorage& s, const std::string& id) {
  auto got = s.GetSession(id);
  if (!got.ok()) return "error: " + got.error().message();
  (void)(*got)->CleanUp();
  return (*got)->LogLevel();
}

TEST(RedisSessionCache, KeepsInitialisedSessionsForAtMostTheirAgeAndPacesRefreshes) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto c = connect(server);
  ASSERT_TRUE(c);
  RedisSessionsStorage s(c, 1);  // kept for half a second
  ASSERT_TRUE(eventually([&] { return s.cache().Live(); }));
  ASSERT_TRUE(s.CreateSession("fresh", stateOf("{}")).ok());
  ASSERT_TRUE(s.CreateSession("kept", stateOf("{}")).ok());
  ASSERT_TRUE(s.Initialize("kept").ok());

  EXPECT_EQ(levelOf(s, "fresh"), "info");
  EXPECT_EQ(s.SessionAtHand("fresh"), nullptr);  // not initialised: never kept
  EXPECT_EQ(s.SessionAtHand("kept"), nullptr);   // not read yet
  EXPECT_EQ(levelOf(s, "kept"), "info");
  auto atHand = s.SessionAtHand("kept");
  ASSERT_NE(atHand, nullptr);
  EXPECT_TRUE(atHand->Initialized());

  // A change made elsewhere is not seen while the copy is young, and is once it has aged.
  const int64_t gets = commandCalls(server, "get");
  overwriteLevel(server, "kept", "debug");
  EXPECT_EQ(levelOf(s, "kept"), "info");
  EXPECT_EQ(commandCalls(server, "get"), gets);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(s.SessionAtHand("kept"), nullptr);
  EXPECT_EQ(levelOf(s, "kept"), "debug");
  // A change made here is seen at once.
  ASSERT_TRUE(s.SetLogLevel("kept", "error").ok());
  EXPECT_EQ(levelOf(s, "kept"), "error");

  // Pings refresh the lifetime at most once per age, without waiting.
  const int64_t expires = commandCalls(server, "expire");
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(s.UpdateLastSeen("other").ok());
  ASSERT_TRUE(c->Call({"PING"}).ok());
  EXPECT_EQ(commandCalls(server, "expire"), expires + 1);
}

TEST(RedisSessionCache, DeletionOnAnotherProcessDropsTheKeptSession) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto ca = connect(server), cb = connect(server);
  ASSERT_TRUE(ca && cb);
  RedisSessionsStorage a(ca, 0), b(cb, 0);  // kept for a second
  ASSERT_TRUE(eventually([&] { return a.cache().Live(); }));
  for (const char* id : {"gone", "stays"}) {
    ASSERT_TRUE(b.CreateSession(id, stateOf("{}")).ok());
    ASSERT_TRUE(b.Initialize(id).ok());
    EXPECT_EQ(levelOf(a, id), "info");
    ASSERT_NE(a.SessionAtHand(id), nullptr);
  }
  // One pattern subscription serves every session; no channel is held for them.
  EXPECT_NE(server.Cli({"PUBSUB", "NUMPAT"}), "0");
  EXPECT_EQ(ca->SubscribedChannels(), 0u);

  ASSERT_TRUE(b.DeleteSession("gone").ok());
  EXPECT_TRUE(eventually([&] { return a.SessionAtHand("gone") == nullptr; }, 500ms));
  EXPECT_EQ(a.GetSession("gone").error().kind(), ErrorKind::kNotFound);
  EXPECT_NE(a.SessionAtHand("stays"), nullptr);
}

TEST(RedisSessionCache, NothingIsServedWhileTheSubscriberIsLost) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto c = connect(server);
  ASSERT_TRUE(c);
  RedisSessionsStorage s(c, 0);  // kept for a second
  ASSERT_TRUE(eventually([&] { return s.cache().Live(); }));
  ASSERT_TRUE(s.CreateSession("k", stateOf("{}")).ok());
  ASSERT_TRUE(s.Initialize("k").ok());
  EXPECT_EQ(levelOf(s, "k"), "info");
  overwriteLevel(server, "k", "debug");
  EXPECT_EQ(levelOf(s, "k"), "info");  // the kept copy

  // Messages may be missed while the subscriber is away: what was kept is dropped, and nothing is
  // kept until the subscription is confirmed again.
  const uint64_t epoch = s.cache().Epoch();
  server.Cli({"CLIENT", "KILL", "TYPE", "pubsub"});
  ASSERT_TRUE(eventually([&] { return s.cache().Epoch() >= epoch + 2 && s.cache().Live(); }, 5s));
  EXPECT_EQ(levelOf(s, "k"), "debug");  // read again, well before the copy's age

  // With Redis gone, nothing is served from the cache: lookups fail clearly.
  EXPECT_NE(s.SessionAtHand("k"), nullptr);
  server.Stop();
  ASSERT_TRUE(eventually([&] { return s.SessionAtHand("k") == nullptr; }, 5s));
  EXPECT_EQ(s.GetSession("k").error().kind(), ErrorKind::kUnavailable);
}

// ---------------------------------------------------------------- events

std::vector<std::string> after(Storage& s, int64_t index, std::string* err = nullptr, size_t stopAfter = 1000,
                               const std::string& stream = "str") {
  std::vector<std::string> out;
  s.After(Context::Background(), "sess", stream, index, [&](std::string_view data, const Error* e) {
    if (e) {
      if (err) *err = e->message();
      return false;
    }
    out.emplace_back(data);
    return out.size() < stopAfter;
  });
  return out;
}

TEST(RedisEvents, PositionsPlaceholderAndLifetime) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto c = connect(server);
  ASSERT_TRUE(c);
  RedisEventsStorage s(c, 120, /*batch=*/2);  // small batches: replays cross round trips
  auto ctx = Context::Background();
  ASSERT_TRUE(s.Open(ctx, "sess", "str").ok());
  for (const char* e : {"", "e1", "e2", "e3", "e4"}) ASSERT_TRUE(s.Append(ctx, "sess", "str", e).ok());
  ASSERT_TRUE(c->Call({"PING"}).ok());  // appends are not waited for; this answer comes after theirs
  const std::string key = RedisEventsStorage::Key("sess", "str");
  EXPECT_EQ(key.rfind("streams:", 0), 0u);
  EXPECT_EQ(key.size(), 8u + 32 + 1 + 32);
  EXPECT_EQ(server.Cli({"LLEN", key}), "6");
  EXPECT_THAT(std::stoll(server.Cli({"TTL", key})), ::testing::AllOf(::testing::Gt(110), ::testing::Le(120)));

  struct Case {
    const char* name;
    int64_t index;
    size_t stopAfter;
    std::vector<std::string> want;
  } cases[] = {
      {"from the priming event", 0, 1000, {"e1", "e2", "e3", "e4"}},
      {"from before the first", -1, 1000, {"", "e1", "e2", "e3", "e4"}},
      {"middle", 2, 1000, {"e3", "e4"}},
      {"last", 4, 1000, {}},
      {"past the end", 9, 1000, {}},
      {"consumer stops", 0, 3, {"e1", "e2", "e3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    EXPECT_EQ(after(s, c.index, &err, c.stopAfter), c.want);
    EXPECT_EQ(err, "");
  }

  // Open on an existing stream adds a second placeholder: numbering moves by one.
  ASSERT_TRUE(s.Open(ctx, "sess", "str").ok());
  ASSERT_TRUE(c->Call({"PING"}).ok());
  EXPECT_EQ(server.Cli({"LLEN", key}), "7");
  EXPECT_TRUE(s.SessionClosed(ctx, "sess").ok());
  ASSERT_TRUE(c->Call({"PING"}).ok());
  EXPECT_EQ(server.Cli({"LLEN", key}), "0");  // a closed session's streams go with it
}

// A session keeps at most its limit of events (each element costs 64 bytes besides its own): the
// least recently written other streams go first; a stream that alone outgrows the limit is no
// longer kept and its replay fails. Closing the session deletes every stream key it had.
TEST(RedisEvents, SessionsKeepAtMostTheirLimitAndClosingDeletesTheirStreams) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto c = connect(server);
  ASSERT_TRUE(c);
  RedisEventsStorage s(c, 120, 256, /*maxBytesPerSession=*/1000);
  auto ctx = Context::Background();
  const std::string hundred(100, 'a'), twoHundred(200, 'b');
  ASSERT_TRUE(s.Open(ctx, "sess", "old").ok());
  for (int i = 0; i < 3; i++) ASSERT_TRUE(s.Append(ctx, "sess", "old", hundred).ok());
  ASSERT_TRUE(s.Open(ctx, "other", "str").ok());
  ASSERT_TRUE(s.Append(ctx, "other", "str", twoHundred).ok());
  ASSERT_TRUE(c->Call({"PING"}).ok());
  std::this_thread::sleep_for(10ms);  // "old" is written before "new" by more than a lifetime tick
  ASSERT_TRUE(s.Open(ctx, "sess", "new").ok());
  ASSERT_TRUE(s.Append(ctx, "sess", "new", twoHundred).ok());
  ASSERT_TRUE(c->Call({"PING"}).ok());
  const std::string index = RedisEventsStorage::IndexKey("sess");
  EXPECT_EQ(server.Cli({"HGET", index, "#"}), std::to_string(64 + 3 * 164 + 64 + 264));
  EXPECT_EQ(after(s, -1, nullptr, 1000, "old"), std::vector<std::string>(3, hundred));

  // Past the limit: "old" goes, "new" keeps growing.
  ASSERT_TRUE(s.Append(ctx, "sess", "new", twoHundred).ok());
  ASSERT_TRUE(c->Call({"PING"}).ok());
  EXPECT_EQ(server.Cli({"EXISTS", RedisEventsStorage::Key("sess", "old")}), "0");
  EXPECT_EQ(server.Cli({"HGET", index, "#"}), std::to_string(64 + 2 * 264));
  EXPECT_EQ(after(s, -1, nullptr, 1000, "new"), std::vector<std::string>(2, twoHundred));

  // One stream alone beyond the limit: no longer kept, and resuming it fails.
  ASSERT_TRUE(s.Append(ctx, "sess", "new", std::string(1000, 'c')).ok());
  ASSERT_TRUE(s.Append(ctx, "sess", "new", "small").ok());
  ASSERT_TRUE(c->Call({"PING"}).ok());
  EXPECT_EQ(server.Cli({"EXISTS", RedisEventsStorage::Key("sess", "new")}), "0");
  std::string err;
  EXPECT_TRUE(after(s, 0, &err, 1000, "new").empty());
  EXPECT_EQ(err, "the stream outgrew the session's event storage");
  EXPECT_EQ(server.Cli({"HGET", index, "#"}), "0");

  // Other sessions are untouched; closing a session deletes all it had.
  ASSERT_TRUE(s.Open(ctx, "sess", "last").ok());
  ASSERT_TRUE(s.SessionClosed(ctx, "sess").ok());
  ASSERT_TRUE(c->Call({"PING"}).ok());
  EXPECT_EQ(server.Cli({"EXISTS", index, RedisEventsStorage::Key("sess", "last"), RedisEventsStorage::Key("sess", "new")}), "0");
  EXPECT_EQ(server.Cli({"LLEN", RedisEventsStorage::Key("other", "str")}), "2");
}

TEST(RedisEvents, HeldWritesLeaveAsOneListPushAtRelease) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto c = connect(server);
  ASSERT_TRUE(c);
  RedisEventsStorage s(c, 120);
  auto ctx = Context::Background();
  const std::string key = RedisEventsStorage::Key("sess", "str");
  const int64_t pushes = commandCalls(server, "rpush");
  {
    auto hold = s.HoldWrites();
    ASSERT_TRUE(s.Open(ctx, "sess", "str").ok());
    for (const char* e : {"", "e1", "e2"}) ASSERT_TRUE(s.Append(ctx, "sess", "str", e).ok());
    ASSERT_TRUE(s.Append(ctx, "sess", "other", "x").ok());
    ASSERT_TRUE(c->Call({"PING"}).ok());
    EXPECT_EQ(server.Cli({"LLEN", key}), "0");  // kept back
  }
  ASSERT_TRUE(c->Call({"PING"}).ok());
  EXPECT_EQ(commandCalls(server, "rpush"), pushes + 2);  // one per stream
  EXPECT_THAT(std::stoll(server.Cli({"TTL", key})), ::testing::AllOf(::testing::Gt(110), ::testing::Le(120)));
  EXPECT_THAT(std::stoll(server.Cli({"TTL", RedisEventsStorage::Key("sess", "other")})), ::testing::AllOf(::testing::Gt(110), ::testing::Le(120)));
  std::vector<std::string> want{"e1", "e2"};
  EXPECT_EQ(after(s, 0), want);
  // Without a hold, each write leaves on its own again.
  ASSERT_TRUE(s.Append(ctx, "sess", "str", "e3").ok());
  ASSERT_TRUE(c->Call({"PING"}).ok());
  EXPECT_EQ(server.Cli({"LLEN", key}), "5");
}

TEST(RedisEvents, FailuresAreReportedOnce) {
  RedisServer server;
  REQUIRE_REDIS(server);
  auto c = connect(server);
  ASSERT_TRUE(c);
  RedisEventsStorage s(c, 0);
  server.Stop();
  ASSERT_TRUE(eventually([&] { return !c->Call({"PING"}).ok(); }, 5s));
  EXPECT_FALSE(s.Open(Context::Background(), "sess", "str").ok());
  EXPECT_FALSE(s.Append(Context::Background(), "sess", "str", "x").ok());
  int calls = 0;
  s.After(Context::Background(), "sess", "str", 0, [&](std::string_view, const Error* e) {
    ++calls;
    EXPECT_NE(e, nullptr);
    return true;
  });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quivra::storage

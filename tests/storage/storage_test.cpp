#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <thread>

#include "storage/events/in_memory_events_storage.h"
#include "storage/sessions/in_memory_sessions_storage.h"

namespace quivra::storage {
namespace {

TEST(InMemorySessions, Lifecycle) {
  InMemorySessionsStorage s;
  auto params = boost::json::parse(R"({"protocolVersion":"2025-11-25","clientInfo":{"name":"c","version":"9"}})");
  auto created = s.CreateSession("s1", NewServerSessionState(params));
  ASSERT_TRUE(created.ok());
  auto got = s.GetSession("s1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->get(), created->get());  // one shared object
  EXPECT_EQ((*got)->ClientName(), "c");
  EXPECT_EQ((*got)->ClientVersion(), "9");
  EXPECT_EQ((*got)->LogLevel(), "info");
  EXPECT_FALSE((*got)->Initialized());
  EXPECT_TRUE((*got)->ServerSessionState().at("initializedParams").is_null());

  ASSERT_TRUE(s.Initialize("s1").ok());
  EXPECT_TRUE((*got)->Initialized());
  EXPECT_TRUE((*got)->ServerSessionState().at("initializedParams").is_object());
  auto again = s.Initialize("s1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "session already initialized");

  ASSERT_TRUE(s.SetLogLevel("s1", "debug").ok());
  EXPECT_EQ((*got)->LogLevel(), "debug");
  ASSERT_TRUE(s.UpdateLastSeen("s1").ok());

  EXPECT_FALSE((*got)->Done().Cancelled());
  ASSERT_TRUE(s.DeleteSession("s1").ok());
  EXPECT_TRUE((*got)->Done().Cancelled());  // waiters see the end
  for (auto st : {s.DeleteSession("s1"), s.Initialize("s1"), s.UpdateLastSeen("s1")}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "session not found");
  }
  EXPECT_EQ(s.GetSession("s1").error().message(), "session not found");
}

TEST(InMemorySessions, IdleSessionsExpireUnlessHeldAndTheTableIsCapped) {
  // Expiry of one second: a session idle for longer is gone, one still held is kept.
  InMemorySessionsStorage s(1, 3);
  std::vector<std::string> expired;  // what the expiry hook was told (upstream sessions end with these)
  s.SetEndHook([&](const std::string& id, SessionEnd why) {
    EXPECT_EQ(why, SessionEnd::kGone);
    expired.push_back(id);
  });
  auto state = [] { return NewServerSessionState(boost::json::object()); };
  ASSERT_TRUE(s.CreateSession("idle", state()).ok());
  auto held = s.CreateSession("held", state());
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(s.CreateSession("third", state()).ok());
  auto full = s.CreateSession("fourth", state());
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(full.error().message(), "too many sessions");

  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // A full table makes room from expired sessions that nobody holds.
  ASSERT_TRUE(s.CreateSession("fourth", state()).ok());
  EXPECT_EQ(s.GetSession("idle").error().message(), "session not found");
  EXPECT_TRUE(s.GetSession("third").ok() == false);
  EXPECT_EQ(s.Count(), 2u);  // "held" and "fourth"
  // Held past its time, a session is refused (and ended) on its next use.
  EXPECT_FALSE((*held)->Done().Cancelled());
  EXPECT_FALSE(s.GetSession("held").ok());
  EXPECT_TRUE((*held)->Done().Cancelled());
  std::sort(expired.begin(), expired.end());
  EXPECT_EQ(expired, (std::vector<std::string>{"held", "idle", "third"}));
}

// One client holds at most its share: its next session is refused with the cap named, while
// other clients (and sessions of no known client) are still served, up to the global cap.
TEST(InMemorySessions, SessionsAreCappedPerOwnerBelowTheGlobalCap) {
  InMemorySessionsStorage s(3600, 8);  // a quarter each: 2
  auto state = [] { return NewServerSessionState(boost::json::object()); };
  ASSERT_TRUE(s.CreateSession("a1", state(), "alice").ok());
  ASSERT_TRUE(s.CreateSession("a2", state(), "alice").ok());
  auto third = s.CreateSession("a3", state(), "alice");
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().kind(), ErrorKind::kResourceExhausted);
  EXPECT_EQ(third.error().message(), "too many sessions for this client: at most 2 at once");
  EXPECT_TRUE(s.CreateSession("b1", state(), "bob").ok());
  EXPECT_EQ(s.CountOf("alice"), 2u);
  // Replacing a session of the same id does not count twice; a deleted one makes room.
  ASSERT_TRUE(s.CreateSession("a2", state(), "alice").ok());
  ASSERT_TRUE(s.DeleteSession("a1").ok());
  EXPECT_TRUE(s.CreateSession("a3", state(), "alice").ok());
  EXPECT_EQ(s.CountOf("alice"), 2u);
  for (int i = 0; i < 5; i++) ASSERT_TRUE(s.CreateSession("x" + std::to_string(i), state()).ok()) << i;
  auto full = s.CreateSession("b2", state(), "bob");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind(), ErrorKind::kUnavailable);
}

TEST(InMemorySessions, InitializeParamsAreKeptSmall) {
  boost::json::object caps{{"experimental", boost::json::object{{"blob", std::string(100000, 'b')}}}};
  boost::json::object params{{"protocolVersion", "2025-11-25"},
                             {"capabilities", caps},
                             {"clientInfo", boost::json::object{{"name", std::string(5000, 'n')}, {"version", "1"}, {"extra", "x"}}},
                             {"junk", std::string(100000, 'j')}};
  auto state = NewServerSessionState(params);
  const auto& kept = state.at("initializeParams").as_object();
  EXPECT_EQ(kept.at("protocolVersion"), "2025-11-25");
  EXPECT_TRUE(kept.at("capabilities").as_object().empty());
  EXPECT_EQ(kept.at("clientInfo").at("name").as_string().size(), 256u);
  EXPECT_EQ(kept.at("clientInfo").at("version"), "1");
  EXPECT_FALSE(kept.at("clientInfo").as_object().contains("extra"));
  EXPECT_FALSE(kept.contains("junk"));
  // Small capabilities are kept as sent.
  params["capabilities"] = boost::json::object{{"sampling", boost::json::object()}};
  EXPECT_TRUE(NewServerSessionState(params).at("initializeParams").at("capabilities").as_object().contains("sampling"));
}

TEST(Session, JsonFormRoundTrips) {
  Session s("id1", 42, NewServerSessionState(boost::json::parse(R"({"clientInfo":{"name":"n"}})")), true);
  auto j = s.ToJson();
  EXPECT_EQ(j.at("client_name"), "n");
  auto back = Session::FromJson(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->Id(), "id1");
  EXPECT_EQ((*back)->LastSeen(), 42);
  EXPECT_TRUE((*back)->Initialized());
}

std::vector<std::string> after(Storage& s, const std::string& sid, const std::string& stream, int64_t index,
                               std::string* err) {
  std::vector<std::string> out;
  s.After(Context::Background(), sid, stream, index, [&](std::string_view d, const Error* e) {
    if (e) {
      *err = e->message();
      return false;
    }
    out.emplace_back(d);
    return true;
  });
  return out;
}

TEST(InMemoryEvents, ReplayAfterIndex) {
  InMemoryEventsStorage s;
  auto ctx = Context::Background();
  ASSERT_TRUE(s.Open(ctx, "sess", "A").ok());
  for (const char* e : {"", "e1", "e2"}) ASSERT_TRUE(s.Append(ctx, "sess", "A", e).ok());
  struct Case {
    int64_t index;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {{0, {"e1", "e2"}, ""}, {1, {"e2"}, ""}, {2, {}, ""}, {3, {}, "index out of range"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    std::string err;
    EXPECT_EQ(after(s, "sess", "A", c.index, &err), c.want);
    EXPECT_EQ(err, c.err);
  }
  std::string err;
  EXPECT_EQ(after(s, "sess", "A", -1, &err), (std::vector<std::string>{}));
  EXPECT_EQ(err, "index out of range");

  // Opening again discards the events; closing a session removes its streams only.
  ASSERT_TRUE(s.Open(ctx, "sess", "A").ok());
  err.clear();
  EXPECT_TRUE(after(s, "sess", "A", 0, &err).empty());
  EXPECT_EQ(err, "index out of range");
  ASSERT_TRUE(s.Append(ctx, "sess", "B", "b0").ok());
  ASSERT_TRUE(s.Append(ctx, "other", "C", "c0").ok());
  ASSERT_TRUE(s.Append(ctx, "other", "C", "c1").ok());
  ASSERT_TRUE(s.SessionClosed(ctx, "sess").ok());
  err.clear();
  after(s, "sess", "B", 0, &err);
  EXPECT_EQ(err, "index out of range");
  err.clear();
  EXPECT_EQ(after(s, "other", "C", 0, &err), (std::vector<std::string>{"c1"}));

  // A session keeps its latest streams only; another session's streams stay.
  for (size_t i = 0; i < InMemoryEventsStorage::kMaxStreamsPerSession; i++) {
    std::string id = "S" + std::to_string(i);
    ASSERT_TRUE(s.Open(ctx, "busy", id).ok());
    ASSERT_TRUE(s.Append(ctx, "busy", id, "").ok());
    ASSERT_TRUE(s.Append(ctx, "busy", id, "x" + std::to_string(i)).ok());
  }
  EXPECT_EQ(after(s, "busy", "S0", 0, &err), (std::vector<std::string>{"x0"}));
  ASSERT_TRUE(s.Open(ctx, "busy", "newest").ok());
  err.clear();
  after(s, "busy", "S0", 0, &err);
  EXPECT_EQ(err, "index out of range");
  EXPECT_EQ(after(s, "busy", "S1", 0, &err), (std::vector<std::string>{"x1"}));
  EXPECT_EQ(after(s, "other", "C", 0, &err), (std::vector<std::string>{"c1"}));
}

TEST(InMemoryEvents, BytesPerSessionAreCapped) {
  InMemoryEventsStorage s(100);
  auto ctx = Context::Background();
  const std::string forty(40, 'e');
  for (const char* id : {"old", "mid"}) {
    ASSERT_TRUE(s.Open(ctx, "sess", id).ok());
    ASSERT_TRUE(s.Append(ctx, "sess", id, forty).ok());
  }
  // The newest stream pushes out the oldest.
  ASSERT_TRUE(s.Open(ctx, "sess", "new").ok());
  ASSERT_TRUE(s.Append(ctx, "sess", "new", forty).ok());
  std::string err;
  after(s, "sess", "old", 0, &err);
  EXPECT_EQ(err, "index out of range");
  err.clear();
  EXPECT_TRUE(after(s, "sess", "mid", 0, &err).empty());  // still there, nothing after its one event
  EXPECT_EQ(err, "");
  // A stream that alone outgrows the limit is no longer kept; resuming it fails clearly.
  ASSERT_TRUE(s.Append(ctx, "sess", "new", forty).ok());  // pushes out "mid"
  auto over = s.Append(ctx, "sess", "new", forty);
  ASSERT_FALSE(over.ok());
  after(s, "sess", "new", 0, &err);
  EXPECT_EQ(err, "the stream outgrew the session's event storage");
  // Room is free again for the next stream.
  ASSERT_TRUE(s.Open(ctx, "sess", "next").ok());
  ASSERT_TRUE(s.Append(ctx, "sess", "next", forty).ok());
}

}  // namespace
}  // namespace quivra::storage

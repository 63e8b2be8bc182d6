#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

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

}  // namespace
}  // namespace quivra::storage

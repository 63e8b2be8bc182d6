/*
 * Drives the MCP client backend against HTTP servers inside the test process, and checks its
 * sessions, listings, limits, cancellation, error texts and trace headers. FakeUpstream gives out
 * a session id at initialize and records what it receives under short labels, which tests read
 * back with Seen. Its echo tool returns the upstream session id as text, so comparing the texts of
 * two calls shows whether they shared a session. New hands out one backend per endpoint and token,
 * so tests that need separate backends on one server vary the token. Upstream sessions are ended
 * in the background, so tests poll for the DELETE.
 */
#include "backends/mcp/mcp_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "backends/support/test_http_server.h"
#include "observability/trace.h"

namespace quivra::backends::mcp {
namespace {
namespace json = boost::json;
using quivra::testing::HttpRequest;
using quivra::testing::HttpResponse;
using quivra::testing::TestHttpServer;

// A scripted upstream MCP server: sessions, two pages of tools, answers as JSON or as an event
// stream (with a notification and a ping request before the answer), 404 for sessions it forgot.
class FakeUpstream {
 public:
  // The handler captures this. The server is the last member and so is constructed last, which
  // means the mutex and the containers exist before a request can arrive.
  FakeUpstream() {
    http_.Handle("/mcp", [this](const HttpRequest& r) { return serve(r); });
  }
  // Runs before the members are destroyed. A handler may still be looping in the "stall" tool, and
  // stopping the server waits for its handlers, so without this flag the destructor would hang.
  ~FakeUpstream() { release_ = true; }

  std::string Url() const { return http_.Url("/mcp"); }
  json::object Config(const std::string& token = "") const { return {{"endPoint", Url()}, {"authToken", token}}; }
  // Forgets every session, as a restart does.
  void Restart() {
    std::lock_guard lock(mu_);
    // The counter is left alone, so a session opened after a restart never gets the id of a
    // forgotten one.
    sessions_.clear();
  }
  // Returns a copy made under the lock, so a test can walk the list while server threads add to
  // it. A label that was never noted gives an empty list.
  std::vector<std::string> Seen(const std::string& what) const {
    std::lock_guard lock(mu_);
    auto it = seen_.find(what);
    return it == seen_.end() ? std::vector<std::string>{} : it->second;
  }
  TestHttpServer& http() { return http_; }
  // Atomic because a test changes it while server threads may be reading it.
  std::atomic<int> initializeDelayMs{0};
  std::atomic<bool> release_{false};

 private:
  // Takes the mutex itself, and the mutex is not recursive, so a caller must not hold it. That is
  // why serve() closes its locked blocks before it notes something.
  void note(const std::string& what, const std::string& value) {
    std::lock_guard lock(mu_);
    seen_[what].push_back(value);
  }
  // Wraps a result as a JSON-RPC response, either as plain JSON or as an event stream. The text in
  // before is used only for a stream, where it must consist of complete events, each ended by a
  // blank line.
  static HttpResponse Rpc(const json::value& id, json::value result, bool stream, const std::string& before = "") {
    json::object msg{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
    HttpResponse r;
    if (stream) {
      r.headers.emplace_back("Content-Type", "text/event-stream");
      // The stream opens with an event that has an id but empty data. The client has to pass over
      // it instead of parsing it as JSON.
      r.body = "id: prime\ndata:\n\n" + before + "event: message\ndata: " + json::serialize(msg) + "\n\n";
    } else {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = json::serialize(msg);
    }
    return r;
  }
  // The order of the checks matters: DELETE has no JSON body to parse, an answer to a ping has no
  // method, and initialize comes before a session exists. What is left must name a live session.
  HttpResponse serve(const HttpRequest& r) {
    std::string sid = r.Header("Mcp-Session-Id");
    note("auth", r.Header("Authorization"));
    if (r.method == "DELETE") {
      // The DELETE is only recorded and the session stays valid here. A later call that shows a
      // new id therefore proves that the client dropped the old session, not that the upstream
      // refused it.
      note("delete", sid);
      return HttpResponse::Json("", 200);
    }
    json::value body = json::parse(r.body);
    const json::object& o = body.as_object();
    if (!o.contains("method")) {  // the client's answer to our ping
      note("answer", json::serialize(o));
      return HttpResponse::Json("", 202);
    }
    std::string method(o.at("method").as_string());
    if (method == "initialize") {
      // Sleeps without holding the mutex, so a slow handshake does not hold up requests of other
      // sessions in this server.
      std::this_thread::sleep_for(std::chrono::milliseconds(initializeDelayMs.load()));
      std::string id;
      {
        std::lock_guard lock(mu_);
        id = "s" + std::to_string(++counter_);
        sessions_.insert(id);
      }
      note("initialize", json::serialize(o.at("params")));
      // Answers with an older version than the one the client offers, so tests can tell the agreed
      // version from the offered one in later headers.
      auto resp = Rpc(o.at("id"), json::object{{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                                               {"serverInfo", json::object{{"name", "fake"}, {"version", "1"}}}},
                      false);
      resp.headers.emplace_back("Mcp-Session-Id", id);
      return resp;
    }
    {
      // The lock covers just the lookup. The 404 is what tells the client that its session is gone
      // and a new one is needed.
      std::lock_guard lock(mu_);
      if (!sessions_.count(sid)) return HttpResponse::Json(R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})", 404);
    }
    note("protocol", r.Header("Mcp-Protocol-Version"));
    // A notification has no id and may have no params, so it is answered before either is read.
    if (method == "notifications/initialized") return HttpResponse::Json("", 202);
    const json::object& params = o.at("params").as_object();
    if (method == "tools/list") {
      // Any cursor leads to the second and last page. The first page is sent as plain JSON and the
      // second as an event stream, so a full listing reads both forms.
      bool second = params.contains("cursor");
      json::array tools{json::object{{"name", second ? "b" : "a"}, {"inputSchema", json::object{{"type", "object"}}}}};
      json::object result{{"tools", tools}};
      if (!second) result["nextCursor"] = "next";
      return Rpc(o.at("id"), result, second);
    }
    std::string tool(params.at("name").as_string());
    note("call", tool + " " + sid);
    // Never answers while the test runs, so a call to it ends only by the client's own deadline or
    // cancellation.
    if (tool == "stall") {
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return HttpResponse::Json("", 500);
    }
    // The failure is in the JSON-RPC body, so the client has to look for an error member and not
    // only at the HTTP status.
    if (tool == "fail") {
      json::object msg{{"jsonrpc", "2.0"}, {"id", o.at("id")}, {"error", json::object{{"code", -32602}, {"message", "Unknown tool"}}}};
      return HttpResponse::Json(json::serialize(msg));
    }
    // "echo": the arguments back, on a stream preceded by a notification and a ping request.
    std::string before = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n"
                         "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"srv-1\",\"method\":\"ping\"}\n\n";
    // The session id goes into the text content, where the tests read it, and the arguments go
    // into the structured content.
    json::object result{{"content", json::array{json::object{{"type", "text"}, {"text", sid}}}},
                        {"structuredContent", params.at("arguments")}};
    return Rpc(o.at("id"), result, true, before);
  }

  mutable std::mutex mu_;  // guards the three members below
  std::set<std::string> sessions_;
  std::map<std::string, std::vector<std::string>> seen_;
  int counter_ = 0;
  // Last, so that it is stopped (its handlers done) before the members they use go away.
  TestHttpServer http_;
};

// The arguments stay JSON text and are not parsed here, so a test can pass text that is not valid
// JSON.
quivra::mcp::CallToolRequest Call(const std::string& name, const std::string& args = "{}") {
  quivra::mcp::CallToolRequest r;
  r.name = name;
  r.arguments = args;
  return r;
}

// Puts the client's session id where the backend looks for it. A call without it is refused, as
// the Failures test shows.
Context Session(const std::string& id) { return Context::Background().WithValue<std::string>(kSessionIdKey, id); }

// ASSERT cannot be used in a function that returns a value, so a failure is recorded with EXPECT
// and null is returned.
std::shared_ptr<Backend> MustNew(const json::value& config, const Options& options = {}) {
  auto b = New(config, options);
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message());
  return b.ok() ? *b : nullptr;
}

TEST(McpBackendTest, CallsKeepOneUpstreamSessionPerClientSession) {
  FakeUpstream up;
  auto b = MustNew(up.Config("tok"));
  auto first = b->HandleToolCall(Session("A"), Call("echo", R"({"x":1})"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first->structuredContent, json::parse(R"({"x":1})"));
  std::string upstreamA(first->content[0].at("text").as_string());
  auto again = b->HandleToolCall(Session("A"), Call("echo"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->content[0].at("text").as_string(), upstreamA);
  auto other = b->HandleToolCall(Session("B"), Call("echo"));
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->content[0].at("text").as_string(), upstreamA);
  // Three calls from two client sessions make two handshakes: the second call of A reused its
  // session.
  EXPECT_EQ(up.Seen("initialize").size(), 2u);

  // Handshake, headers and the ping sent on the stream.
  auto init = json::parse(up.Seen("initialize")[0]);
  // This is the version the client offers. The upstream settles on 2025-06-18, and the header of
  // every later request must carry that one.
  EXPECT_EQ(init.at("protocolVersion"), "2025-11-25");
  EXPECT_EQ(init.at("clientInfo").at("name"), "Quivra-client");
  for (const auto& a : up.Seen("auth")) EXPECT_EQ(a, "Bearer tok");
  for (const auto& p : up.Seen("protocol")) EXPECT_EQ(p, "2025-06-18");
  // The ping arrives in the stream ahead of the answer, and the client replies with a POST of its
  // own. There is no polling here, so that reply must have arrived by the time the calls have
  // returned.
  ASSERT_FALSE(up.Seen("answer").empty());
  EXPECT_EQ(json::parse(up.Seen("answer")[0]), json::parse(R"({"jsonrpc":"2.0","result":{},"id":"srv-1"})"));
}

TEST(McpBackendTest, RegistryIsKeyedByEndpointAndToken) {
  FakeUpstream up;
  auto one = MustNew(up.Config("first"));
  EXPECT_EQ(MustNew(up.Config("first")), one);
  auto two = MustNew(up.Config("second"));
  EXPECT_NE(two, one);
  ASSERT_TRUE(two->HandleToolCall(Session("A"), Call("echo")).ok());
  // The backend for "first" makes no call, so a header with its token would mean that creating it
  // had already sent a request.
  for (const auto& a : up.Seen("auth")) EXPECT_EQ(a, "Bearer second");
}

TEST(McpBackendTest, Failures) {
  FakeUpstream up;
  auto b = MustNew(up.Config("failures"));
  auto noSession = b->HandleToolCall(Context::Background(), Call("echo"));
  ASSERT_FALSE(noSession.ok());
  EXPECT_EQ(noSession.error().message(), "Quivra session is not present");
  // Empty text is not valid JSON, so the arguments cannot be sent as an object.
  auto badArgs = b->HandleToolCall(Session("A"), Call("echo", ""));
  EXPECT_FALSE(badArgs.ok());
  auto rpcError = b->HandleToolCall(Session("A"), Call("fail"));
  ASSERT_FALSE(rpcError.ok());
  // The upstream's own message must survive into the error that the caller sees.
  EXPECT_NE(rpcError.error().message().find("Unknown tool"), std::string::npos) << rpcError.error().message();

  auto unreachable = MustNew(json::object{{"endPoint", "http://127.0.0.1:1/mcp"}, {"authToken", ""}});
  auto refused = unreachable->HandleToolCall(Session("A"), Call("echo"));
  EXPECT_FALSE(refused.ok());
  // A failed open leaves nothing behind.
  EXPECT_EQ(unreachable->SessionCount(), 0u);
}

TEST(McpBackendTest, ForgottenSessionIsOpenedAgainOnce) {
  FakeUpstream up;
  auto b = MustNew(up.Config("restart"));
  auto before = b->HandleToolCall(Session("A"), Call("echo"));
  ASSERT_TRUE(before.ok());
  up.Restart();
  auto after = b->HandleToolCall(Session("A"), Call("echo"));
  ASSERT_TRUE(after.ok()) << after.error().message();
  // The second call goes out with s1, gets a 404, opens s2 and is sent again, so its text is "s2".
  EXPECT_NE(after->content[0].at("text"), before->content[0].at("text"));
  // One handshake from the first call and one after the 404.
  EXPECT_EQ(up.Seen("initialize").size(), 2u);
}

TEST(McpBackendTest, ToolsOfEveryPage) {
  FakeUpstream up;
  auto b = MustNew(up.Config("pages"));
  auto listed = b->GetTools();
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->tools.size(), 2u);
  // Nothing was left out: cut is set only when a limit ended the listing early.
  EXPECT_FALSE(listed->cut);
  EXPECT_EQ(listed->tools[0].at("name"), "a");
  EXPECT_EQ(listed->tools[1].at("name"), "b");
  // The listing's own session is ended (in the background).
  for (int i = 0; i < 500 && up.Seen("delete").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A single DELETE shows that both pages were fetched in one session.
  EXPECT_EQ(up.Seen("delete").size(), 1u);
}

// A listing past its budget keeps the pages before; one that cannot begin is an error.
TEST(McpBackendTest, ToolListingsAreBounded) {
  FakeUpstream up;
  struct Case {
    const char* name;
    size_t maxPages;
    uint64_t maxListBytes;
    const char* cut;
  } cases[] = {
      {"page cap", 1, 8u << 20, "more than 1 pages"},
      {"byte budget", 1000, 60, "exceeds 60 bytes"},
  };
  // Both rows stop after the first page. Tool a serializes to 44 bytes, so one tool fits within 60
  // and two, at 88, do not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.maxPages = c.maxPages;
    o.maxListBytes = c.maxListBytes;
    // The row's name serves as the token. With equal tokens the registry could hand back the first
    // row's backend, with the first row's limits.
    auto b = MustNew(up.Config(c.name), o);
    auto listed = b->GetTools();
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    ASSERT_EQ(listed->tools.size(), 1u);
    EXPECT_EQ(listed->tools[0].at("name"), "a");
    // The call itself succeeds, and cut carries the reason why the list is shorter than the
    // upstream's.
    ASSERT_TRUE(listed->cut);
    EXPECT_NE(listed->cut->message().find(c.cut), std::string::npos) << listed->cut->message();
  }
  // Cancelled before the first page is asked for, so there are no tools to keep and the result is
  // an error, not an empty list.
  Context over = Context::Background().WithCancel();
  over.Cancel();
  EXPECT_FALSE(MustNew(up.Config("cancelled"))->GetTools(over).ok());
}

TEST(McpBackendTest, DisconnectAllEndsUpstreamSessionsAndTheNextCallOpensAnother) {
  FakeUpstream up;
  auto b = MustNew(up.Config("disconnect"));
  auto first = b->HandleToolCall(Session("A"), Call("echo"));
  ASSERT_TRUE(first.ok());
  std::string upstream(first->content[0].at("text").as_string());
  // The backend is not passed in: the function finds it through the registry and ends what belongs
  // to client session A.
  DisconnectAll("A");
  EXPECT_EQ(b->SessionCount(), 0u);
  for (int i = 0; i < 200 && up.Seen("delete").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The DELETE must carry the upstream's id for the session, not the client's id "A".
  ASSERT_EQ(up.Seen("delete"), std::vector<std::string>{upstream});
  auto next = b->HandleToolCall(Session("A"), Call("echo"));
  ASSERT_TRUE(next.ok());
  EXPECT_NE(next->content[0].at("text").as_string(), upstream);
}

TEST(McpBackendTest, DeadlinesAndCancellation) {
  FakeUpstream up;
  Options o;
  o.limits.callTimeout = std::chrono::milliseconds(300);
  auto b = MustNew(up.Config("deadline"), o);
  auto start = std::chrono::steady_clock::now();
  auto stalled = b->HandleToolCall(Session("A"), Call("stall"));
  EXPECT_FALSE(stalled.ok());
  // The bound is far above the 300 ms limit to leave room for slow machines, yet low enough to
  // catch a call that waits for the upstream.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  Context cancelled = Session("A").WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled.Cancel();
  });
  start = std::chrono::steady_clock::now();
  // This thread is blocked in the call, so Cancel comes from another one. It is issued on the
  // parent of the context used here and has to reach the derived one.
  auto r = b->HandleToolCall(cancelled.WithTimeout(std::chrono::seconds(20)), Call("stall"));
  canceller.join();
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A slow handshake for one client session does not hold up another session's call.
TEST(McpBackendTest, OpeningDoesNotBlockOtherSessions) {
  FakeUpstream up;
  auto b = MustNew(up.Config("concurrent"));
  // Opens the warm session before the delay is set, so its next call needs no handshake.
  ASSERT_TRUE(b->HandleToolCall(Session("warm"), Call("echo")).ok());
  up.initializeDelayMs = 1500;
  std::thread slow([&] { (void)b->HandleToolCall(Session("slow"), Call("echo")); });
  // Gives the slow call time to enter its handshake, which then has about 1400 ms left. A call
  // that had to wait for it would exceed the 1000 ms allowed below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(b->HandleToolCall(Session("warm"), Call("echo")).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  slow.join();
}

}  // namespace
}  // namespace quivra::backends::mcp

namespace quivra::backends::mcp {
namespace {

// Answers no upstream should give: each is a clear error, and the backend serves the next call.
TEST(McpBackendTest, HostileAnswers) {
  // In a body, the letters ID stand for the id of the request being answered, which is not known
  // until the call arrives.
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    int status;
    const char* error;  // a fragment of the error
  };
  const std::string big(2 << 20, 'x');
  const Case cases[] = {
      {"invalid JSON", "application/json", "{not json", 200, "invalid JSON"},
      {"stream without the answer", "text/event-stream", "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n\n", 200,
       "without a response"},
      {"answer for another request", "application/json", R"({"jsonrpc":"2.0","id":999,"result":{}})", 200, "without a response"},
      {"result that is not an object", "application/json", R"({"jsonrpc":"2.0","id":ID,"result":[1]})", 200, "not an object"},
      {"content that is not a list", "application/json", R"({"jsonrpc":"2.0","id":ID,"result":{"content":"x"}})", 200, "not a list"},
      {"server error", "text/plain", "oops", 500, "500"},
      {"answer past the size cap", "application/json", "[\"" + big + "\"]", 200, "exceeds the limit"},
      {"event past the size cap", "text/event-stream", "data: " + big + "\n\n", 200, "exceeds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each row, declared before the backend so that it is still running when the
    // backend is released.
    TestHttpServer http;
    http.Handle("/mcp", [&](const HttpRequest& r) {
      // A request without a body is treated as an empty object, and so as one without a method.
      json::object o = json::parse(r.body.empty() ? "{}" : r.body).as_object();
      std::string method = o.contains("method") ? std::string(o.at("method").as_string()) : "";
      // The handshake is well formed in every row, so the error can come only from the answer to
      // the tool call. No session id is given out, and the client must accept that too.
      if (method == "initialize")
        return HttpResponse::Json(R"({"jsonrpc":"2.0","id":)" + json::serialize(o.at("id")) +
                                  R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{}}})");
      if (method != "tools/call") return HttpResponse::Json("", 202);
      HttpResponse resp;
      resp.status = c.status;
      resp.headers.emplace_back("Content-Type", c.contentType);
      resp.body = c.body;
      // Only the first match is replaced. The row with id 999 has no placeholder, so its answer
      // keeps an id that no request used.
      if (auto pos = resp.body.find("ID"); pos != std::string::npos) resp.body.replace(pos, 2, json::serialize(o.at("id")));
      return resp;
    });
    Options o;
    // The limit is 1 MiB, and the two oversized rows send a little over 2 MiB.
    o.limits.maxResponseBytes = 1 << 20;
    auto b = MustNew(json::object{{"endPoint", http.Url("/mcp")}, {"authToken", c.name}}, o);
    auto r = b->HandleToolCall(Session("A"), Call("t"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

TEST(McpBackendTest, UnsupportedProtocolVersionIsRefused) {
  TestHttpServer http;
  http.Handle("/mcp", [](const HttpRequest& r) {
    json::object o = json::parse(r.body).as_object();
    // The answer is valid apart from its version, so the refusal must come from the version check
    // during the handshake.
    return HttpResponse::Json(R"({"jsonrpc":"2.0","id":)" + json::serialize(o.at("id")) +
                              R"(,"result":{"protocolVersion":"1999-01-01","capabilities":{}}})");
  });
  auto b = MustNew(json::object{{"endPoint", http.Url("/mcp")}, {"authToken", ""}});
  auto r = b->HandleToolCall(Session("A"), Call("t"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("unsupported protocol version"), std::string::npos) << r.error().message();
}

// At the cap the least recently used upstream session not in a call ends to make room (the call
// is not refused); sessions unused for the idle time end.
TEST(McpBackendTest, AtTheCapTheLeastRecentlyUsedSessionEndsAndIdleOnesEnd) {
  FakeUpstream up;
  Options o;
  o.maxSessions = 2;
  auto b = MustNew(up.Config("lru"), o);
  // Returns the id of the upstream session that served the call, or an empty string after
  // recording a failure.
  auto call = [&](const char* session) {
    auto r = b->HandleToolCall(Session(session), Call("echo"));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::string(r->content[0].at("text").as_string()) : std::string();
  };
  // Waits up to five seconds for n DELETEs and returns what has arrived, even if that is fewer.
  auto deletes = [&](size_t n) {
    for (int i = 0; i < 500 && up.Seen("delete").size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return up.Seen("delete");
  };
  std::string a = call("A");
  std::string first = call("B");
  EXPECT_EQ(call("A"), a);  // B is now the least recently used
  // A has s1 and B has s2. The repeated call made A the more recent, so opening s3 for C ends s2.
  std::string c = call("C");
  EXPECT_EQ(b->SessionCount(), 2u);
  EXPECT_EQ(deletes(1), std::vector<std::string>{first});
  // The same id as before shows that A was kept and not reopened.
  EXPECT_EQ(call("A"), a);
  EXPECT_EQ(call("C"), c);

  b->EndIdle(std::chrono::hours(1));  // both used within the hour
  EXPECT_EQ(b->SessionCount(), 2u);
  // Works on every registered backend. With an idle time of zero, sessions that were used a moment
  // ago count as idle too.
  EndIdleSessions(std::chrono::seconds(0));
  EXPECT_EQ(b->SessionCount(), 0u);
  // B's session at the cap, then those of A and C. The order of the last two is not fixed, so only
  // the count is checked.
  EXPECT_EQ(deletes(3).size(), 3u);
}

}  // namespace
}  // namespace quivra::backends::mcp

namespace quivra::backends::mcp {
namespace {

// Every upstream call of a traced request (the handshake included) carries the request's trace
// id and a span id of its own.
TEST(McpBackendTest, UpstreamCallsCarryTheRequestsTrace) {
  FakeUpstream up;
  auto b = MustNew(up.Config());
  // The second field of the header is the trace id, which upstream requests must keep. The third
  // is the caller's span id, which they must not reuse.
  auto request = trace::Span::Serve(Context::Background(), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
                                    "", "tools/call");
  // The session id is added on top of the request's context, so one context carries both the trace
  // and the session.
  auto out = b->HandleToolCall(request.Ctx().WithValue<std::string>(kSessionIdKey, "traced"), Call("echo"));
  ASSERT_TRUE(out.ok()) << out.error().message();
  std::set<std::string> spans;
  size_t posts = 0;
  for (const auto& r : up.http().Requests()) {
    // The client's requests and notifications have no member named "result", so this text marks
    // the replies to pings. The DELETE is left out by its method.
    if (r.method != "POST" || r.body.find("\"result\"") != std::string::npos) continue;  // answers to pings
    ++posts;
    auto sc = trace::ParseTraceparent(r.Header("traceparent"));
    ASSERT_TRUE(sc.has_value()) << r.body;
    EXPECT_EQ(sc->TraceIdHex(), "4bf92f3577b34da6a3ce929d0e0e4736");
    spans.insert(sc->SpanIdHex());
  }
  EXPECT_GE(posts, 3u);  // initialize, notifications/initialized, tools/call
  // The set drops duplicates, so its size equals the number of posts only if no two of them shared
  // a span id.
  EXPECT_EQ(spans.size(), posts);
  EXPECT_FALSE(spans.count("00f067aa0ba902b7"));
}

}  // namespace
}  // namespace quivra::backends::mcp

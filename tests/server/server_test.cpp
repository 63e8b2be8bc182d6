/*
 * Checks an MCP server from its header rules and stream queues up to whole conversations over
 * loopback sockets. The first tests call single functions or drive a stream with a fake writer.
 * The later ones start a real server on a free port through one shared fixture, which also
 * captures the log, and speak HTTP to it. A session has to pass through initialize and the
 * initialized notification before other calls are served, so most of these tests begin by opening
 * one. Bodies are mostly compared byte for byte, which makes the wording of answers part of the
 * contract.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <arpa/inet.h>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <mutex>
#include <thread>

#include "codemode/guidelines.h"
#include "http/test_client.h"
#include "server/header_rules.h"
#include "server/streamable_server.h"
#include "server/streams_storage.h"
#include "storage/events/in_memory_events_storage.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace quivra::server {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Fetch;
using testing::TestConn;
using testing::TestResponse;
using Hdrs = std::vector<std::pair<std::string, std::string>>;

// A refusal holds an HTTP status, a JSON-RPC error code and a message; no value means the header
// is accepted. POST may be answered as JSON or as an event stream, so a client must accept both,
// while GET needs the event stream alone. That is why "only sse" fails for POST and passes for
// GET.
TEST(HeaderRules, PostAcceptContentTypeAndGetAccept) {
  const Refusal kNoAccept{406, -32000, "Accept header must be provided"};
  const Refusal kPostAccept{406, -32000, "Accept header must contain application/json and text/event-stream"};
  const Refusal kGetAccept{406, -32000, "Accept header must contain text/event-stream"};
  struct Case {
    std::string name;
    // One entry per header line as it arrived. Values split over two lines count the same as one
    // joined line.
    std::vector<std::string> lines;
    std::optional<Refusal> post, get;
  } cases[] = {
      {"absent", {}, kNoAccept, kNoAccept},
      {"one line, both", {"application/json, text/event-stream"}, std::nullopt, std::nullopt},
      {"one line, no blank", {"text/event-stream,application/json"}, std::nullopt, std::nullopt},
      {"quality parameter", {"application/json, text/event-stream;q=0.9"}, std::nullopt, std::nullopt},
      {"refused by q=0", {"application/json, text/event-stream;q=0"}, kPostAccept, kGetAccept},
      {"any case and charset", {"Application/JSON; charset=utf-8, TEXT/Event-Stream"}, std::nullopt, std::nullopt},
      {"two lines", {"application/json", "text/event-stream"}, std::nullopt, std::nullopt},
      {"two lines, joined one", {"application/json, text/event-stream", "text/html"}, std::nullopt, std::nullopt},
      {"wildcard", {"*/*"}, std::nullopt, std::nullopt},
      {"type wildcards", {"application/*, text/*"}, std::nullopt, std::nullopt},
      {"only json", {"application/json"}, kPostAccept, kGetAccept},
      {"only sse", {"text/event-stream"}, kPostAccept, std::nullopt},
      {"look-alike", {"application/jsonx, text/event-streams"}, kPostAccept, kGetAccept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckPostAccept(c.lines), c.post);
    EXPECT_EQ(CheckGetAccept(c.lines), c.get);
  }
  // A missing Content-Type is answered with 406 and an unsuitable one with 415, so clients can
  // tell the two apart.
  EXPECT_EQ(CheckContentType({}), (Refusal{406, -32000, "Content-Type header must be provided"}));
  const Refusal kType{415, -32000, "Content-Type must be application/json"};
  EXPECT_EQ(CheckContentType({"application/json; charset=utf-8"}), std::nullopt);
  EXPECT_EQ(CheckContentType({"Application/JSON"}), std::nullopt);
  EXPECT_EQ(CheckContentType({"application/json"}), std::nullopt);
  EXPECT_EQ(CheckContentType({"text/plain"}), kType);
  // Repeating the header is refused even when both lines hold the right value.
  EXPECT_EQ(CheckContentType({"application/json", "application/json"}), kType);

  // Clients may leave the version header out; once sent, it must be a single supported revision.
  // Two lines are refused although each names a supported one.
  EXPECT_EQ(CheckProtocolVersion({}), std::nullopt);
  for (const char* v : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"})
    EXPECT_EQ(CheckProtocolVersion({v}), std::nullopt) << v;
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"2099-01-01"}, {"banana"}, {"2025-11-25", "2025-06-18"}})
    EXPECT_EQ(CheckProtocolVersion(bad)->status, 400);
}

TEST(StreamsStorage, OneStreamPerSessionAndClosedQueues) {
  StreamsStorage table;
  // The capacity of 1 lets a single message fill the queue further down.
  auto a = table.CreateStandaloneStream("s", 1);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->Type, "standalone");
  EXPECT_EQ(table.CreateStandaloneStream("s", 1).error().message(), "standalone stream is already present");
  // Compares addresses: the table hands out the stream it created, not a copy.
  EXPECT_EQ(table.GetStandaloneStream("s")->get(), a->get());
  EXPECT_EQ(table.GetStandaloneStream("t").error().message(), "standalone stream is not found");

  // Holds a reference of its own, so the stream can still be examined after the table has dropped
  // it.
  auto stream = *a;
  ASSERT_TRUE(stream->Enqueue(std::make_shared<Message>()).ok());
  // The queue is full: the next enqueue waits until the stream is closed, then fails.
  std::thread blocked([&] { EXPECT_EQ(stream->Enqueue(std::make_shared<Message>()).error().message(), "stream is closed"); });
  // Gives the thread time to block on the full queue. If it is slower than that, it meets a closed
  // stream and gets the same error, so the test does not depend on timing to pass.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(table.DeleteStream(stream).ok());
  blocked.join();
  EXPECT_TRUE(stream->Closed());
  EXPECT_EQ(stream->Enqueue(std::make_shared<Message>()).error().message(), "stream is closed");
  EXPECT_FALSE(table.GetStandaloneStream("s").ok());
  EXPECT_TRUE(table.CreateStandaloneStream("s", 1).ok());  // a new GET may open a new one
}

TEST(StreamsStorage, AttachedWriterGetsMessagesInOrderWithinCapacity) {
  // The writer keeps what it was handed; completing a write frees room for the next message.
  struct FakeWriter {
    // Guards both lists, since the blocking part below has a second thread handing over messages
    // while the test reads.
    std::mutex mu;
    std::vector<std::string> got;
    std::vector<std::function<void()>> unwritten;
    // The callback runs after the lock is released: finishing a write can hand over the next
    // message at once, and that call takes the same mutex again. Calling it under the lock would
    // deadlock.
    void completeOne() {
      std::function<void()> w;
      {
        std::lock_guard lk(mu);
        w = std::move(unwritten.front());
        unwritten.erase(unwritten.begin());
      }
      w();
    }
  };
  auto msg = [](const char* text) {
    auto m = std::make_shared<Message>();
    m->Data = text;
    return m;
  };
  auto writer = std::make_shared<FakeWriter>();
  // Connects the fake writer to a stream. The first callback records the message and keeps its
  // `written` function without calling it, which stands for a write still in progress; the second
  // notes that the stream was closed.
  auto attach = [&](Stream& s, bool* closed) {
    s.Attach(
        [writer](const Message& m, std::function<void()> written) {
          std::lock_guard lk(writer->mu);
          writer->got.emplace_back(m.Data.as_string());
          writer->unwritten.push_back(std::move(written));
          return true;
        },
        [closed] { *closed = true; });
  };

  // Capacity 2: messages queued before the writer attaches are delivered in order; a third
  // enqueue completes only once a write has finished.
  auto s = std::make_shared<Stream>("id", "sess", 2);
  std::vector<std::string> outcomes;
  auto note = [&outcomes](const char* name) {
    // Makes a completion callback that records the name with its outcome, such as "a:ok" or
    // "e:stream is closed".
    return [&outcomes, name](Status st) { outcomes.push_back(std::string(name) + (st ? ":ok" : ":" + st.error().message())); };
  };
  s->EnqueueAsync(msg("a"), note("a"));
  s->EnqueueAsync(msg("b"), note("b"));
  s->EnqueueAsync(msg("c"), note("c"));
  // Both places are taken by a and b, whose enqueues complete at once with no writer attached. The
  // third message is still waiting and has no outcome yet.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"a:ok", "b:ok"}));
  bool closed = false;
  attach(*s, &closed);
  // Handing a message to the writer does not free its place. With a and b unwritten the two places
  // stay taken, so c is held back.
  EXPECT_EQ(writer->got, (std::vector<std::string>{"a", "b"}));
  // Finishes a, the oldest write. That frees one place, and c is accepted and handed over within
  // this same call.
  writer->completeOne();
  EXPECT_EQ(writer->got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(outcomes.back(), "c:ok");
  // Closing fails what still waits for room and ends the writer's answer once.
  s->EnqueueAsync(msg("d"), note("d"));
  s->EnqueueAsync(msg("e"), note("e"));
  // Now b and c are unwritten, so d and e both wait for room. Closing fails them, with e recorded
  // last.
  s->close();
  EXPECT_TRUE(closed);
  EXPECT_EQ(outcomes.back(), "e:stream is closed");
  EXPECT_EQ(s->Enqueue(msg("f")).error().message(), "stream is closed");

  // Capacity 0: a blocking enqueue returns once its message is written.
  auto r = std::make_shared<Stream>("id2", "sess", 0);
  writer->got.clear();
  writer->unwritten.clear();
  bool rClosed = false;
  attach(*r, &rClosed);
  // Atomic because the producer sets it while the test thread reads it.
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    EXPECT_TRUE(r->Enqueue(msg("hello")).ok());
    returned = true;
  });
  // Waits up to a second, 200 rounds of 5 ms, until the writer has the message. The lock is taken
  // for each look and released before sleeping, so the producer can get in.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(writer->mu);
      if (!writer->unwritten.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Leaves time for a wrong early return to show; without this pause the check below could run
  // before the producer had a chance to return.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  writer->completeOne();
  producer.join();
  EXPECT_TRUE(returned.load());
  r->close();
  EXPECT_TRUE(rClosed);
}

TEST(BaseUrl, SchemeAndPort) {
  struct Case {
    bool tls;
    uint64_t port;
    std::string want;
  } cases[] = {{false, 80, "http://h"}, {true, 80, "https://h"}, {true, 443, "https://h:443"}, {false, 8080, "http://h:8080"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    config::Config conf;
    conf.HostName = "h";
    conf.Port = c.port;
    // An empty TLS section is enough to select https: its presence counts here, not its contents.
    if (c.tls) conf.Tls = config::TlsConfig{};
    EXPECT_EQ(BaseUrl(conf), c.want);
  }
}

// ---------------------------------------------------------------------------------------------
// A real server on a loopback port.

config::Config baseConfig() {
  config::Config conf;
  conf.HostName = "localhost";
  conf.Addr = "127.0.0.1";
  // Port 0 lets the system pick a free port, so test runs do not collide; the fixture reads the
  // real one after the start.
  conf.Port = 0;
  conf.McpEndpoint = "/mcp";
  conf.StreamBufferSize = 16;
  conf.SessionsStorage = config::StorageConfig{"inmemory", 0};
  conf.EventsStorage = config::StorageConfig{"inmemory", 0};
  conf.AuthStorage = config::StorageConfig{"inmemory", 0};
  config::McpConfig mcp;
  // Set although it is never sent as it stands: the handshake test shows that the built-in
  // guidelines take its place.
  mcp.Instructions = "Use the tools.";
  config::Tool add;
  // The input schema is required. One of the construction cases removes it and expects the server
  // to be refused.
  add.McpInfo = json::parse(R"({"name":"add","description":"Adds","inputSchema":{"type":"object","properties":{"a":{"type":"number"},"b":{"type":"number"}}}})").as_object();
  add.Backend.Type = "demo/add";
  mcp.Tools.push_back(add);
  conf.Mcp = mcp;
  return conf;
}

// Captures the log lines (quiet test output, and assertions on them).
struct LogCapture {
  LogCapture() {
    // Log lines arrive from the server's threads, so the sink takes the lock. It captures `this`,
    // so the object must stay where it is while the sink is set.
    log::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu);
      lines.emplace_back(line);
    });
  }
  // Detaches the sink before the mutex and the lines are destroyed, so no later log line can reach
  // them.
  ~LogCapture() { log::SetSink(nullptr); }
  // Looks for the text within single lines. It takes `mu` itself, so a caller that already holds
  // the mutex would deadlock.
  bool Has(const std::string& text) {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A started server with its captured log, shut down when it goes out of scope. Problems during the
// start are recorded as test failures.
struct Running {
  // `beforeStart` runs between construction and start, for hooks that have to be in place before
  // the first request is served.
  explicit Running(config::Config c, std::function<void(StreamableServer&)> beforeStart = nullptr)
      : conf(std::move(c)) {
    auto s = NewStreamableServer(conf);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    server = std::move(s).value();
    if (beforeStart) beforeStart(*server);
    auto r = server->Start();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    running = std::move(r).value();
    port = running->Port();
  }
  // The outcome is ignored, since a test may already have shut the server down itself; then this
  // is a second call.
  ~Running() { (void)running->Shutdown(2s); }

  // Sends to the MCP endpoint with the headers that a POST needs. `extra` is appended and replaces
  // nothing: a header that is already among the defaults would go out twice, so pass `defaults` as
  // false to vary those.
  TestResponse Post(const std::string& body, Hdrs extra = {}, bool defaults = true) {
    Hdrs h;
    if (defaults) {
      h.push_back({"Accept", "application/json, text/event-stream"});
      h.push_back({"Content-Type", "application/json"});
    }
    for (auto& e : extra) h.push_back(e);
    return Fetch(port, "POST", "/mcp", h, body);
  }
  // A session that went through initialize and notifications/initialized.
  std::string Session() {
    auto init = Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    // The server chooses the session id and returns it in a header of the initialize answer, not
    // in the body.
    std::string id = init.headers.Get("Mcp-Session-Id");
    // Until this notification arrives the session exists but refuses calls such as tools/list. A
    // notification has no answer, hence 202.
    EXPECT_EQ(Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {{"Mcp-Session-Id", id}}).status, 202);
    return id;
  }
  // The same from another loopback address (another client).
  std::string SessionFrom(const char* source) {
    auto init = FetchFrom(source, "POST", {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}},
                          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{}}})");
    std::string id = init.headers.Get("Mcp-Session-Id");
    EXPECT_EQ(FetchFrom(source, "POST", {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"},
                                         {"Mcp-Session-Id", id}},
                        R"({"jsonrpc":"2.0","method":"notifications/initialized"})")
                  .status,
              202);
    return id;
  }
  // One request from the loopback address `source` on a connection of its own.
  TestResponse FetchFrom(const char* source, const std::string& method, Hdrs headers, const std::string& body = "") {
    TestResponse out;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding before connecting fixes the address that the server sees. The local port stays 0, so
    // the system picks a free one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return out;
    }
    // `Connection: close` makes the server end the connection after its answer, and the read loop
    // below relies on that end to know it has everything.
    std::string raw = method + " /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    // Reads until the peer closes, which gives 0, or an error gives -1. An answer that stays open
    // would keep this loop waiting.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    auto headEnd = got.find("\r\n\r\n");
    // The status line must reach at least through the code: `HTTP/1.1 ` takes 9 characters and the
    // three digits end at 12.
    if (got.size() < 12 || headEnd == std::string::npos) return out;
    out.status = std::stoi(got.substr(9, 3));
    // Starts after the status line. The last header's line end is where the blank line begins, so
    // the step past it lands beyond `headEnd` and ends the loop.
    for (size_t at = got.find("\r\n") + 2; at < headEnd;) {
      size_t eol = got.find("\r\n", at);
      std::string line = got.substr(at, eol - at);
      if (auto colon = line.find(':'); colon != std::string::npos)
        out.headers.Add(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
      at = eol + 2;
    }
    // Taken as received: a chunked body would keep its chunk sizes.
    out.body = got.substr(headEnd + 4);
    return out;
  }

  // Declared first, so it is built before the server and destroyed after it; lines logged during
  // shutdown still find the sink's storage alive.
  LogCapture logs;
  config::Config conf;
  std::unique_ptr<StreamableServer> server;
  std::shared_ptr<RunningServer> running;
  uint16_t port = 0;
};

// The expected text of a JSON-RPC error that belongs to no request, so its id is null; the body
// ends with a line break. The message goes in unescaped and so must contain no quotes or
// backslashes.
std::string errorBody(int code, const std::string& msg) {
  return "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + msg + "\"},\"id\":null}\n";
}

TEST(FrontServer, Refusals) {
  Running srv(baseConfig());
  std::string live = srv.Session();
  // This session has had its initialize answer but not the notification that completes the
  // handshake, so it stays in the uninitialized state.
  auto uninit = srv.Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})").headers.Get("Mcp-Session-Id");
  const std::string kAccept = "application/json, text/event-stream";
  // HTTP status and JSON-RPC code are checked apart, since several cases share one and differ in
  // the other. A session header that is empty still counts as present for initialize, and two
  // equal session lines are refused like two different ones.
  struct Case {
    std::string name, method, body;
    Hdrs headers;
    int status, code;
    std::string message;
  } cases[] = {
      {"no accept", "POST", "{}", {{"Content-Type", "application/json"}}, 406, -32000, "Accept header must be provided"},
      {"accept q=0", "POST", "{}", {{"Accept", "application/json, text/event-stream;q=0"}, {"Content-Type", "application/json"}},
       406, -32000, "Accept header must contain application/json and text/event-stream"},
      {"no content type", "POST", "{}", {{"Accept", kAccept}}, 406, -32000, "Content-Type header must be provided"},
      {"other type", "POST", "{}", {{"Accept", kAccept}, {"Content-Type", "text/json"}}, 415, -32000,
       "Content-Type must be application/json"},
      {"unknown revision", "POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
       {{"Accept", kAccept}, {"Content-Type", "application/json"}, {"Mcp-Protocol-Version", "1999-01-01"}, {"Mcp-Session-Id", live}},
       400, -32000, "Unsupported MCP-Protocol-Version: 1999-01-01 (supported: 2024-11-05, 2025-03-26, 2025-06-18, 2025-11-25)"},
      {"empty body", "POST", "", {{"Accept", kAccept}, {"Content-Type", "application/json"}}, 400, -32700, "Empty JSON-RPC message"},
      {"batch", "POST", R"([{"jsonrpc":"2.0","method":"ping","id":1}])", {{"Accept", kAccept}, {"Content-Type", "application/json"}},
       400, -32700, "Failed to parse JSON-RPC message"},
      {"invalid", "POST", R"({"jsonrpc":"2.0","id":7})", {{"Accept", kAccept}, {"Content-Type", "application/json"}}, 400, -32700,
       "Invalid JSON-RPC message"},
      {"no session", "POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
       {{"Accept", kAccept}, {"Content-Type", "application/json"}}, 400, -32000, "Mcp-Session-Id header must be provided"},
      {"two session lines", "POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
       {{"Accept", kAccept}, {"Content-Type", "application/json"}, {"Mcp-Session-Id", live}, {"Mcp-Session-Id", live}}, 400,
       -32000, "Mcp-Session-Id header must contain one value"},
      {"unknown session", "POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
       {{"Accept", kAccept}, {"Content-Type", "application/json"}, {"Mcp-Session-Id", "nope"}}, 404, -32001, "Session not found"},
      {"not initialized", "POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
       {{"Accept", kAccept}, {"Content-Type", "application/json"}, {"Mcp-Session-Id", uninit}}, 400, -32000,
       "Session is not initialized, notifications/initialized is expected"},
      {"initialize with session", "POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
       {{"Accept", kAccept}, {"Content-Type", "application/json"}, {"Mcp-Session-Id", ""}}, 400, -32600,
       "Mcp-Session-Id header must not be provided for initialize-request"},
      {"initialize bad params", "POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":5})",
       {{"Accept", kAccept}, {"Content-Type", "application/json"}}, 400, -32700, "Failed to parse initialize-request"},
      {"initialize no params", "POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       {{"Accept", kAccept}, {"Content-Type", "application/json"}}, 400, -32602, "Failed to parse initialize-request, invalid params"},
      {"initialized without session", "POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       {{"Accept", kAccept}, {"Content-Type", "application/json"}}, 400, -32600,
       "Mcp-Session-Id header must be provided for initialized-request"},
      {"initialized twice", "POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       {{"Accept", kAccept}, {"Content-Type", "application/json"}, {"Mcp-Session-Id", live}}, 400, -32600,
       "Session is already initialized"},
      {"initialized unknown session", "POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       {{"Accept", kAccept}, {"Content-Type", "application/json"}, {"Mcp-Session-Id", "nope"}}, 404, -32001,
       "Session not found"},
      {"put", "PUT", "", {}, 405, -32000, "Method not allowed"},
      {"get no accept", "GET", "", {{"Mcp-Session-Id", live}}, 406, -32000, "Accept header must be provided"},
      {"get json only", "GET", "", {{"Accept", "application/json"}, {"Mcp-Session-Id", live}}, 406, -32000,
       "Accept header must contain text/event-stream"},
      {"get unknown session", "GET", "", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", "nope"}}, 404, -32001,
       "Session not found"},
      {"delete uninitialized", "DELETE", "", {{"Mcp-Session-Id", uninit}}, 400, -32000,
       "Session is not initialized, notifications/initialized is expected"},
      {"delete without session", "DELETE", "", {}, 400, -32000, "Mcp-Session-Id header must be provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses `Fetch` directly, since the fixture's default headers would hide the cases in which one
    // is missing.
    auto r = Fetch(srv.port, c.method, "/mcp", c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, errorBody(c.code, c.message));
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    // Even refusals carry the server's name and version, so this text changes with each release.
    EXPECT_EQ(r.headers.Get("Server"), "Quivra/1.2.1");
  }
  auto put = Fetch(srv.port, "PUT", "/mcp", {});
  // A 405 answer has to list the methods that do work.
  EXPECT_EQ(put.headers.Get("Allow"), "POST, GET, DELETE");

  // Plain-text refusals of the engine's transport.
  auto lastOnPost = srv.Post(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", {{"Mcp-Session-Id", live}, {"Last-Event-ID", "A_1"}});
  EXPECT_EQ(lastOnPost.status, 400);
  EXPECT_EQ(lastOnPost.body, "can't send Last-Event-ID for POST request\n");
  // An event id is a stream name, one underscore and a number that is not negative. "A_B_1" has
  // two underscores and "A_-1" a negative number, so both are malformed. "UNKNOWN_3" is well
  // formed and fails later, because no such stream is stored.
  struct Resume {
    std::string header;
    int status;
    std::string body;
  } resumes[] = {{"nounderscore", 400, "malformed Last-Event-ID \"nounderscore\"\n"},
                 {"A_B_1", 400, "malformed Last-Event-ID \"A_B_1\"\n"},
                 {"A_-1", 400, "malformed Last-Event-ID \"A_-1\"\n"},
                 {"UNKNOWN_3", 400, "failed to replay events\n"}};
  for (const auto& c : resumes) {
    SCOPED_TRACE(c.header);
    auto r = Fetch(srv.port, "GET", "/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", live}, {"Last-Event-ID", c.header}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(Fetch(srv.port, "GET", "/other", {}).status, 404);
}

TEST(FrontServer, HandshakePingAndDelegatedAnswersOverSse) {
  Running srv(baseConfig());
  // Asks for an older revision and uses a string as id. The answer below names the server's own
  // revision, 2025-11-25, and returns the id as a string.
  auto init = srv.Post(R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  ASSERT_EQ(init.status, 200);
  std::string sid = init.headers.Get("Mcp-Session-Id");
  ASSERT_EQ(sid.size(), 32u);
  // The configured instructions give way to the built-in runtime guidelines.
  std::string instructions;
  // The guidelines are encoded as a JSON string first, so they can be spliced into the expected
  // body as they would appear on the wire.
  AppendJsonString(instructions, codemode::RuntimeGuidelines(), true);
  EXPECT_EQ(init.body,
            R"({"jsonrpc":"2.0","result":{"protocolVersion":"2025-11-25","capabilities":{"logging":{},"tools":{"listChanged":true}},"serverInfo":{"name":"Quivra","version":"1.2.1"},"instructions":)" +
                instructions + R"(},"id":"i"})" "\n");

  // ping needs no session; an unknown one is echoed
  auto ping = srv.Post(R"({"jsonrpc":"2.0","id":5,"method":"ping"})", {{"Mcp-Session-Id", "unknown"}});
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":5}\n");
  EXPECT_EQ(ping.headers.Get("Mcp-Session-Id"), "unknown");

  ASSERT_EQ(srv.Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {{"Mcp-Session-Id", sid}}).status, 202);
  // A JSON-RPC response sent by the client asks for nothing back, so it gets 202, an empty body
  // and the session id.
  auto resp = srv.Post(R"({"jsonrpc":"2.0","id":9,"result":{}})", {{"Mcp-Session-Id", sid}});
  EXPECT_EQ(resp.status, 202);
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(resp.headers.Get("Mcp-Session-Id"), sid);

  // An older protocol version gets no priming event.
  auto list = srv.Post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", {{"Mcp-Session-Id", sid}});
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(list.headers.Get("Cache-Control"), "no-cache, no-transform");
  // This request names no protocol version. Its stream begins directly with the message, which
  // therefore has event number 0.
  EXPECT_EQ(list.body.rfind("event: message\nid: ", 0), 0u) << list.body;
  EXPECT_NE(list.body.find("_0\ndata: {\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[{\"name\":\"add\""), std::string::npos);

  // The current version gets a priming event; the tool's log line and the answer follow, and a
  // client that lost the answer after the log line gets the answer again.
  auto call = srv.Post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"add","arguments":{"a":2,"b":3}}})",
                       {{"Mcp-Session-Id", sid}, {"Mcp-Protocol-Version", "2025-11-25"}});
  ASSERT_EQ(call.status, 200);
  // The stream name is generated for each call, so it is cut out of the first id line: 26
  // characters after `id: `. The expected text is then built around it.
  auto idAt = call.body.find("id: ") + 4;
  std::string stream = call.body.substr(idAt, 26);
  std::string want = "event: prime\nid: " + stream + "_0\ndata: \n\n" +
                     "event: message\nid: " + stream + "_1\ndata: " +
                     R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"Adding two numbers"}})" +
                     "\n\nevent: message\nid: " + stream + "_2\ndata: " +
                     R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"The sum of 2.000000 and 3.000000 is 5.000000."}]},"id":3})" +
                     "\n\n";
  EXPECT_EQ(call.body, want);
  // The id sent is the last event the client saw, so replay starts after it: from 1, the answer
  // alone comes back.
  auto resumed = Fetch(srv.port, "GET", "/mcp",
                       {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", sid}, {"Last-Event-ID", stream + "_1"}});
  EXPECT_EQ(resumed.status, 200);
  EXPECT_EQ(resumed.body, "event: message\nid: " + stream + "_2\ndata: " +
                              R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"The sum of 2.000000 and 3.000000 is 5.000000."}]},"id":3})" +
                              "\n\n");
  // Resuming from the priming event replays both later events, which is what priming is for: a
  // client cut off before the first message already has an id to resume from.
  auto fromPrime = Fetch(srv.port, "GET", "/mcp",
                         {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", sid}, {"Last-Event-ID", stream + "_0"}});
  EXPECT_NE(fromPrime.body.find(stream + "_1\n"), std::string::npos);
  EXPECT_NE(fromPrime.body.find(stream + "_2\n"), std::string::npos);

  // A level above info silences the tool's log line.
  (void)srv.Post(R"({"jsonrpc":"2.0","id":4,"method":"logging/setLevel","params":{"level":"error"}})", {{"Mcp-Session-Id", sid}});
  auto quiet = srv.Post(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"add","arguments":{"a":1,"b":1}}})",
                        {{"Mcp-Session-Id", sid}});
  EXPECT_EQ(quiet.body.find("notifications/message"), std::string::npos) << quiet.body;
  EXPECT_TRUE(srv.logs.Has("Finished MCP request"));
  // At info the request lines name the call but never carry its arguments or its answer.
  std::lock_guard lk(srv.logs.mu);
  for (const auto& l : srv.logs.lines) {
    if (l.find("MCP request") == std::string::npos) continue;
    EXPECT_EQ(l.find("arguments="), std::string::npos) << l;
    EXPECT_EQ(l.find("result="), std::string::npos) << l;
  }
}

// The request log keeps the head of a large answer, cut at a whole character, and its full size.
TEST(FrontServer, LargeAnswersAreLoggedByTheirHead) {
  // Answers are logged only at debug: they are other people's data.
  log::SetLevel(log::Level::Debug);
  // The log level outlives the test, so it is put back by a destructor, which also runs when a
  // fatal assertion returns early. Being declared before the server, it acts once the server is
  // down.
  struct Restore {
    ~Restore() { log::SetLevel(log::Level::Info); }
  } restore;
  auto conf = baseConfig();
  std::string description;
  // 1500 characters of two bytes make 3000 bytes, enough to push the answer past the size that is
  // logged whole.
  for (int i = 0; i < 1500; i++) description += "\xc3\xa9";  // é, two bytes each
  conf.Mcp->Tools[0].McpInfo["description"] = description;
  Running srv(conf);
  std::string sid = srv.Session();
  auto list = srv.Post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", {{"Mcp-Session-Id", sid}});
  ASSERT_EQ(list.status, 200);
  auto data = list.body.find("data: {\"jsonrpc\"");
  ASSERT_NE(data, std::string::npos) << list.body;
  // Skips the 6 characters of `data: ` and takes the rest of that line, which is the complete JSON
  // message.
  auto answer = json::parse(list.body.substr(data + 6, list.body.find('\n', data) - data - 6));
  // The log counts the bytes of the result alone, without the JSON-RPC wrapper, so that part is
  // serialized again to get the expected size.
  const std::string full = json::serialize(answer.at("result"));
  ASSERT_GT(full.size(), 2048u);
  EXPECT_TRUE(srv.logs.Has("... (" + std::to_string(full.size()) + " bytes)"));
  // Finds the first finished-request line for a method and returns a copy, or an empty string. The
  // blank after the method keeps a name from matching a longer one that begins with it.
  auto finished = [&](const std::string& method) {
    std::lock_guard lk(srv.logs.mu);
    for (const auto& l : srv.logs.lines)
      if (l.find("Finished MCP request") != std::string::npos && l.find("method=" + method + " ") != std::string::npos)
        return l;
    return std::string();
  };
  std::string logged = finished("tools/list");
  ASSERT_FALSE(logged.empty());
  // Only whole characters: the é before the cut is complete, no lone continuation byte follows it.
  auto tail = logged.find("... (");
  ASSERT_NE(tail, std::string::npos);
  // A cut through the middle of a character would leave the first byte of é alone in front of the
  // dots, and these two bytes would not match.
  EXPECT_EQ(logged.substr(tail - 2, 2), "\xc3\xa9");
  // A small answer is logged whole.
  (void)srv.Post(R"({"jsonrpc":"2.0","id":3,"method":"logging/setLevel","params":{"level":"info"}})", {{"Mcp-Session-Id", sid}});
  std::string small = finished("logging/setLevel");
  // The line ends with its request's trace id.
  const std::string end = " result={} trace=";
  // Makes sure the subtraction below cannot wrap around on a short line. The 9 characters after
  // `trace=` differ from run to run and are left out of the comparison.
  ASSERT_GT(small.size(), end.size() + 9);
  EXPECT_EQ(small.substr(small.size() - end.size() - 9, end.size()), end) << small;
}

TEST(FrontServer, StandaloneStreamLifecycle) {
  auto conf = baseConfig();
  // Turns on the periodic ping, which is awaited further down and makes this test take over five
  // seconds.
  conf.KeepAlivePing = true;
  Running srv(conf);
  std::string sid = srv.Session();
  Hdrs get = {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", sid}};
  TestConn first(srv.port);
  first.SendRequest("GET", "/mcp", get);
  // Once the head has arrived, the stream is registered, so the second GET is certain to find the
  // place taken.
  ASSERT_TRUE(first.ReadUntil("text/event-stream"));

  auto second = Fetch(srv.port, "GET", "/mcp", get);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, errorBody(-32000, "Standalone SSE stream is already open. Only one standalone SSE stream is allowed per session"));

  // The pinger's first ping arrives after 5 seconds, without an id line.
  ASSERT_TRUE(first.ReadUntil("\n\n", 8s) && first.ReadUntil("\"method\":\"ping\"", 8s)) << first.Buffer();
  EXPECT_NE(first.Buffer().find("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":\""), std::string::npos);
  // Pings have no event id, so a client cannot resume from one and its last real event id stays
  // valid. The search minds case, so a header ending in `Id: ` would not match.
  EXPECT_EQ(first.Buffer().find("id: "), std::string::npos);

  // After the client drops the stream, the session can open a new one.
  first.Close();
  TestConn again(srv.port);
  bool opened = false;
  // The server notices the closed connection with some delay and answers 409 until then, so
  // opening is tried up to 100 times, each on a new connection.
  for (int i = 0; i < 100 && !opened; ++i) {
    TestConn c(srv.port);
    c.SendRequest("GET", "/mcp", get);
    auto r = c.ReadUntil("HTTP/1.1 200", 100ms);
    if (r) {
      opened = true;
      // DELETE ends the session and the stream's answer.
      auto del = Fetch(srv.port, "DELETE", "/mcp", {{"Mcp-Session-Id", sid}});
      EXPECT_EQ(del.status, 200);
      EXPECT_EQ(del.body, "");
      // `0` and an empty line are the final chunk of a chunked answer: the stream was ended
      // properly and not just cut off.
      EXPECT_TRUE(c.ReadUntil("0\r\n\r\n", 5s)) << c.Buffer();
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(opened);
  // The session is gone after the first DELETE, so a second one does not find it.
  EXPECT_EQ(Fetch(srv.port, "DELETE", "/mcp", {{"Mcp-Session-Id", sid}}).status, 404);
  // The pinger stops on its own after the DELETE has been answered, so its log line is awaited for
  // up to a second.
  for (int i = 0; i < 100 && !srv.logs.Has("Session shutdown, shutting down pinger"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(srv.logs.Has("Session shutdown, shutting down pinger"));
}

// Asks the kernel for the thread count of the whole process, which holds the server and the test
// client alike. `stoi` skips the tab after the label; without such a line the result is -1.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST(FrontServer, OpenStandaloneStreamsHoldNoThreads) {
  auto conf = baseConfig();
  conf.KeepAlivePing = true;
  conf.ServerNotifier = true;
  Running srv(conf);
  std::vector<std::string> sids;
  for (int i = 0; i < 30; ++i) sids.push_back(srv.Session());
  // Measured after the sessions exist, so the difference counts what the open streams add and not
  // the cost of the handshakes.
  int before = threadCount();
  std::vector<std::unique_ptr<TestConn>> streams;
  for (const auto& sid : sids) {
    // Kept in the vector so that the connections stay open while the threads are counted.
    streams.push_back(std::make_unique<TestConn>(srv.port));
    streams.back()->SendRequest("GET", "/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", sid}});
    ASSERT_TRUE(streams.back()->ReadUntil("text/event-stream"));
  }
  // Each stream used to keep its handler's thread, a pinger and a notifier thread.
  EXPECT_LT(threadCount() - before, 10) << "threads grew with the open streams";
  // Streams still end with their client: the session can open a new one.
  streams.front()->Close();
  bool reopened = false;
  // The disconnect is noticed with a delay, so reopening is repeated until the session's one place
  // is free.
  for (int i = 0; i < 100 && !reopened; ++i) {
    TestConn c(srv.port);
    c.SendRequest("GET", "/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", sids.front()}});
    reopened = c.ReadUntil("HTTP/1.1 200", 100ms);
    if (!reopened) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reopened);
  // Both helpers must notice the closed client. The reopened stream shows that the place was
  // freed, and these lines show that neither helper was left running.
  EXPECT_TRUE(srv.logs.Has("Client disconnected, shutting down pinger"));
  EXPECT_TRUE(srv.logs.Has("Client disconnected, shutting down server notifier"));
}

TEST(FrontServer, ShutdownEndsOpenStandaloneStreams) {
  Running srv(baseConfig());
  std::string sid = srv.Session();
  TestConn stream(srv.port);
  stream.SendRequest("GET", "/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", sid}});
  ASSERT_TRUE(stream.ReadUntil("text/event-stream"));
  // An open event stream has no end of its own, so the server has to close it; otherwise the
  // shutdown would run into its limit and report an error.
  auto st = srv.running->Shutdown(2s);
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(stream.WaitClosed(2s));
}

TEST(FrontServer, CorsCrossOriginAndStaticToken) {
  auto conf = baseConfig();
  // Listing an origin switches from the default origin rule to this list.
  conf.Cors = config::CorsConfig{{"https://app.example"}};
  conf.Auth = config::AuthConfig{};
  conf.Auth->AuthToken = "s3cret";
  Running srv(conf);
  // A request without Origin is not a browser's: it passes the CORS layer and meets the token check.
  auto noOrigin = Fetch(srv.port, "POST", "/mcp", {});
  EXPECT_EQ(noOrigin.status, 401);
  EXPECT_EQ(noOrigin.body, "no bearer token\n");
  // Refusals at this stage come from a layer in front of the MCP handler, which is the one that
  // adds the Server header.
  EXPECT_FALSE(noOrigin.headers.Has("Server"));
  // The token is right, so the 403 can only come from the origin. Without the allow header, a
  // browser also keeps the answer from the page.
  auto foreign = Fetch(srv.port, "POST", "/mcp", {{"Origin", "https://evil.example"}, {"Authorization", "Bearer s3cret"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "origin https://evil.example is not allowed\n");
  EXPECT_FALSE(foreign.headers.Has("Access-Control-Allow-Origin"));

  // Browsers send preflight requests without credentials, so this one has to succeed with no
  // token.
  auto options = Fetch(srv.port, "OPTIONS", "/mcp", {{"Origin", "https://app.example"}});
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.headers.Get("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(options.headers.Get("Access-Control-Allow-Methods"), "POST, GET, DELETE, OPTIONS");
  EXPECT_EQ(options.headers.Get("Access-Control-Allow-Headers"),
            "Content-Type, Authorization, Mcp-Session-Id, Mcp-Protocol-Version, Last-Event-ID");
  EXPECT_EQ(options.headers.Get("Access-Control-Expose-Headers"), "Mcp-Session-Id");

  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The common part has the listed origin and the headers that ping needs, so each case's outcome
  // depends on its Authorization header.
  Hdrs base = {{"Origin", "https://app.example"}, {"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
  // The scheme is matched in any case and must be followed by exactly one word. "Bearer a b" is
  // therefore treated as having no token, while "Bearer nope" has one that does not match.
  struct Case {
    std::string name;
    Hdrs extra;
    int status;
    std::string body;
  } cases[] = {
      {"no token", {}, 401, "no bearer token\n"},
      {"bare word", {{"Authorization", "Bearer"}}, 401, "no bearer token\n"},
      {"two words", {{"Authorization", "Bearer a b"}}, 401, "no bearer token\n"},
      {"wrong", {{"Authorization", "Bearer nope"}}, 401, "invalid auth token\n"},
      {"right, cross-site", {{"Authorization", "bearer s3cret"}, {"Sec-Fetch-Site", "cross-site"}}, 200,
       "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":1}\n"},  // a trusted origin passes
      {"right", {{"Authorization", "BEARER s3cret"}}, 200, "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":1}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hdrs h = base;
    for (auto& e : c.extra) h.push_back(e);
    auto r = Fetch(srv.port, "POST", "/mcp", h, ping);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // A static token offers no login to discover, so the 401 names no authentication scheme.
    EXPECT_FALSE(r.headers.Has("WWW-Authenticate"));
  }
}

TEST(FrontServer, OriginAndHostRules) {
  const std::vector<std::string> allowed = {"https://app.example"};
  const std::string own = "http://localhost:8080";
  struct Case {
    std::string name, origin;
    // Without a CORS list, the server's own origin and loopback origins pass. With a list only its
    // entries count: loopback on port 3000 then fails.
    bool withCors, passes;
  } cases[] = {
      {"own origin", "http://localhost:8080", false, true},
      {"loopback name", "http://localhost:3000", false, true},
      {"loopback address", "https://127.0.0.1:9", false, true},
      {"loopback v6", "http://[::1]:5173", false, true},
      {"foreign", "https://evil.example", false, false},
      {"look-alike", "http://localhost.evil.example", false, false},
      {"user info", "http://localhost@evil.example", false, false},
      {"null origin", "null", false, false},
      {"cors: listed", "https://app.example", true, true},
      {"cors: loopback not listed", "http://localhost:3000", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `CheckOrigin` returns a refusal or nothing, so an empty result means that the origin passes.
    EXPECT_EQ(!CheckOrigin(c.origin, c.withCors ? &allowed : nullptr, own).has_value(), c.passes);
  }
  for (const char* host : {"localhost", "LOCALHOST:80", "127.0.0.1:8080", "127.1.2.3", "[::1]:80", "app.localhost"})
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  for (const char* host : {"evil.example", "127.0.0.1.evil.example", "1127.0.0.1", "127.0.0", "0.0.0.0", ""})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

// Waits up to `limit` for `cond`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  // The steady clock is not moved by changes to the system time, so the wait keeps its length.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

// One client (here: one address) holds at most its share of the sessions and of the replays in
// progress; the refusal names the cap, and another client is still served.
TEST(FrontServer, SessionsAndResumptionsAreCappedPerClient) {
  auto conf = baseConfig();
  conf.Limits = config::LimitsConfig{};
  // The share per client follows from the total: 8 sessions give 2 for each client, the number
  // that the refusal below names.
  conf.Limits->MaxSessions = 8;  // 2 per client
  conf.Limits->MaxResumptionsPerClient = 1;
  Running srv(conf);
  std::string mine = srv.Session();
  std::string second = srv.Session();
  // This client already holds two sessions, so the third initialize meets the cap.
  auto refused = srv.Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, errorBody(-32000, "Too many sessions for this client: at most 2 at once "
                                            "(limits.maxSessionsPerClient); end unused sessions with DELETE"));
  EXPECT_EQ(refused.headers.Get("Retry-After"), "10");
  std::string theirs = srv.SessionFrom("127.0.0.2");
  ASSERT_EQ(theirs.size(), 32u) << "another client is served";
  EXPECT_EQ(srv.FetchFrom("127.0.0.2", "POST", {{"Accept", "application/json, text/event-stream"},
                                                {"Content-Type", "application/json"}, {"Mcp-Session-Id", theirs}},
                          R"({"jsonrpc":"2.0","id":2,"method":"ping"})").status,
            200);
  // A deleted session gives its place back.
  ASSERT_EQ(Fetch(srv.port, "DELETE", "/mcp", {{"Mcp-Session-Id", second}}).status, 200);
  // Succeeds because the DELETE freed one of this client's two places.
  std::string third = srv.Session();
  EXPECT_EQ(third.size(), 32u);

  // A replay that follows a call still running stays open: this client has none left; the
  // other client still resumes.
  auto* events = srv.server->events();
  // Writes straight into the event storage: each stream is opened and given one event, number 0.
  // Nothing marks the stream as finished, so a replay from event 0 has nothing to send yet and
  // waits for more.
  for (const auto& [sid, stream] :
       std::vector<std::pair<std::string, std::string>>{{mine, "HELDSTREAM"}, {theirs, "OTHERSTREAM"}}) {
    ASSERT_TRUE(events->Open(Context::Background(), sid, stream).ok());
    ASSERT_TRUE(events->Append(Context::Background(), sid, stream, "").ok());
  }
  TestConn held(srv.port);
  held.SendRequest("GET", "/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", mine}, {"Last-Event-ID", "HELDSTREAM_0"}});
  // Once the head has come, the replay is running and occupies this client's single place.
  ASSERT_TRUE(held.ReadUntil("text/event-stream"));
  // Uses a different session on purpose: replays are counted per client, so opening more sessions
  // gives no more of them.
  auto more = Fetch(srv.port, "GET", "/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", third}, {"Last-Event-ID", "HELDSTREAM_0"}});
  EXPECT_EQ(more.status, 429);
  EXPECT_EQ(more.body, errorBody(-32000, "Too many resumptions from this client in progress (at most 1, "
                                         "limits.maxResumptionsPerClient)"));
  // The other client's replay is not held back by the cap (this one asks past the stream's end).
  auto other = srv.FetchFrom("127.0.0.2", "GET", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", theirs},
                                                  {"Last-Event-ID", "OTHERSTREAM_7"}});
  // The 400 comes from the replay itself, as event 7 does not exist. A 429 here would mean that
  // the cap is shared between clients.
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body, "failed to replay events\n");
  // Once the held replay ends, the client may resume again.
  held.Close();
  // A stream that does not exist serves as a probe: it gives 429 while the place is still taken
  // and 400 once the request gets past the cap, without starting a replay that would hold the
  // place again.
  EXPECT_TRUE(eventually([&] {
    return Fetch(srv.port, "GET", "/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", mine}, {"Last-Event-ID", "NOSTREAM_0"}})
               .status == 400;
  }, 20s));
}

// A session that ends frees what the server holds for it: its stored events, its introduction
// mark and its upstream sessions, whether it expired or was deleted.
TEST(FrontServer, EndedSessionsFreeEventsMarksAndUpstreamSessions) {
  auto conf = baseConfig();
  // The second value is the session lifetime, kept short here so that expiry can be awaited within
  // the test.
  conf.SessionsStorage = config::StorageConfig{"inmemory", 1};
  // Declared before the server because the hook refers to both: they have to exist until the
  // server is gone.
  std::mutex mu;
  std::vector<std::string> disconnected;
  Running srv(conf, [&](StreamableServer& s) {
    // Stands in for closing upstream connections and records which sessions the server asked to
    // disconnect.
    s.SetUpstreamDisconnector([&](const std::string& id) {
      std::lock_guard lk(mu);
      disconnected.push_back(id);
    });
  });
  // The counters read below belong to the in-memory storage and not to the general interface,
  // hence the cast. The next check stops the test if another storage is in use.
  auto* events = dynamic_cast<storage::InMemoryEventsStorage*>(srv.server->events());
  ASSERT_NE(events, nullptr);
  // Makes a session leave something behind in both places: a tool call stores events, and the
  // introduction mark is set directly.
  auto use = [&](const std::string& sid) {
    auto call = srv.Post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"add","arguments":{"a":2,"b":3}}})",
                         {{"Mcp-Session-Id", sid}});
    EXPECT_EQ(call.status, 200);
    EXPECT_TRUE(srv.server->MarkIntroSent(sid));
  };
  auto wasDisconnected = [&](const std::string& sid) {
    std::lock_guard lk(mu);
    return std::find(disconnected.begin(), disconnected.end(), sid) != disconnected.end();
  };
  std::string expiring = srv.Session();
  use(expiring);
  EXPECT_EQ(events->SessionCount(), 1u);
  EXPECT_GT(events->Bytes(), 0u);
  EXPECT_EQ(srv.server->IntroMarks(), 1u);
  // Idle past its lifetime: the periodic clean-up ends it.
  ASSERT_TRUE(eventually([&] {
    // Runs the clean-up at once instead of waiting for its timer. It is repeated because the
    // session must first have been idle for its lifetime.
    srv.server->SweepNow();
    return wasDisconnected(expiring);
  }));
  // Read without further waiting: by the time the upstream hook has been seen, the events have to
  // be gone too.
  EXPECT_EQ(events->SessionCount(), 0u);
  EXPECT_EQ(events->Bytes(), 0u);
  EXPECT_EQ(srv.server->IntroMarks(), 0u);
  EXPECT_EQ(Fetch(srv.port, "GET", "/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", expiring}}).status, 404);

  std::string deleted = srv.Session();
  use(deleted);
  ASSERT_EQ(Fetch(srv.port, "DELETE", "/mcp", {{"Mcp-Session-Id", deleted}}).status, 200);
  // Checked right after the answer, with no polling: DELETE finishes the clean-up before it
  // replies.
  EXPECT_TRUE(wasDisconnected(deleted));
  EXPECT_EQ(events->SessionCount(), 0u);
  EXPECT_EQ(srv.server->IntroMarks(), 0u);
}

// A token checked without waiting is checked before the body is read: a wrong one is refused
// although the body never comes, and the connection closes.
TEST(FrontServer, StaticTokenIsCheckedBeforeTheBody) {
  auto conf = baseConfig();
  conf.Auth = config::AuthConfig{};
  conf.Auth->AuthToken = "s3cret";
  Running srv(conf);
  TestConn c(srv.port);
  // Announces 4,000,000 bytes and sends a few. A server that waited for the body would never
  // answer, so the test fails at the next line if the token is checked too late.
  c.Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer nope\r\nContent-Type: application/json\r\n"
         "Content-Length: 4000000\r\n\r\n{\"jsonrpc\"");
  EXPECT_TRUE(c.ReadUntil("invalid auth token\n"));
  EXPECT_EQ(c.Buffer().rfind("HTTP/1.1 401", 0), 0u) << c.Buffer();
  // The announced body was never read, so the connection cannot serve another request: late body
  // bytes would be taken for the next request line.
  EXPECT_TRUE(c.WaitClosed());
  // The right token still sends its body and gets its answer.
  auto ping = srv.Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Authorization", "Bearer s3cret"}});
  EXPECT_EQ(ping.status, 200);
}

TEST(FrontServer, ConstructionAndStartFailures) {
  // These cases do not use the server fixture, so the log lines are captured here.
  LogCapture quiet;
  struct Case {
    std::string name;
    std::function<void(config::Config&)> change;
    // Tells when the mistake is found. Origins and tools are checked while the server is built;
    // storage types and clashing auth settings are checked at the start, so construction has to
    // succeed first.
    bool atStart;
    std::string err;
  } cases[] = {
      {"origin without scheme", [](config::Config& c) { c.Cors = config::CorsConfig{{"app.example"}}; }, false,
       "invalid origin \"app.example\": scheme is required"},
      {"unknown tool backend", [](config::Config& c) { c.Mcp->Tools[0].Backend.Type = "file"; }, false,
       "unknown backend type: file"},
      {"tool without schema", [](config::Config& c) { c.Mcp->Tools[0].McpInfo.erase("inputSchema"); }, false,
       "input schema is not provided"},
      {"redis sessions", [](config::Config& c) { c.SessionsStorage->Type = "redis"; }, true, "redis storage is not configured"},
      {"odd sessions", [](config::Config& c) { c.SessionsStorage->Type = "disk"; }, true, "unknown sessions storage type: disk"},
      {"odd auth", [](config::Config& c) { c.AuthStorage->Type = "disk"; }, true, "unknown auth storage type: disk"},
      {"odd events", [](config::Config& c) { c.EventsStorage->Type = "disk"; }, true, "unknown events storage type: disk"},
      {"token and external", [](config::Config& c) {
         c.Auth = config::AuthConfig{};
         c.Auth->AuthToken = "t";
         c.Auth->ExternalAuth = config::ExternalAuthConfig{};
       }, true, "cannot use both authToken and externalAuth or built-in oauth configuration at the same time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh configuration, so one mistake cannot carry over into the next
    // case.
    auto conf = baseConfig();
    c.change(conf);
    auto s = NewStreamableServer(conf);
    if (!c.atStart) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto r = (*s)->Start();
    ASSERT_FALSE(r.ok());
    // The exact message matters, since it is what tells an operator which setting to correct.
    EXPECT_EQ(r.error().message(), c.err);
  }
}

}  // namespace
}  // namespace quivra::server

// Load driver: a real front server on a loopback port, clients on keep-alive connections sending
// ping, tools/list and a demonstration tools/call, at 1, 16 and 64 concurrent clients.
// Each benchmark thread is one client; items/s is requests per second across all clients.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include "http/test_client.h"
#include "server/streamable_server.h"
#include "util/log.h"

namespace {

using namespace quivra;

// Starts the server once and keeps it for all benchmarks. Members are destroyed in reverse order,
// so `running` is let go before `server`, and `conf` outlives both.
struct Fixture {
  Fixture() {
    // Info-level lines are formatted as in production, then dropped.
    log::SetSink([](std::string_view) {});
    conf.HostName = "127.0.0.1";
    conf.Addr = "127.0.0.1";
    conf.McpEndpoint = "/mcp";
    conf.StreamBufferSize = 1024;
    config::McpConfig mcp;
    config::Tool add;
    add.McpInfo = boost::json::parse(
                      R"({"name":"add","inputSchema":{"type":"object","properties":{"a":{"type":"number"},"b":{"type":"number"}}}})")
                      .as_object();
    add.Backend.Type = "demo/add";
    mcp.Tools.push_back(add);
    conf.Mcp = mcp;
    server = std::move(server::NewStreamableServer(conf)).value();
    running = std::move(server->Start()).value();
    // The configuration sets no port, so clients must take the actual one from the running server.
    port = running->Port();
  }
  config::Config conf;
  std::unique_ptr<server::StreamableServer> server;
  std::shared_ptr<server::RunningServer> running;
  uint16_t port = 0;
};

// The first caller builds the fixture; benchmark threads that arrive meanwhile wait, as the
// language guarantees for a local static. So 64 threads still share one server.
Fixture& fixture() {
  static Fixture f;
  return f;
}

using Hdrs = std::vector<std::pair<std::string, std::string>>;

// Does the handshake on the caller's connection. `base` is copied before the session id is added,
// so the caller has to add the returned id to its own headers, as run does.
std::string openSession(testing::TestConn& c, const Hdrs& base) {
  c.SendRequest("POST", "/mcp", base,
                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  std::string id = c.ReadResponse().headers.Get("Mcp-Session-Id");
  Hdrs h = base;
  h.push_back({"Mcp-Session-Id", id});
  // The answer to this notification must be read as well, or run would take it for the answer to
  // its first request.
  c.SendRequest("POST", "/mcp", h, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  (void)c.ReadResponse();
  return id;
}

// Each benchmark thread calls this and gets its own connection and session. Both are set up before
// the loop over `state`, where timing starts, so the handshake is not measured.
void run(benchmark::State& state, const std::string& body) {
  auto& f = fixture();
  testing::TestConn c(f.port);
  Hdrs h = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
  std::string sid = openSession(c, h);
  h.push_back({"Mcp-Session-Id", sid});
  h.push_back({"Mcp-Protocol-Version", "2025-11-25"});
  for (auto _ : state) {
    c.SendRequest("POST", "/mcp", h, body);
    auto r = c.ReadResponse();
    if (r.status != 200) {
      state.SkipWithError("request failed");
      // SkipWithError does not leave the loop by itself, so the break is needed.
      break;
    }
  }
  // One iteration is one request; the library adds up the threads' counts.
  state.SetItemsProcessed(state.iterations());
}

void BM_Ping(benchmark::State& state) { run(state, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"); }
void BM_ToolsList(benchmark::State& state) { run(state, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"); }
void BM_ToolsCallDemo(benchmark::State& state) {
  run(state, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"add","arguments":{"a":2,"b":3}}})");
}

// A client mostly waits for the server, which costs it no CPU time, so rates must be based on
// elapsed time.
BENCHMARK(BM_Ping)->Threads(1)->Threads(16)->Threads(64)->UseRealTime();
BENCHMARK(BM_ToolsList)->Threads(1)->Threads(16)->Threads(64)->UseRealTime();
BENCHMARK(BM_ToolsCallDemo)->Threads(1)->Threads(16)->Threads(64)->UseRealTime();

}  // namespace

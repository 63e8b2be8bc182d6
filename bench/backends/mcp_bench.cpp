// Upstream MCP calls: `execute` of a script with one upstream call, next to the same tools/call
// sent directly with a reused libcurl handle and to a script without calls, and a script with 10
// sequential upstream calls, which must reuse one upstream session and one connection (the
// upstream's totals are reported as counters).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <boost/json.hpp>

#include "backends/mcp/mcp_backend.h"
#include "backends/support/test_http_server.h"
#include "catalogue/upstream/upstream_import.h"
#include "codemode/dispatch.h"
#include "codemode/execute.h"
#include "codemode/sdk_functions.h"
#include "sandbox/sandbox.h"
#include "util/log.h"

namespace {
using namespace quivra;
namespace json = boost::json;

// A minimal upstream: one session, one tool answering with structured content as JSON.
struct Upstream {
  Upstream() {
    // The handler captures `this`, so an Upstream must stay where it was built; its atomic member
    // already rules out copying and moving. Replies echo the request's id as serialized JSON, so
    // numbers and strings both come back unchanged.
    http.Handle("/mcp", [this](const testing::HttpRequest& r) {
      // This must come before the parsing, since a DELETE that ends a session has no JSON body to
      // parse.
      if (r.method == "DELETE") return testing::HttpResponse::Json("", 200);
      json::value body = json::parse(r.body);
      const json::object& o = body.as_object();
      std::string method = o.contains("method") ? std::string(o.at("method").as_string()) : "";
      if (method == "initialize") {
        // Each initialize counts as one new session, and Execute reports the total.
        ++sessions;
        auto resp = testing::HttpResponse::Json(R"({"jsonrpc":"2.0","id":)" + json::serialize(o.at("id")) +
                                                R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}}}})");
        // All sessions share this fixed id, which lets BM_DirectUpstreamCall send it without an
        // initialize of its own.
        resp.headers.emplace_back("Mcp-Session-Id", "bench-session");
        return resp;
      }
      if (method == "tools/list")
        return testing::HttpResponse::Json(R"({"jsonrpc":"2.0","id":)" + json::serialize(o.at("id")) +
                                           R"(,"result":{"tools":[{"name":"lookup","inputSchema":{"type":"object","properties":{"id":{"type":"integer"}}}}]}})");
      if (method == "tools/call")
        return testing::HttpResponse::Json(R"({"jsonrpc":"2.0","id":)" + json::serialize(o.at("id")) +
                                           R"(,"result":{"content":[{"type":"text","text":"{\"id\":1,\"name\":\"x\"}"}],"structuredContent":{"id":1,"name":"x"}}})");
      // Notifications expect no JSON-RPC reply, so they get 202 and an empty body.
      return testing::HttpResponse::Json("", 202);
    });
  }
  testing::TestHttpServer http;
  // Atomic because the server's threads increment it while a benchmark thread reads it.
  std::atomic<int> sessions{0};
};

struct Fixture {
  // The order matters: the catalogue is imported from the live upstream first, and the SDK
  // functions are then registered from that catalogue and the dispatch.
  Fixture() {
    log::SetSink([](std::string_view) {});
    // The namespace is what scripts write before the tool name, hence `up.lookup` in the
    // benchmarks below.
    conf.McpApiConf = config::McpApiConfig{{config::McpServer{.NameSpace = "up", .Url = up.http.Url("/mcp")}}};
    auto connect = [](const json::value& cfg) -> Result<catalogue::UpstreamServer> {
      auto b = backends::mcp::New(cfg);
      if (!b) return b.error();
      // The listing function captures this shared pointer, so the backend lives for as long as the
      // UpstreamServer can still be asked for its tools.
      std::shared_ptr<backends::mcp::Backend> backend = *b;
      catalogue::UpstreamServer s;
      s.listTools = [backend](const Context& ctx) -> Result<catalogue::ToolListing> {
        auto listed = backend->GetTools(ctx);
        if (!listed) return listed.error();
        return catalogue::ToolListing{std::move(listed->tools), std::move(listed->cut)};
      };
      return s;
    };
    // Without the imported tool no script could call up.lookup, so there is nothing to measure and
    // the process stops.
    if (!catalogue::LoadMcpApiSpec(conf, cat, connect)) std::abort();
    codemode::UpstreamBackend u;
    u.toolHandler = [](const config::BackendInfo& b, const backends::Limits& limits) {
      backends::mcp::Options o;
      o.limits = limits;
      return backends::mcp::GetToolHandler(b.Config, o);
    };
    // Turns a tool result into the JSON value that a script receives. A failure gives a null value
    // together with the error, a success the value and no error.
    u.processResponse = [](const mcp::CallToolResult& r) -> std::pair<json::value, std::optional<Error>> {
      auto v = backends::mcp::ProcessResponse(r);
      if (!v) return {json::value(nullptr), v.error()};
      return {std::move(*v), std::nullopt};
    };
    dispatch = codemode::BackendDispatch(u);
    pool = std::make_shared<sandbox::SandboxPool>(sandbox::NewSandboxPool({.PoolSize = 4, .Timeout = std::chrono::seconds(10)}));
    execute = std::make_unique<codemode::ExecuteTool>(pool, codemode::registerCustomFunctions(cat, dispatch), 51200);
  }
  // Destruction runs from the bottom up, so the upstream goes last, after the tool, the pool and
  // the dispatch that work with it.
  Upstream up;
  config::Config conf;
  catalogue::Catalogue cat;
  codemode::BackendDispatch dispatch;
  std::shared_ptr<sandbox::SandboxPool> pool;
  std::unique_ptr<codemode::ExecuteTool> execute;
};

// All benchmarks share one fixture, built on first use and before any timed loop. The upstream's
// totals therefore add up across them.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void Execute(benchmark::State& state, const std::string& code) {
  auto& f = fixture();
  // Serializing once outside the loop keeps the escaping of the script out of the measurement.
  std::string args = json::serialize(json::object{{"code", code}});
  for (auto _ : state) {
    auto r = f.execute->Handle(Context::Background(), {"execute", args, nullptr});
    if (!r || r->isError) {
      state.SkipWithError("execute failed");
      break;
    }
  }
  // Totals since start-up: the import's listing session plus one session for every call of every
  // run (all runs belong to one client session), and the connections the upstream accepted.
  state.counters["upstream_sessions_total"] = f.up.sessions.load();
  // Both counters are plain totals, not divided by the iterations, so they can be compared with
  // the number of sessions and connections expected.
  state.counters["upstream_connections_total"] = static_cast<double>(f.up.http.Connections());
}

// The baseline without a call: subtracting it from the one-call result leaves roughly the cost of
// an upstream call.
void BM_ExecuteNoCall(benchmark::State& state) { Execute(state, "return 1 + 1;"); }
void BM_ExecuteOneUpstreamCall(benchmark::State& state) { Execute(state, "return await up.lookup({id: 1});"); }
// The upstream answers id 1 whatever id is asked for, so ten calls add up to n = 10, not to the
// sum of 0 to 9.
void BM_ExecuteTenUpstreamCalls(benchmark::State& state) {
  Execute(state, "let n = 0; for (let i = 0; i < 10; i++) n += (await up.lookup({id: i})).id; return n;");
}

// libcurl takes any other return value than the full size for a write error and fails the
// transfer.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// The same tools/call sent directly, on a reused handle and connection.
void BM_DirectUpstreamCall(benchmark::State& state) {
  auto& f = fixture();
  CURL* h = curl_easy_init();
  std::string url = f.up.http.Url("/mcp");
  const char* body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"lookup","arguments":{"id":1}}})";
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
  headers = curl_slist_append(headers, "Mcp-Session-Id: bench-session");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // libcurl does not copy this text, so it must outlive the transfers; a string literal does.
  // Setting it also makes the request a POST.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  for (auto _ : state) {
    if (curl_easy_perform(h) != CURLE_OK) {
      state.SkipWithError("call failed");
      break;
    }
  }
  // The header list is used by every transfer on the handle, so it may be freed only after the
  // last one.
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}

BENCHMARK(BM_DirectUpstreamCall)->UseRealTime();
BENCHMARK(BM_ExecuteNoCall)->UseRealTime();
BENCHMARK(BM_ExecuteOneUpstreamCall)->UseRealTime();
BENCHMARK(BM_ExecuteTenUpstreamCalls)->UseRealTime();

}  // namespace

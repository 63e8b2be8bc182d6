// Code-mode costs: `execute` of a trivial script and of one SDK call (against a loopback API,
// compared with calling that API directly), in process and end to end over HTTP, and search_docs
// over a catalogue the size of a large public API (1,223 operations).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/json.hpp>
#include <fstream>

#include "backends/support/test_http_server.h"
#include "catalogue/catalogue.h"
#include "catalogue/catalogue_holder.h"
#include "codemode/dispatch.h"
#include "codemode/execute.h"
#include "codemode/sdk_functions.h"
#include "codemode/search_docs.h"
#include "catalogue/bm25/bm25.h"
#include "catalogue/examples/examples.h"
#include "http/test_client.h"
#include "openapi/schema.h"
#include "server/streamable_server.h"
#include "util/log.h"

namespace {

using namespace quivra;

// SyntheticSpec indexes this with `% 32`, so it must keep at least 32 entries; entries beyond
// those would go unused unless the modulus changes too.
const char* kWords[] = {"repository", "issue", "pull", "request", "comment", "user", "team", "organization",
                        "release", "asset", "branch", "commit", "status", "check", "workflow", "run",
                        "artifact", "secret", "deployment", "environment", "label", "milestone", "project",
                        "card", "column", "gist", "key", "hook", "invitation", "reaction", "review", "tag"};

// An OpenAPI document with `n` operations whose names and summaries mix the words above.
std::string SyntheticSpec(size_t n, const std::string& server) {
  boost::json::object paths;
  for (size_t i = 0; i < n; ++i) {
    // `a` changes with each operation, `b` every 32, and `c` moves in steps of 7. For i = 34 they
    // are "pull", "issue" and "workflow", giving `get_pull_issue_34` at `/pulls/{id}/issues/34`.
    // Pairs of `a` and `b` repeat after 1024 operations, so the number at the end is what keeps
    // paths and operation ids distinct.
    std::string a = kWords[i % 32], b = kWords[(i / 32) % 32], c = kWords[(i * 7) % 32];
    std::string path = "/" + a + "s/{id}/" + b + "s/" + std::to_string(i);
    boost::json::object op{
        {"operationId", (i % 2 ? "list_" : "get_") + a + "_" + b + "_" + std::to_string(i)},
        {"summary", (i % 2 ? "List " : "Get ") + b + "s of a " + a},
        {"description", "Returns the " + b + "s that belong to one " + a + " and mention a " + c + "."},
        {"parameters", boost::json::array{{{"name", "id"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "integer"}}}},
                                          {{"name", "per_page"}, {"in", "query"}, {"schema", {{"type", "integer"}}}}}},
        {"responses", {{"200", {{"description", "ok"}, {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Item"}}}}}}}}}}},
    };
    paths[path] = boost::json::object{{"get", std::move(op)}};
  }
  boost::json::object doc{
      {"openapi", "3.0.3"},
      {"info", {{"title", "Synthetic"}, {"version", "1"}}},
      {"servers", boost::json::array{{{"url", server}}}},
      {"paths", std::move(paths)},
      {"components",
       {{"schemas",
         {{"Item", {{"type", "object"}, {"properties", {{"id", {{"type", "integer"}}}, {"name", {{"type", "string"}}}, {"owner", {{"$ref", "#/components/schemas/Owner"}}}}}}},
          {"Owner", {{"type", "object"}, {"properties", {{"login", {{"type", "string"}}}}}}}}}}},
  };
  return boost::json::serialize(doc);
}

// Everything the shop benchmarks share: the loopback API, the catalogue imported from a document
// pointing at it, an in-process execute tool and an HTTP server over the same catalogue holder.
// The API comes first because its URL goes into the document. Members are destroyed in reverse
// order, so the running server goes before the server object, and the API goes last.
struct Fixture {
  Fixture() {
    log::SetSink([](std::string_view) {});
    // Answers the one path the scripts and the direct call request; `bookId: 1` fills the
    // document's `/books/{bookId}` to give it.
    api.Handle("/books/1", [](const testing::HttpRequest&) {
      return testing::HttpResponse::Json(R"({"id":1,"title":"Invisible Cities","price":10})");
    });
    std::string dir = "/tmp";
    std::string small = dir + "/quivra-bench-small.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the import below reads it.
    std::ofstream(small) << R"({"openapi":"3.0.3","info":{"title":"Shop","version":"1"},"servers":[{"url":")" + api.Url() +
                                R"("}],"paths":{"/books/{bookId}":{"get":{"operationId":"getBook","parameters":[{"name":"bookId","in":"path","required":true,"schema":{"type":"integer"}}],"responses":{"200":{"description":"ok","content":{"application/json":{"schema":{"type":"object"}}}}}}}}})";
    conf = config::Config();
    conf.HostName = "127.0.0.1";
    conf.Addr = "127.0.0.1";
    conf.McpEndpoint = "/mcp";
    conf.StreamBufferSize = 1024;
    conf.Mcp = config::McpConfig{};
    // Filled by position, so a field added or moved in the struct shifts these values without a
    // name to show it. The 51200 is also passed to the in-process ExecuteTool below.
    conf.Governance = config::GovernanceConfig{10, 33554432, 0, 51200, 16, 3};
    conf.OpenApiConf = config::OpenApiConfig{{config::OpenApi{.FilePath = small, .NameSpace = "shop"}}};
    catalogue::Catalogue draft;
    // Without the catalogue no benchmark using this fixture could run, so the process stops here.
    if (!catalogue::LoadOpenApiSpec(conf, draft)) std::abort();
    holder = std::make_shared<catalogue::CatalogueHolder>(catalogue::Finish(std::move(draft)));

    pool = std::make_shared<sandbox::SandboxPool>(sandbox::NewSandboxPool({.PoolSize = 16, .Timeout = std::chrono::seconds(10)}));
    // The SDK functions are built from the catalogue current at this moment, which is the one the
    // HTTP server's holder starts with.
    execute = std::make_unique<codemode::ExecuteTool>(pool, codemode::registerCustomFunctions(*holder->Current(), dispatch), 51200);

    server = std::move(server::NewStreamableServer(conf, nullptr, holder)).value();
    running = std::move(server->Start()).value();
    // The configuration above sets no port, so clients have to take it from the running server
    // after Start.
    port = running->Port();
  }
  testing::TestHttpServer api;
  config::Config conf;
  std::shared_ptr<catalogue::CatalogueHolder> holder;
  codemode::BackendDispatch dispatch;
  std::shared_ptr<sandbox::SandboxPool> pool;
  std::unique_ptr<codemode::ExecuteTool> execute;
  std::unique_ptr<server::StreamableServer> server;
  std::shared_ptr<server::RunningServer> running;
  uint16_t port = 0;
};

// Built on the first call and shared from then on; initialization of a function static is
// thread-safe, so 16 benchmark threads get one fixture. Callers fetch it before their timing loop,
// which keeps the set-up out of the measurements, and a run filtered to other benchmarks never
// builds it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Calls the tool directly, with no HTTP or session in between. The arguments are serialized once,
// before timing. Both a failed call and a result flagged `isError` stop the run, so failing
// scripts are not timed as if they had worked.
void InProcess(benchmark::State& state, const std::string& code) {
  auto& f = fixture();
  std::string args = boost::json::serialize(boost::json::object{{"code", code}});
  for (auto _ : state) {
    auto r = f.execute->Handle(Context::Background(), {"execute", args, nullptr});
    if (!r || r->isError) {
      state.SkipWithError("execute failed");
      break;
    }
  }
}

void BM_ExecuteReturnInProcess(benchmark::State& state) { InProcess(state, "return 1 + 1"); }
// The script's call goes on to the loopback API, so this time less that of BM_DirectApiCall is
// roughly what code mode adds to one API call.
void BM_ExecuteOneSdkCallInProcess(benchmark::State& state) { InProcess(state, "return await shop.getBook({bookId: 1});"); }

// libcurl takes any return value other than the number of bytes offered as a write error, so the
// full size is returned. Without a callback it would write each body to standard output.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// The same API call made directly with a reused libcurl handle.
void BM_DirectApiCall(benchmark::State& state) {
  auto& f = fixture();
  CURL* h = curl_easy_init();
  std::string url = f.api.Url("/books/1");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  for (auto _ : state) {
    // CURLE_OK means the transfer completed; an HTTP error status would also give it, because
    // CURLOPT_FAILONERROR is not set.
    if (curl_easy_perform(h) != CURLE_OK) {
      state.SkipWithError("call failed");
      break;
    }
  }
  curl_easy_cleanup(h);
}

using Hdrs = std::vector<std::pair<std::string, std::string>>;

// Initializes a session on `c`; returns the headers every later request of it carries.
Hdrs OpenSession(testing::TestConn& c) {
  // Does the handshake in its required order: initialize, take the session id from the answer,
  // then send the initialized notification with that id. Each request's response is read before
  // the next is sent, so the connection is left with nothing pending for the caller's first
  // request.
  Hdrs h = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
  c.SendRequest("POST", "/mcp", h,
                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  // The id exists only once the server has answered, so the initialize request goes out without
  // it, and without the protocol version header added next.
  h.push_back({"Mcp-Session-Id", c.ReadResponse().headers.Get("Mcp-Session-Id")});
  h.push_back({"Mcp-Protocol-Version", "2025-11-25"});
  c.SendRequest("POST", "/mcp", h, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  (void)c.ReadResponse();
  return h;
}

// With several benchmark threads each one runs this function, so each has its own connection and
// session to the shared server. Connecting and the handshake happen before the loop and are not
// timed.
void OverHttp(benchmark::State& state, const std::string& code) {
  auto& f = fixture();
  testing::TestConn c(f.port);
  Hdrs h = OpenSession(c);
  boost::json::object call{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                           {"params", {{"name", "execute"}, {"arguments", {{"code", code}}}}}};
  std::string body = boost::json::serialize(call);
  for (auto _ : state) {
    c.SendRequest("POST", "/mcp", h, body);
    auto r = c.ReadResponse();
    // The status alone is not enough: MCP reports a tool's failure inside an ordinary 200 result,
    // so the body is searched for the success text too.
    if (r.status != 200 || r.body.find("execute SUCCESS") == std::string::npos) {
      state.SkipWithError("execute over HTTP failed");
      break;
    }
  }
  // Each thread reports its own iterations and the library adds them up, so items per second is
  // the throughput of all threads together.
  state.SetItemsProcessed(state.iterations());
}

void BM_ExecuteReturnOverHttp(benchmark::State& state) { OverHttp(state, "return 1 + 1"); }

// A catalogue made from the synthetic document. Its only user searches and calls no operation, so
// nothing has to listen at the server URL written into it.
struct LargeCatalogue {
  LargeCatalogue() {
    std::string path = "/tmp/quivra-bench-large.json";
    std::ofstream(path) << SyntheticSpec(1223, "http://127.0.0.1:9");
    conf.OpenApiConf = config::OpenApiConfig{{config::OpenApi{.FilePath = path, .NameSpace = "gh"}}};
    catalogue::Catalogue draft;
    if (!catalogue::LoadOpenApiSpec(conf, draft)) std::abort();
    cat = catalogue::Finish(std::move(draft));
  }
  config::Config conf;
  std::shared_ptr<const catalogue::Catalogue> cat;
};

void BM_SearchDocsLargeCatalogue(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; being
  // static, the catalogue is imported only once.
  static LargeCatalogue large;
  log::SetSink([](std::string_view) {});
  // The callback's plain pointer stays valid because the static `large` owns the catalogue until
  // the process exits.
  const catalogue::Catalogue* c = large.cat.get();
  codemode::SearchDocs tool(
      large.conf, large.cat, [](const std::string&) { return false; },
      [c](const std::string& q, size_t limit) {
        return c->BM25Search->SearchHits(q, limit);
      },
      [](const openapi::Schema& s) {
        auto t = examples::GenerateJSONExample(&s);
        return t ? *t : std::string();
      });
  for (auto _ : state) {
    auto r = tool.Handle(Context::Background(), {"search_docs", R"({"query":"list pull request comments of a repository"})", nullptr});
    benchmark::DoNotOptimize(r);
  }
}

// GitHub's REST description as unpacked by the set-up script (all methods imported).
struct GitHub {
  GitHub() {
    log::SetSink([](std::string_view) {});
    conf.OpenApiConf = config::OpenApiConfig{{config::OpenApi{
        .FilePath = std::string(QUIVRA_DEPS_DIR) + "/octokit-openapi/generated/api.github.com.json",
        .AllowDestructive = true, .NameSpace = "gh"}}};
    catalogue::Catalogue draft;
    ok = catalogue::LoadOpenApiSpec(conf, draft).ok();
    holder = std::make_shared<catalogue::CatalogueHolder>(catalogue::Finish(std::move(draft)));
    // Takes the finished catalogue back from the holder, so the benchmarks that use `cat` directly
    // and the HTTP server given `holder` work on the same import.
    cat = holder->Current();
  }
  config::Config conf;
  std::shared_ptr<catalogue::CatalogueHolder> holder;
  std::shared_ptr<const catalogue::Catalogue> cat;
  bool ok = false;
};

// One import shared by the search, example and HTTP benchmarks; BM_ImportGitHub does its own
// imports and does not use it.
GitHub& github() {
  static GitHub g;
  return g;
}

// Times the import together with Finish. The configuration and the catalogue are local to the
// iteration, so freeing them is timed as well.
void BM_ImportGitHub(benchmark::State& state) {
  log::SetSink([](std::string_view) {});
  for (auto _ : state) {
    config::Config conf;
    conf.OpenApiConf = config::OpenApiConfig{{config::OpenApi{
        .FilePath = std::string(QUIVRA_DEPS_DIR) + "/octokit-openapi/generated/api.github.com.json",
        .AllowDestructive = true, .NameSpace = "gh"}}};
    catalogue::Catalogue draft;
    if (!catalogue::LoadOpenApiSpec(conf, draft)) {
      state.SkipWithError("import failed");
      break;
    }
    auto cat = catalogue::Finish(std::move(draft));
    // Assigned anew in each iteration, not summed, so the report shows the size of one catalogue.
    state.counters["functions"] = static_cast<double>(cat->ToolsToCall.size());
  }
}

void BM_SearchGitHub(benchmark::State& state) {
  auto& g = github();
  // Queries the index alone, without building an answer; BM_SearchDocsGitHubOverHttp sends the
  // same query through the whole path, so the two can be compared.
  for (auto _ : state) benchmark::DoNotOptimize(g.cat->BM25Search->SearchRefs("list repository issues"));
}

void BM_ExampleGitHubPerFunction(benchmark::State& state) {
  auto& g = github();
  // Collected before the loop so that walking the map is not timed. The pointers borrow from the
  // static catalogue, which outlives the benchmark.
  std::vector<const openapi::Schema*> schemas;
  for (const auto& [name, tool] : g.cat->ToolsToCall)
    if (tool.InputSchema) schemas.push_back(tool.InputSchema.get());
  size_t i = 0;
  for (auto _ : state) {
    // Goes round the schemas, one per iteration: with three of them the order is 0, 1, 2, 0. The
    // time is thus an average over functions, and it covers them evenly only when the iterations
    // are many times their number.
    benchmark::DoNotOptimize(examples::GenerateJSONExample(schemas[i++ % schemas.size()]));
  }
}

void BM_SearchDocsGitHubOverHttp(benchmark::State& state) {
  static std::unique_ptr<server::StreamableServer> srv;
  static std::shared_ptr<server::RunningServer> running;
  auto& g = github();
  // Starts the server on the first call and reuses it when the library calls again. The check
  // takes no lock, which holds because this benchmark is registered without Threads. The import is
  // already done, so the settings written to the shared `conf` here cannot change the catalogue.
  if (!srv) {
    g.conf.HostName = "127.0.0.1";
    g.conf.Addr = "127.0.0.1";
    g.conf.McpEndpoint = "/mcp";
    g.conf.StreamBufferSize = 1024;
    g.conf.Mcp = config::McpConfig{};
    g.conf.Governance = config::GovernanceConfig{10, 33554432, 0, 51200, 2, 3};
    srv = std::move(server::NewStreamableServer(g.conf, nullptr, g.holder)).value();
    running = std::move(srv->Start()).value();
  }
  testing::TestConn c(running->Port());
  Hdrs h = OpenSession(c);
  std::string body =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_docs","arguments":{"query":"list repository issues"}}})";
  for (auto _ : state) {
    c.SendRequest("POST", "/mcp", h, body);
    auto r = c.ReadResponse();
    // The heading shows that an answer with results came back; the 200 status would also accompany
    // a failure reported by the tool.
    if (r.status != 200 || r.body.find("Search Results") == std::string::npos) {
      state.SkipWithError("search_docs over HTTP failed");
      break;
    }
  }
}

// UseRealTime makes wall time the measure. For the HTTP runs that matters because the server's
// work is not in the benchmark thread's CPU time. Three fixed iterations replace the library's own
// choice of count.
BENCHMARK(BM_ImportGitHub)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SearchGitHub)->UseRealTime();
BENCHMARK(BM_ExampleGitHubPerFunction)->UseRealTime();
BENCHMARK(BM_SearchDocsGitHubOverHttp)->UseRealTime();
BENCHMARK(BM_ExecuteReturnInProcess)->UseRealTime();
BENCHMARK(BM_ExecuteOneSdkCallInProcess)->UseRealTime();
BENCHMARK(BM_DirectApiCall)->UseRealTime();
// Registers two runs, with one client thread and with 16, both against the same server, so
// comparing them shows how throughput changes under concurrent sessions.
BENCHMARK(BM_ExecuteReturnOverHttp)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_SearchDocsLargeCatalogue)->UseRealTime();

}  // namespace

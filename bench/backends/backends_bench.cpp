// Our CPU per HTTP backend call against a loopback API (the API runs on other threads, so the
// CPU column is the calling thread's own cost), next to a bare libcurl call as the floor.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/json.hpp>

#include "backends/http/http_backend.h"
#include "backends/support/test_http_server.h"
#include "catalogue/catalogue.h"
#include "codemode/dispatch.h"
#include "codemode/execute.h"
#include "codemode/sdk_functions.h"
#include "sandbox/sandbox.h"

namespace {

using namespace quivra;

testing::TestHttpServer& Api() {
  static auto* api = [] {
    auto* s = new testing::TestHttpServer();
    s->Handle("/ping", [](const testing::HttpRequest&) { return testing::HttpResponse::Json(R"({"ok":true,"n":1})"); });
    return s;
  }();
  return *api;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_CurlFloor(benchmark::State& state) {
  CURL* h = curl_easy_init();
  std::string url = Api().Url("/ping");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  for (auto _ : state) {
    if (curl_easy_perform(h) != CURLE_OK) {
      state.SkipWithError("call failed");
      break;
    }
  }
  curl_easy_cleanup(h);
}

void BM_HttpBackendCall(benchmark::State& state) {
  auto b = backends::http::New(boost::json::parse(R"({"method":"GET","url":")" + Api().Url("/ping") + R"("})"),
                               {"GET"});
  if (!b.ok()) {
    state.SkipWithError("backend");
    return;
  }
  mcp::CallToolRequest req{"api.ping", "{}", nullptr};
  // As an SDK call brings it: a context with a deadline.
  Context ctx = Context::Background().WithTimeout(std::chrono::minutes(10));
  for (auto _ : state) {
    auto out = (*b)->CallTool(ctx, req);
    if (out.result.isError) {
      state.SkipWithError("call failed");
      break;
    }
  }
}

// `execute` in process (no HTTP front door) of a script making `state.range(0)` sequential SDK
// calls; the script runs on the calling thread, so CPU is our whole cost of the run. The
// difference between 10 calls and 0 calls, divided by 10, is our CPU per SDK call.
void BM_ExecuteSdkCalls(benchmark::State& state) {
  static catalogue::Catalogue conf = [] {
    catalogue::Catalogue c;
    config::Tool t;
    t.Backend.Type = "web/http";
    t.Backend.Config = boost::json::object{{"method", "GET"}, {"url", Api().Url("/ping")}};
    c.ToolsToCall["api.ping"] = t;
    return c;
  }();
  static codemode::BackendDispatch dispatch;
  static auto pool = std::make_shared<sandbox::SandboxPool>(sandbox::NewSandboxPool({.PoolSize = 1}));
  static codemode::ExecuteTool tool(pool, codemode::registerCustomFunctions(conf, dispatch), 51200);
  std::string code = "let n = 0; for (let i = 0; i < " + std::to_string(state.range(0)) +
                     "; i++) { const r = await api.ping(); n += r.n; } return n;";
  std::string args = boost::json::serialize(boost::json::object{{"code", code}});
  for (auto _ : state) {
    auto r = tool.Handle(Context::Background(), {"execute", args, nullptr});
    if (!r || r->isError) {
      state.SkipWithError("execute failed");
      break;
    }
  }
}

}  // namespace

BENCHMARK(BM_CurlFloor);
BENCHMARK(BM_HttpBackendCall);
BENCHMARK(BM_ExecuteSdkCalls)->Arg(0)->Arg(10);
BENCHMARK_MAIN();

// Our CPU per HTTP backend call against a loopback API (the API runs on other threads, so the
// CPU column is the calling thread's own cost), next to a bare libcurl call as the floor.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/json.hpp>

#include "backends/http/http_backend.h"
#include "backends/support/test_http_server.h"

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

}  // namespace

BENCHMARK(BM_CurlFloor);
BENCHMARK(BM_HttpBackendCall);
BENCHMARK_MAIN();

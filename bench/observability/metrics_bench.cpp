// The cost a counting hook adds to a request or a tool call: with collection off (no admin
// listener) and on, single-threaded and from several threads at once.
#include <benchmark/benchmark.h>

#include "observability/metrics.h"

namespace {
using namespace quivra;

struct Writer {
  int StatusCode() const { return 200; }
};

// What one tools/call adds: the request's scope and method, and the tool's record.
void ToolCallHooks() {
  Writer w;
  metrics::RequestScope scope("POST", w);
  metrics::NoteRpcMethod("tools/call");
  metrics::RecordToolCall("add", true, metrics::Start());
}

void PingHooks() {
  Writer w;
  metrics::RequestScope scope("POST", w);
  metrics::NoteRpcMethod("ping");
}

// Runs first: collection is off until the first benchmark that turns it on.
void BM_ToolCallHooksOff(benchmark::State& state) {
  for (auto _ : state) ToolCallHooks();
}
BENCHMARK(BM_ToolCallHooksOff)->Threads(1)->Threads(2);

void BM_PingHooksOn(benchmark::State& state) {
  metrics::Enable();
  for (auto _ : state) PingHooks();
}
BENCHMARK(BM_PingHooksOn)->Threads(1)->Threads(2)->Threads(8);

void BM_ToolCallHooksOn(benchmark::State& state) {
  metrics::Enable();
  for (auto _ : state) ToolCallHooks();
}
BENCHMARK(BM_ToolCallHooksOn)->Threads(1)->Threads(2)->Threads(8);

void BM_Scrape(benchmark::State& state) {
  metrics::Enable();
  for (auto _ : state) benchmark::DoNotOptimize(metrics::Scrape());
}
BENCHMARK(BM_Scrape);

}  // namespace

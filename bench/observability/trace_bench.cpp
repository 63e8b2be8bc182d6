// The trace work of one request that runs a script making one API call: the request span, the
// tool-call, execute and SDK-call spans, and the client span whose header goes out. Counters
// report heap allocations per request, the figure "tracing off costs nothing" is about.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "observability/trace.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quivra::trace {
namespace {

class Discard final : public SpanSink {
 public:
  void Export(SpanData span) override { benchmark::DoNotOptimize(span.spanId); }
};

const std::string kHeader = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// The spans of one request, as the server makes them; `header` is sent by the API call.
void OneRequest(const Context& requestCtx, bool withHeader) {
  Span request = ServeRpc(requestCtx, kHeader, "", nullptr, "tools/call");
  auto logged = LogScope(request.Ctx());
  Span tool(request.Ctx(), "tools/call", Kind::kInternal);
  tool.SetAttribute("mcp.tool.name", "execute");
  Span run(tool.Ctx(), "execute", Kind::kInternal);
  Span sdk(run.Ctx(), "sdk call", Kind::kInternal);
  sdk.SetAttribute("sdk.function", "inv.listItems");
  Span call(sdk.Ctx(), "GET", Kind::kClient);
  call.SetAttribute("http.response.status_code", int64_t{200});
  if (withHeader) benchmark::DoNotOptimize(call.Traceparent());
}

void Run(benchmark::State& state, bool on, bool withHeader) {
  Discard sink;
  SetSink(on ? &sink : nullptr);
  const Context requestCtx = Context::Background();  // every request has one already
  const uint64_t before = g_allocations.load();
  for (auto _ : state) OneRequest(requestCtx, withHeader);
  state.counters["allocs_per_request"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  SetSink(nullptr);
}

// Tracing off: the spans only (the trace id on the request's context), then with the header an
// API call sends.
void BM_TracingOff(benchmark::State& state) { Run(state, false, false); }
void BM_TracingOffWithHeader(benchmark::State& state) { Run(state, false, true); }
// Tracing on: five spans recorded and handed to a sink.
void BM_TracingOn(benchmark::State& state) { Run(state, true, true); }

BENCHMARK(BM_TracingOff);
BENCHMARK(BM_TracingOffWithHeader);
BENCHMARK(BM_TracingOn);

}  // namespace
}  // namespace quivra::trace

// Sandbox costs: a pooled run, the TypeScript transform, building an instance, resident memory
// of a full pool, and the price of the per-instruction budget charge.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <fstream>

#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "sandbox/engine.h"
#include "sandbox/sandbox.h"
#include "sandbox/ts_transform.h"

namespace quivra::sandbox {
namespace {

// One instance with the execute tool's default budget.
SandboxPool poolOfOne() {
  PoolConfig cfg;
  cfg.PoolSize = 1;
  cfg.MemoryDeltaCapBytes = 33554432;
  return NewSandboxPool(cfg);
}

// Runs `body` in a pool of one instance, over and over.
void runRepeatedly(benchmark::State& state, const std::string& body) {
  SandboxPool pool = poolOfOne();
  const std::string code = "async function __runner() {\n\t\t\t\t\t" + body + "\n\t\t\t\t}";
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto r = pool.Execute(ctx, code, {});
    benchmark::DoNotOptimize(r);
  }
}

void BM_PooledRun(benchmark::State& state) { runRepeatedly(state, "return 1 + 1"); }
BENCHMARK(BM_PooledRun)->Unit(benchmark::kMicrosecond);

// The same run with a large catalogue bound: 1,200 SDK functions in 30 namespaces.
void BM_PooledRunLargeSdk(benchmark::State& state) {
  SandboxPool pool = poolOfOne();
  std::vector<SdkFunction> sdk;
  for (int i = 0; i < 1200; i++) {
    sdk.push_back({"ns" + std::to_string(i % 30) + ".fn" + std::to_string(i), SdkFunction::Form::kPayload,
                   [](const Context&, const std::optional<boost::json::value>&) -> SdkOutcome {
                     return boost::json::value(nullptr);
                   }});
  }
  const std::string code = "async function __runner() {\n\t\t\t\t\treturn 1 + 1\n\t\t\t\t}";
  Context ctx = Context::Background();
  auto set = MakeSdkSet(sdk);
  for (auto _ : state) {
    auto r = state.range(0) ? pool.ExecuteBound(ctx, code, *set) : pool.Execute(ctx, code, sdk);
    benchmark::DoNotOptimize(r);
  }
}
// 0: bound anew for every run; 1: kept bound in the instance.
BENCHMARK(BM_PooledRunLargeSdk)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

std::string tsScript2K() {
  std::string s =
      "interface Pet { id: number; name: string; tags?: string[] }\n"
      "type Result<T> = { ok: true; value: T } | { ok: false; error: string };\n"
      "enum Status { Available = 'available', Sold = 'sold' }\n";
  int i = 0;
  while (s.size() < 2048) {
    s += "async function load" + std::to_string(i) +
         "(id: number, opts?: { deep: boolean }): Promise<Result<Pet>> {\n"
         "  const pet = (await sdk.get_pet({ id })) as Pet;\n"
         "  const names: string[] = pet.tags!.map((t: string) => t.toUpperCase());\n"
         "  return { ok: true, value: { ...pet, tags: names } } satisfies Result<Pet>;\n"
         "}\n";
    i++;
  }
  return s;
}

void BM_Transform2KB(benchmark::State& state) {
  const std::string src = tsScript2K();
  for (auto _ : state) {
    auto r = TransformTypeScript(src);
    if (!r.errors.empty()) state.SkipWithError("transform failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(src.size());
}
BENCHMARK(BM_Transform2KB)->Unit(benchmark::kMicrosecond);

// Making an instance (runtime, global scope, record of its built-ins); freeing is measured apart.
void BM_CreateCleanVM(benchmark::State& state) {
  SandboxPool pool = NewSandboxPool(PoolConfig{.PoolSize = 1});
  std::vector<std::unique_ptr<Instance>> made;
  made.reserve(64);
  for (auto _ : state) {
    made.push_back(pool.createCleanVM());
    if (made.size() == 64) {
      state.PauseTiming();
      made.clear();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_CreateCleanVM)->Unit(benchmark::kMicrosecond);

// Replacing an instance after a run that changed a built-in: free the old one, make a new one.
void BM_ReplaceVM(benchmark::State& state) {
  SandboxPool pool = NewSandboxPool(PoolConfig{.PoolSize = 1});
  auto vm = pool.createCleanVM();
  for (auto _ : state) {
    vm.reset();
    vm = pool.createCleanVM();
    benchmark::DoNotOptimize(vm);
  }
}
BENCHMARK(BM_ReplaceVM)->Unit(benchmark::kMicrosecond);

// A pooled run whose script changes a built-in, so the instance is replaced after it.
void BM_PooledRunThatTampers(benchmark::State& state) {
  runRepeatedly(state, "Array.prototype.x = 1; return 1 + 1");
}
BENCHMARK(BM_PooledRunThatTampers)->Unit(benchmark::kMicrosecond);

double residentMB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double heapMB() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd) / (1 << 20);
}

// Run alone (--benchmark_filter=Resident) so that earlier benchmarks do not lend it memory.
void BM_Resident25Instances(benchmark::State& state) {
  for (auto _ : state) {
    double rss = residentMB();
    double heap = heapMB();
    SandboxPool pool = NewSandboxPool(PoolConfig{.PoolSize = 25});
    // one run per instance so that each holds the state of a used instance
    for (int i = 0; i < 25; i++) {
      auto r = pool.Execute(Context::Background(),
                            "async function __runner() { return [1, 2, 3].map(x => x * 2) }", {});
      benchmark::DoNotOptimize(r);
    }
    state.counters["resident_MB"] = residentMB() - rss;
    state.counters["heap_MB"] = heapMB() - heap;
    benchmark::DoNotOptimize(pool);
  }
}
BENCHMARK(BM_Resident25Instances)->Iterations(1)->Unit(benchmark::kMillisecond);

// 10^6 loop steps with the budget off (0) and on (1).
void BM_MillionStepLoop(benchmark::State& state) {
  const uint64_t budget = state.range(0) ? (1ull << 50) : 0;
  Instance vm(budget, 500, 256 << 20, 1 << 20);
  const char* src = "(() => { let s = 0; for (let i = 0; i < 1000000; i++) { s += i; } return s; })()";
  for (auto _ : state) {
    vm.SetMemoryLimit(budget);
    JSValue v = JS_Eval(vm.ctx(), src, strlen(src), "", JS_EVAL_TYPE_GLOBAL);
    if (JS_IsException(v)) state.SkipWithError("loop failed");
    JS_FreeValue(vm.ctx(), v);
  }
}
BENCHMARK(BM_MillionStepLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quivra::sandbox

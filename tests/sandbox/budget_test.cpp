// The execution budget as the engine charges it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "sandbox/engine.h"
#include "sandbox/sandbox.h"

namespace quivra::sandbox {
namespace {

using namespace std::chrono_literals;

// Measures in units what scripts and host calls charge against an instance's budget, and checks
// what a run reports once the budget is spent. The direct tests evaluate a snippet on an Instance
// and read its counter; two snippets that differ in one operation are then subtracted. The later
// tests pass the same limit to a SandboxPool as MemoryDeltaCapBytes, where exhaustion shows as an
// error text of the run, or as a failed call if binding the functions already overruns it. At 8
// units an instruction, 33554432 units are 4194304 steps.
constexpr uint64_t kDefaultBudget = 33554432;

// Units one evaluation of `src` charges on a fresh budget.
uint64_t unitsOf(Instance& vm, const std::string& src) {
  // Relied on to start the count from zero; otherwise the charges of earlier snippets on a shared
  // Instance would be part of the total.
  vm.SetMemoryLimit(kDefaultBudget);
  JSValue v = JS_Eval(vm.ctx(), src.c_str(), src.size(), "", JS_EVAL_TYPE_GLOBAL);
  EXPECT_FALSE(JS_IsException(v)) << src;
  // JS_GetException hands over the pending exception and clears it in the context, so the value
  // has to be freed here.
  if (JS_IsException(v)) JS_FreeValue(vm.ctx(), JS_GetException(vm.ctx()));
  JS_FreeValue(vm.ctx(), v);
  return vm.allocatedBytes();
}

TEST(BudgetTest, ChargingPoints) {
  // Each pair compiles to the same instructions and differs only in data, so the difference
  // of their charges is exactly the operation's own charge.
  struct Case {
    const char* name;
    const char* charged;
    const char* baseline;
    uint64_t units;
  };
  // The baseline cancels what is not under test. JSON.parse costs 3 per character: '{}' against
  // '0' leaves one character and the object, 3 + 64, while '[1,2]' and '"abc"' are both five
  // characters long, so just the two elements remain, 2 * 16.
  const Case cases[] = {
      {"repeat", "'ab'.repeat(1000)", "'ab'.repeat(0)", 2000},
      {"padStart", "'ab'.padStart(100)", "'ab'.padStart(1)", 100},
      {"padEnd", "'ab'.padEnd(7, 'x')", "'ab'.padEnd(2, 'x')", 7},
      {"toUpperCase", "'abcd'.toUpperCase()", "''.toUpperCase()", 8},
      {"toLowerCase", "'ABC'.toLowerCase()", "''.toLowerCase()", 6},
      {"split by text", "'abcd'.split(',')", "''.split(',')", 64},
      {"replace", "'abcd'.replace('b', 'x')", "''.replace('b', 'x')", 8},
      {"replaceAll", "'abcd'.replaceAll('b', 'x')", "''.replaceAll('b', 'x')", 8},
      {"String concat", "'ab'.concat('cde')", "''.concat('')", 10},
      {"join", "['a', 'bb', 'ccc'].join('--')", "['', '', ''].join('--')", 6},
      {"Array(n)", "new Array(10)", "new Array(0)", 80},
      {"Array(non-number)", "new Array('x')", "new Array(0)", 8},
      {"JSON.parse object", "JSON.parse('{}')", "JSON.parse('0')", 3 + 64},
      {"JSON.parse array", "JSON.parse('[1,2]')", "JSON.parse('\"abc\"')", 2 * 16},
      {"encodeURIComponent", "encodeURIComponent('\\u00e9')", "encodeURIComponent('')", 8},
      {"decodeURI", "decodeURI('abcdefgh')", "decodeURI('')", 2},
      {"ArrayBuffer", "new ArrayBuffer(100)", "new ArrayBuffer(0)", 100},
      {"typed array", "new Uint32Array(10)", "new Uint32Array(0)", 40},
      {"regexp exec", "/(a)(b)/.exec('ab')", "/(a)(b)/.exec('xx')", 3 * 16},
      {"flat", "[Array(3), Array(2)].flat()", "[Array(0), Array(0)].flat()", 40 + 40},
      {"flatMap", "Array(4).flatMap(x => 0)", "Array(0).flatMap(x => 0)", 32 + 32},
      {"regexp replace", "'aXbXc'.replace(/X/g, 'yy')", "'abcde'.replace(/X/g, 'yy')",
       2 * 2 + 2 * 16},
      {"array concat", "[].concat(Array(5), 1)", "[].concat(Array(0), 1)", 40 + 5 + 5},
  };
  Instance vm(kDefaultBudget, 500, 64 << 20, 1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t charged = unitsOf(vm, c.charged);
    uint64_t baseline = unitsOf(vm, c.baseline);
    // The subtraction is unsigned: a baseline that charges more than its partner wraps to a huge
    // number and fails too.
    EXPECT_EQ(charged - baseline, c.units) << charged << " vs " << baseline;
  }
}

TEST(BudgetTest, EveryJsonStringifyCostsAtLeast4160) {
  Instance vm(kDefaultBudget, 500, 64 << 20, 1 << 20);
  uint64_t with = unitsOf(vm, "JSON.stringify(1)");
  uint64_t without = unitsOf(vm, "JSON.parse(1)");
  EXPECT_GE(with, 4160u);
  // Both snippets are one method call with one number, so their instructions cancel and 4160 - 3 =
  // 4157 remains.
  EXPECT_EQ(with - without, 4096u + 64u - 3u);  // JSON.parse('1') costs 3
}

TEST(BudgetTest, InstructionsCostEightUnits) {
  Instance vm(kDefaultBudget, 500, 64 << 20, 1 << 20);
  // Ten more loop iterations of the same loop differ only by their instructions.
  uint64_t a = unitsOf(vm, "for (let i = 0; i < 10; i++) {}");
  uint64_t b = unitsOf(vm, "for (let i = 0; i < 20; i++) {}");
  // Needed beside the remainder check, which a difference of 0 would also pass.
  EXPECT_GT(b, a);
  EXPECT_EQ((b - a) % 8, 0u);
}

// With a limit of 100 a charge of exactly 100 passes and the 101st unit fails. The failing charge
// also clears the counter, so the overrun cannot be read from allocatedBytes afterwards.
TEST(BudgetTest, LimitIsInclusive) {
  Instance vm(100, 500, 64 << 20, 1 << 20);
  EXPECT_TRUE(vm.CustomMemoryHook(100).ok());
  EXPECT_EQ(vm.allocatedBytes(), 100u);
  Status over = vm.CustomMemoryHook(1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "maximum execution memory exceeded");
  EXPECT_EQ(vm.allocatedBytes(), 0u);  // reset when exceeded
  vm.SetMemoryLimit(50);
  EXPECT_EQ(vm.maxMemoryBytes(), 50u);
  EXPECT_EQ(vm.allocatedBytes(), 0u);
}

// A limit of 0 turns the budget off: even 1 << 60 units pass, and the counter stands still, so
// nothing can be measured in this mode.
TEST(BudgetTest, ZeroLimitCountsNothing) {
  Instance vm(0, 500, 64 << 20, 1 << 20);
  EXPECT_TRUE(vm.CustomMemoryHook(1ull << 60).ok());
  EXPECT_EQ(vm.allocatedBytes(), 0u);
}

TEST(BudgetTest, DefaultBudgetAllowsAboutFourMillionSteps) {
  Instance vm(kDefaultBudget, 500, 64 << 20, 1 << 20);
  // A loop of ~9 instructions per iteration stops well before 4194304 / 9 * 1.1 iterations.
  const char* src = "globalThis.n = 0; for (;;) { globalThis.n++; }";
  JSValue v = JS_Eval(vm.ctx(), src, strlen(src), "", JS_EVAL_TYPE_GLOBAL);
  ASSERT_TRUE(JS_IsException(v));
  JS_FreeValue(vm.ctx(), JS_GetException(vm.ctx()));
  // The halt reason is read before the run state is reset; lifting the limit then lets the short
  // script that reads `n` run.
  EXPECT_EQ(JS_GetRunHalted(vm.rt()), JS_HALT_BUDGET);
  JS_ResetRunState(vm.rt());
  vm.SetMemoryLimit(0);
  JSValue n = JS_Eval(vm.ctx(), "n", 1, "", JS_EVAL_TYPE_GLOBAL);
  int64_t count = 0;
  JS_ToInt64(vm.ctx(), &count, n);
  // The bounds, 209715 and 1048576, allow 4 to 20 steps per iteration; 9 steps would give about
  // 466000.
  EXPECT_GT(count, 4194304 / 20);
  EXPECT_LT(count, 4194304 / 4);
}

TEST(BudgetTest, RunOutcomes) {
  struct Case {
    const char* name;
    uint64_t budget;
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"repeat aborts before building", kDefaultBudget, "return 'x'.repeat(40000000).length;",
       "Runtime Exception: maximum execution memory exceeded"},
      {"catching does not help", 1 << 20,
       "try { 'x'.repeat(2000000) } catch (e) { return 'caught' } finally { return 'finally' }",
       "Runtime Exception: maximum execution memory exceeded"},
      {"promise handlers do not run", 1 << 20,
       "const p = (async () => 'x'.repeat(2000000))(); return await p.catch(() => 'caught');",
       "Runtime Exception: maximum execution memory exceeded"},
      {"endless loop", 1 << 20, "for (;;) {}",
       "Runtime Exception: maximum execution memory exceeded"},
      {"within budget", 1 << 20, "return 'x'.repeat(1000).length;", ""},
      {"console object does not fit", 60, "return 1;",
       "Runtime Exception: maximum execution memory exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolConfig cfg;
    cfg.PoolSize = 1;
    cfg.Timeout = 5s;
    cfg.MemoryDeltaCapBytes = c.budget;
    SandboxPool pool = NewSandboxPool(cfg);
    auto r = pool.Execute(Context::Background(),
                          "async function __runner() {\n" + c.body + "\n}", {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Error, c.error);
    // every run starts with a full budget, so the instance keeps working
    auto next = pool.Execute(Context::Background(), "async function __runner() { return 1 }", {});
    ASSERT_TRUE(next.ok());
    // A budget of 60 cannot carry the second run either, so there it just has to return a result.
    if (c.budget >= 1000) {
      EXPECT_EQ(next->Error, "");
    }
  }
}

TEST(BudgetTest, NamespaceObjectsAreCharged) {
  PoolConfig cfg;
  cfg.PoolSize = 1;
  cfg.MemoryDeltaCapBytes = 64 * 3;
  SandboxPool pool = NewSandboxPool(cfg);
  std::vector<SdkFunction> sdk;
  for (const char* name : {"a.x", "b.x", "c.x", "d.x"}) {
    sdk.push_back({name, SdkFunction::Form::kNoArgument, nullptr});
  }
  // 192 units are too few for the four namespaces a to d. Binding comes before the script, so the
  // failure is an error of the call and not r->Error.
  auto r = pool.Execute(Context::Background(), "async function __runner() {}", sdk);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to bind runtime functions: maximum execution memory exceeded");
  // Kept bound in the instance, the namespaces are still charged at every run.
  auto set = MakeSdkSet(sdk);
  for (int i = 0; i < 2; i++) {
    auto kept = pool.ExecuteBound(Context::Background(), "async function __runner() {}", *set);
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error().message(),
              "failed to bind runtime functions: maximum execution memory exceeded");
  }
}

}  // namespace
}  // namespace quivra::sandbox

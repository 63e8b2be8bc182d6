// Runs of whole scripts through the pool: outcomes, error texts, limits, isolation, SDK calls.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <boost/json.hpp>

#include "runloop/run_loop.h"
#include "sandbox/sandbox.h"

namespace quivra::sandbox {
namespace {

using namespace std::chrono_literals;

// What the execute tool hands over: the client's code wrapped in __runner.
std::string runner(const std::string& body) {
  // The line break before the closing brace matters: without it, a body that ends in a // comment
  // would swallow the brace and fail to compile.
  return "async function __runner() {\n\t\t\t\t\t" + body + "\n\t\t\t\t}";
}

// A single instance makes successive runs of a test meet in the same place, so anything one run
// leaves behind would show in the next. The budget is on here; a test in which time or a cancel
// has to end a spinning script sets MemoryDeltaCapBytes to 0, since the loop could otherwise spend
// its units first.
PoolConfig smallPool() {
  PoolConfig cfg;
  cfg.PoolSize = 1;
  cfg.Timeout = 2s;
  cfg.MemoryDeltaCapBytes = 33554432;
  return cfg;
}

TEST(ExecuteTest, Outcomes) {
  struct Case {
    const char* name;
    std::string body;
    const char* value;   // JSON of the value, or nullptr for none
    const char* error;   // exact error, or nullptr for none
  };
  // An uncaught throw rejects the promise of the async __runner, which is where the "promise
  // rejected" prefix comes from. A promise that nothing can settle is reported as left pending and
  // does not wait for the time limit. Returning null and returning nothing both leave Value empty,
  // so a caller cannot tell them apart. Whole numbers are serialized as integers, while 2.5 gets
  // Boost.JSON's exponent form, 2.5E0.
  const Case cases[] = {
      {"number", "return 1 + 1;", "2", nullptr},
      {"object", "return {b: 1, a: [1, 'x', null]};", R"({"b":1,"a":[1,"x",null]})", nullptr},
      {"awaited", "return await Promise.resolve('ok');", R"("ok")", nullptr},
      {"nothing", "let x = 1;", nullptr, nullptr},
      {"null", "return null;", nullptr, nullptr},
      {"fraction", "return 2.5;", "2.5E0", nullptr},
      {"throws", "throw new Error('boom');", nullptr,
       "RuntimeError: script execution promise rejected: Error: boom"},
      {"pending", "await new Promise(() => {});", nullptr,
       "RuntimeError: script execution left pending"},
      {"no console.error", "console.error('x');", nullptr,
       "RuntimeError: script execution promise rejected: TypeError: console.error is not available here; "
       "use console.log"},
      {"undefined member of object left out", "return {a: undefined, b: 1};", R"({"b":1})", nullptr},
  };
  SandboxPool pool = NewSandboxPool(smallPool());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pool.Execute(Context::Background(), runner(c.body), {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The ASSERT inside prints r->Error, since an unexpected script failure shows up first as a
    // missing value.
    if (c.value) {
      ASSERT_TRUE(r->Value.has_value()) << r->Error;
      EXPECT_EQ(boost::json::serialize(*r->Value), c.value);
    } else {
      EXPECT_FALSE(r->Value.has_value());
    }
    EXPECT_EQ(r->Error, c.error ? c.error : "");
  }
}

TEST(ExecuteTest, SyntaxErrorIsARuntimeException) {
  SandboxPool pool = NewSandboxPool(smallPool());
  auto r = pool.Execute(Context::Background(), runner("return (;"), {});
  ASSERT_TRUE(r.ok());
  // Source that does not compile yields no promise, so the error has the "Runtime Exception"
  // prefix and not the one for rejections. Just the start is compared, as the rest is the engine's
  // wording.
  EXPECT_EQ(r->Error.rfind("Runtime Exception: SyntaxError", 0), 0u) << r->Error;
}

TEST(ExecuteTest, EndlessLoopEndsAtTheTimeLimitAndTheInstanceIsReplaced) {
  PoolConfig cfg = smallPool();
  cfg.Timeout = 200ms;
  // With the budget off, the 200 ms limit is what ends the loop.
  cfg.MemoryDeltaCapBytes = 0;
  SandboxPool pool = NewSandboxPool(cfg);
  auto r = pool.Execute(Context::Background(), runner("console.log('a'); for (;;) {}"), {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Error,
            "Runtime Exception: Script aborted: Script timeout exceeded. Safe abort triggered.");
  // What the script printed before it was stopped is kept in the result.
  EXPECT_EQ(r->Logs, "a\n");
  // the next run on the (replaced) instance is not hit by a late interrupt
  auto next = pool.Execute(Context::Background(), runner("return 7;"), {});
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->Error, "");
  EXPECT_EQ(boost::json::serialize(*next->Value), "7");
}

// An async function runs synchronously up to its first await, so the loop already spins while `p`
// is being assigned. If the halt were turned into an ordinary rejection of that promise, `await p`
// would reach the catch block and print 'caught'. The empty log shows that no catch, finally or
// promise handler ran after the halt.
TEST(ExecuteTest, CatchingTheTimeoutDoesNotHelp) {
  PoolConfig cfg = smallPool();
  cfg.Timeout = 200ms;
  cfg.MemoryDeltaCapBytes = 0;
  SandboxPool pool = NewSandboxPool(cfg);
  auto r = pool.Execute(Context::Background(), runner(R"(
      const p = (async () => { for (;;) {} })();
      try { await p; } catch (e) { console.log('caught'); }
      p.catch(() => console.log('caught later'));
      finally_ran: try { for (;;) {} } finally { console.log('finally'); }
      return 1;)"), {});
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->Error.find("Script timeout exceeded"), std::string::npos) << r->Error;
  EXPECT_EQ(r->Logs, "");
}

// The 40 a's can be split into groups in 2^39 ways, and the final 'b' makes each of them fail. The
// time is spent inside one call of the matcher, so the limit has to be looked at there and not
// just between script instructions.
TEST(ExecuteTest, CatastrophicRegexpStopsAtTheTimeLimit) {
  PoolConfig cfg = smallPool();
  cfg.Timeout = 300ms;
  SandboxPool pool = NewSandboxPool(cfg);
  auto start = std::chrono::steady_clock::now();
  auto r = pool.Execute(Context::Background(),
                        runner("return /(a+)+$/.test('a'.repeat(40) + 'b');"), {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->Error.find("Script timeout exceeded"), std::string::npos) << r->Error;
  // Far above the 300 ms limit to leave room for a slow machine, yet far below what the full
  // search would take.
  EXPECT_LT(took, 5s);
}

// Each body makes one built-in call over 4294967295 elements, the largest length an array can
// have. Hardly any script instructions run meanwhile, and the holes mean forEach does not call its
// callback, so the loop inside the built-in has to notice the time limit itself. Setting `length`
// creates no elements, which keeps the array small in memory.
TEST(ExecuteTest, LongBuiltinLoopsStopAtTheTimeLimit) {
  PoolConfig cfg = smallPool();
  cfg.Timeout = 300ms;
  cfg.MemoryDeltaCapBytes = 0;
  SandboxPool pool = NewSandboxPool(cfg);
  const char* loops[] = {
      "const a = []; a.length = 4294967295; return a.indexOf(1);",
      "const a = []; a.length = 4294967295; return a.includes(1);",
      "const a = []; a.length = 4294967295; a.forEach(() => {});",
      "const a = []; a.length = 4294967295; return a.join('').length;",
      "const a = []; a.length = 4294967295; return a.lastIndexOf(1);",
  };
  for (const char* body : loops) {
    SCOPED_TRACE(body);
    auto start = std::chrono::steady_clock::now();
    auto r = pool.Execute(Context::Background(), runner(body), {});
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r->Error.find("Script timeout exceeded"), std::string::npos) << r->Error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST(ExecuteTest, CancellationStopsTheRun) {
  PoolConfig cfg = smallPool();
  // Far longer than the 100 ms until the cancel, so that the error can be traced to the
  // cancellation and not to the time limit.
  cfg.Timeout = 30s;
  cfg.MemoryDeltaCapBytes = 0;
  SandboxPool pool = NewSandboxPool(cfg);
  Context ctx = Context::Background().WithCancel();
  // The context is captured by value: cancelling the copy has to stop the run that was started
  // with the original, so copies share one cancellation state.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto r = pool.Execute(ctx, runner("for (;;) {}"), {});
  canceller.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Error, "Runtime Exception: Script aborted: context canceled");
}

// A cancel while queued differs from a cancel while running. This caller has no instance yet, so
// the call itself fails with the plain "context canceled", whereas a script already running
// returns a result whose Error carries the "Script aborted" prefix.
TEST(ExecuteTest, WaitingCallerWithCancelledContextGetsTheError) {
  PoolConfig cfg = smallPool();
  cfg.Timeout = 30s;
  cfg.MemoryDeltaCapBytes = 0;
  SandboxPool pool = NewSandboxPool(cfg);
  Context busyCtx = Context::Background().WithCancel();
  // Occupies the only instance. The wait for idle() to reach 0 below makes sure that the second
  // caller really has to queue.
  std::thread busy([&] { (void)pool.Execute(busyCtx, runner("for (;;) {}"), {}); });
  while (pool.idle() != 0) std::this_thread::sleep_for(1ms);
  Context waiter = Context::Background().WithCancel();
  std::thread canceller([waiter] {
    std::this_thread::sleep_for(50ms);
    waiter.Cancel();
  });
  auto r = pool.Execute(waiter, runner("return 1;"), {});
  canceller.join();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
  // The busy run has to be cancelled before the join, or the join would last until the 30 s limit.
  // The idle count afterwards shows that the instance came back and that the cancelled waiter took
  // none with it.
  busyCtx.Cancel();
  busy.join();
  EXPECT_EQ(pool.idle(), 1u);
}

TEST(ExecuteTest, WaitingForAnInstanceIsBoundedInCountAndTime) {
  PoolConfig cfg = smallPool();
  cfg.Timeout = 30s;
  cfg.MemoryDeltaCapBytes = 0;
  cfg.MaxWaiting = 1;
  cfg.QueueTimeout = 300ms;
  SandboxPool pool = NewSandboxPool(cfg);
  Context busyCtx = Context::Background().WithCancel();
  std::thread busy([&] { (void)pool.Execute(busyCtx, runner("for (;;) {}"), {}); });
  while (pool.idle() != 0) std::this_thread::sleep_for(1ms);
  // One caller may wait, and gives up at the queue's limit; a second is refused at once.
  std::optional<Result<ExecutionResult>> waited;
  // The result is written on this thread and read after waiter.join(), which orders the two
  // accesses.
  std::thread waiter([&] { waited.emplace(pool.Execute(Context::Background(), runner("return 1;"), {})); });
  // Gives the first caller time to enter the queue, while its 300 ms are not over yet. The next
  // call then finds one waiting, which is the MaxWaiting limit, and is turned away without waiting
  // itself.
  std::this_thread::sleep_for(100ms);
  auto refused = pool.Execute(Context::Background(), runner("return 1;"), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(refused.error().message().rfind("server busy: 1 scripts are already waiting", 0), 0u);
  waiter.join();
  ASSERT_FALSE(waited->ok());
  // The two refusals can be told apart by kind: kUnavailable for a full queue, kTimedOut for a
  // wait that lasted too long. Both are errors of the call, since no script was started.
  EXPECT_EQ(waited->error().kind(), ErrorKind::kTimedOut);
  EXPECT_EQ(waited->error().message().rfind("server busy: no sandbox became free", 0), 0u);
  busyCtx.Cancel();
  busy.join();
  // Once the busy run has ended, a new caller gets through, so neither refusal left the pool
  // counting a waiter that is gone.
  EXPECT_TRUE(pool.Execute(Context::Background(), runner("return 1;"), {}).ok());
}

TEST(ExecuteTest, GlobalsAndBuiltinsDoNotLeakIntoTheNextRun) {
  SandboxPool pool = NewSandboxPool(smallPool());
  auto first = pool.Execute(Context::Background(), runner(R"(
      globalThis.leak = 1;
      Array.prototype.push = () => 'hijacked';
      delete Object.keys;
      return 0;)"), {});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Error, "");
  // Each element answers one line of the first script. The replaced push would return 'hijacked'
  // and leave the array empty, so a length of 1 proves that the original is back.
  auto second = pool.Execute(Context::Background(), runner(R"(
      const a = []; a.push(1);
      return [typeof leak, a.length, typeof Object.keys];)"), {});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Error, "");
  EXPECT_EQ(boost::json::serialize(*second->Value), R"(["undefined",1,"function"])");
}

// Every way a run can change what the next run sees, each followed by a run on the same (only)
// instance that must find the built-ins as a fresh instance has them, and the instance reused
// whenever nothing was changed.
TEST(ExecuteTest, EveryKindOfTamperingIsUndoneBeforeTheNextRun) {
  // Reads one value for most of the changes tried below and returns them as an array, so that one
  // string comparison covers them together. An undefined element becomes null in the JSON, so a
  // property that should be absent still has its place. The getter behind
  // Symbol.prototype.description is reached through its descriptor, because reading the property
  // would call it and not return the function.
  const char* probe = R"(
      const d = Object.getOwnPropertyDescriptor(Symbol.prototype, 'description');
      return [typeof leak, typeof leaked, typeof declared, [1, 2].map(x => x * 2).join(),
              Object.prototype.polluted, typeof Array.prototype.push, Object.isExtensible(Array.prototype),
              Object.getPrototypeOf(Array.prototype) === Object.prototype, Array.prototype.length,
              JSON.stringify.extra, Reflect.extra, d.get.extra, Math.max(1, 2), 'ab'.at(-1),
              [3, 1].toSorted().join(), typeof Promise.prototype.then, String(new Error('e')),
              typeof console.log, Object.keys(globalThis).join()];)";
  SandboxPool pool = NewSandboxPool(smallPool());
  auto fresh = pool.Execute(Context::Background(), runner(probe), {});
  ASSERT_TRUE(fresh.ok());
  ASSERT_EQ(fresh->Error, "");
  // The expected text is taken from a fresh instance and not written out here, so it follows the
  // engine's own built-ins. Later probes have to match it character for character.
  const std::string pristine = boost::json::serialize(*fresh->Value);
  // Runs that change nothing keep their instance.
  EXPECT_EQ(pool.replaced(), 0u);

  // The indirect form (0, eval) runs its text in the global scope; a direct eval would declare the
  // names inside __runner, where they vanish by themselves. Pushing onto Array.prototype changes
  // its length to 1 and adds an index that other arrays would inherit. The last entry keeps the
  // value of Math.max and changes just its enumerable flag, which the probe does not show, so
  // there the replacement count alone tells whether it was noticed.
  const char* tampering[] = {
      "globalThis.leak = 1;",
      "(0, eval)('var leaked = 1');",
      "(0, eval)('function declared() {}');",
      "Array.prototype.map = function () { return ['hijacked']; };",
      "Object.prototype.polluted = 1;",
      "delete Array.prototype.push;",
      "Object.freeze(Array.prototype);",
      "Object.preventExtensions(Array.prototype);",
      "Object.setPrototypeOf(Array.prototype, null);",
      "Array.prototype.push.call(Array.prototype, 5);",
      "JSON.stringify.extra = 1;",
      "Reflect.extra = 1;",
      "Object.getOwnPropertyDescriptor(Symbol.prototype, 'description').get.extra = 1;",
      "Math.max = Math.min;",
      "String.prototype.at = () => 'x';",
      "Array.prototype.toSorted = () => [];",
      "Promise.prototype.then = null;",
      "Error.prototype.toString = () => 'changed';",
      "Object.defineProperty(globalThis, 'console', {value: 1, configurable: false});",
      "Object.defineProperty(Math, 'max', {value: Math.max, enumerable: true});",
  };
  uint64_t expectReplaced = 0;
  for (const char* t : tampering) {
    SCOPED_TRACE(t);
    // The appended return lets the script end normally, so the change has to be found after a
    // successful run and not just after an aborted one.
    auto changed = pool.Execute(Context::Background(), runner(std::string(t) + " return 0;"), {});
    ASSERT_TRUE(changed.ok());
    ASSERT_EQ(changed->Error, "");
    auto next = pool.Execute(Context::Background(), runner(probe), {});
    ASSERT_TRUE(next.ok());
    ASSERT_EQ(next->Error, "");
    EXPECT_EQ(boost::json::serialize(*next->Value), pristine);
    // One more replacement per round: the change costs the instance, while the probe that follows
    // leaves its own in place. A higher count would mean that an unchanged instance was thrown
    // away.
    EXPECT_EQ(pool.replaced(), ++expectReplaced);
  }
}

// The then callback is queued before the recursion overflows, so the run halts with a job still
// waiting. In the second run `await null` lets queued jobs go first; a leftover one would set
// `late` before typeof looks at it.
TEST(ExecuteTest, JobsOfAHaltedRunNeverRunInTheNext) {
  SandboxPool pool = NewSandboxPool(smallPool());
  auto halted = pool.Execute(Context::Background(), runner(R"(
      Promise.resolve().then(() => { globalThis.late = 1; });
      function f() { return f() + 1; }
      return f();)"), {});
  ASSERT_TRUE(halted.ok());
  EXPECT_EQ(halted->Error, "Runtime Exception: RangeError: Maximum call stack size exceeded");
  auto next = pool.Execute(Context::Background(), runner("await null; return typeof late;"), {});
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(boost::json::serialize(*next->Value), R"("undefined")");
}

// Positions outside the array give undefined, shown as null. Negative ones count from the end:
// 'héllo'.at(-4) is index 5 - 4 = 1, and a.with(-1, 0) replaces index 2. The plain a.join() after
// the copying methods still reads 5,1,4, so none of them changed `a`. Object.keys(Array.prototype)
// has to stay empty, since an enumerable method would turn up in a for...in loop over any array.
TEST(ExecuteTest, LaterEditionBuiltins) {
  SandboxPool pool = NewSandboxPool(smallPool());
  auto r = pool.Execute(Context::Background(), runner(R"(
      const a = [5, 1, 4];
      const like = {length: 2, 0: 'x', 1: 'y'};
      return [a.at(0), a.at(-1), a.at(3), a.at(-4), 'héllo'.at(-4), 'abc'.at(9),
              Object.hasOwn({k: 1}, 'k'), Object.hasOwn({}, 'toString'),
              a.findLast(x => x > 1), a.findLastIndex(x => x > 4), a.findLast(x => x > 9),
              a.findLastIndex(x => x > 9), a.toSorted().join(), a.toSorted((x, y) => y - x).join(),
              a.toReversed().join(), a.with(-1, 0).join(), a.join(),
              Array.prototype.at.call(like, -1), Array.prototype.toReversed.call(like).join(),
              Object.keys(Array.prototype).length,
              (() => { try { a.with(3, 0); } catch (e) { return e.name; } })(),
              (() => { try { a.toSorted(1); } catch (e) { return e.name; } })(),
              (() => { try { Object.hasOwn(null, 'x'); } catch (e) { return e.name; } })()];)"),
                          {});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Error, "");
  EXPECT_EQ(boost::json::serialize(*r->Value),
            R"([5,4,null,null,"é",null,true,false,4,0,null,-1,"1,4,5","5,4,1","4,1,5","5,1,0",)"
            R"("5,1,4","y","y,x",0,"RangeError","TypeError","TypeError"])");
}

TEST(ExecuteTest, CallDepthIsCountedInFrames) {
  PoolConfig cfg = smallPool();
  cfg.MaxCallStackSize = 50;
  SandboxPool pool = NewSandboxPool(cfg);
  // f(40) nests 41 calls of f, which fit into 50 frames together with __runner; f(60) would need
  // 61.
  auto ok = pool.Execute(Context::Background(),
                         runner("function f(n) { return n ? f(n - 1) : 0; } return f(40);"), {});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Error, "");
  auto deep = pool.Execute(Context::Background(),
                           runner("function f(n) { return n ? f(n - 1) : 0; } return f(60);"), {});
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(deep->Error, "Runtime Exception: RangeError: Maximum call stack size exceeded");
  // catching it does not help either
  auto caught = pool.Execute(
      Context::Background(),
      runner("function f(n) { return n ? f(n - 1) : 0; } try { f(60) } catch (e) { return 1 }"), {});
  ASSERT_TRUE(caught.ok());
  EXPECT_EQ(caught->Error, "Runtime Exception: RangeError: Maximum call stack size exceeded");
  // the instance is reused, not replaced, and works
  auto after = pool.Execute(Context::Background(), runner("return 3;"), {});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Error, "");
}

TEST(ExecuteTest, DefaultDepthFitsTheNativeStack) {
  // 500 frames of an ordinary function must hit the frame limit, not the native stack limit.
  SandboxPool pool = NewSandboxPool(PoolConfig{.PoolSize = 1});
  // f(480) nests 481 calls and has to pass under the default limit, as MaxCallStackSize is not set
  // here; f(600) has to fail. The extra arguments and the array make each frame heavier than that
  // of a function with one parameter.
  auto ok = pool.Execute(
      Context::Background(),
      runner("function f(n, a, b, c) { const x = [a, b, c]; return n ? f(n - 1, x, b, c) + 1 : 0; }"
             " return f(480, 1, 2, 3);"),
      {});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Error, "");
  auto deep = pool.Execute(
      Context::Background(),
      runner("function f(n, a, b, c) { const x = [a, b, c]; return n ? f(n - 1, x, b, c) + 1 : 0; }"
             " return f(600, 1, 2, 3);"),
      {});
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(deep->Error, "Runtime Exception: RangeError: Maximum call stack size exceeded");
}

// What each script returns is left open; Execute just has to come back with a result. That holds
// for failing scripts as well, since their errors are put in r->Error and r.ok() stays true. With
// the budget off, the scripts can get as far as the depth and heap limits.
TEST(ExecuteTest, HostileInputEndsCleanly) {
  PoolConfig cfg = smallPool();
  cfg.Timeout = 5s;
  cfg.MemoryDeltaCapBytes = 0;
  // Counts real heap bytes, unlike the budget, which counts units and is off here. It stands at 64
  // MiB; the last script appends strings without end, so this limit or the 5 s one has to stop it.
  cfg.InstanceHeapLimitBytes = 64ull << 20;
  SandboxPool pool = NewSandboxPool(cfg);
  const char* scripts[] = {
      // deep JSON.stringify
      "let o = {}; for (let i = 0; i < 200000; i++) o = {a: o}; return JSON.stringify(o).length;",
      "let a = []; for (let i = 0; i < 200000; i++) a = [a]; return JSON.stringify(a).length;",
      // deep JSON.parse
      "return JSON.parse('['.repeat(200000) + ']'.repeat(200000)).length;",
      // proxy chains and bound-function chains
      "let p = []; for (let i = 0; i < 200000; i++) p = new Proxy(p, {}); return Array.isArray(p);",
      "let f = function () {}; for (let i = 0; i < 200000; i++) f = f.bind(null);"
      " return Reflect.construct(Object, [], f);",
      // deep nesting in the source
      "return eval('('.repeat(100000) + '1' + ')'.repeat(100000));",
      "return eval('[' .repeat(100000) + ']'.repeat(100000));",
      "return eval('function f(){'.repeat(20000) + '}'.repeat(20000));",
      // a huge heap
      "const a = []; for (;;) a.push('x'.repeat(1000) + a.length);",
  };
  for (const char* s : scripts) {
    SCOPED_TRACE(s);
    auto r = pool.Execute(Context::Background(), runner(s), {});
    ASSERT_TRUE(r.ok());
  }
  // A plain script run last shows that the pool can still serve after whatever the list did to its
  // instance.
  auto after = pool.Execute(Context::Background(), runner("return 'alive';"), {});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Error, "");
}

TEST(ExecuteTest, CompilingNearTheHeapLimitDoesNotCrash) {
  // Large sources with many jumps compiled under a small heap: every allocation of the
  // compiler can fail, including the label table.
  for (uint64_t limit : {1ull << 20, 2ull << 20, 3ull << 20, 4ull << 20}) {
    // The heap limit is part of the pool's configuration, so each size from 1 to 4 MiB needs a
    // pool of its own.
    PoolConfig cfg = smallPool();
    cfg.InstanceHeapLimitBytes = limit;
    cfg.MemoryDeltaCapBytes = 0;
    SandboxPool pool = NewSandboxPool(cfg);
    std::string body = "let x = 0;\n";
    for (int i = 0; i < 4000; i++) body += "if (x) { x++ } else { x-- } while (x > 5) x--;\n";
    body += "return x;";
    for (int step = 0; step < 4; step++) {
      auto r = pool.Execute(Context::Background(), runner(body), {});
      // Whether a script compiles within its limit is left open. The test fails if the call itself
      // returns an error or the process dies.
      ASSERT_TRUE(r.ok());
      // Each step puts one more line in front, so the same limit is met at a different point of
      // the source.
      body = "const pad = 'y'.repeat(" + std::to_string(50000 * (step + 1)) + ");\n" + body;
    }
  }
}

// Runs the same scripts against functions bound for one run and against a kept set, then checks
// that neither kind reaches a run it was not meant for. A dotted name becomes a member of a
// namespace object, here `pets`, while `ping` without a dot becomes a global function. The
// callbacks hand back either a JSON value or a ThrownError, which the script sees as a settled
// promise.
TEST(ExecuteTest, SdkFunctions) {
  std::vector<SdkFunction> sdk;
  std::atomic<int> noArgCalls{0};
  sdk.push_back({"pets.get", SdkFunction::Form::kPayload,
                 [](const Context&, const std::optional<boost::json::value>& payload) -> SdkOutcome {
                   // The optional is empty when the script passes no argument, which is not the
                   // same as an empty object.
                   if (!payload) return boost::json::value("no argument");
                   return boost::json::value{{"echo", *payload}};
                 }});
  sdk.push_back({"pets.fail", SdkFunction::Form::kPayload,
                 [](const Context&, const std::optional<boost::json::value>&) -> SdkOutcome {
                   // A kHost message reaches the script unchanged, "RuntimeError: " included, as
                   // e.message shows. With kTypeError the script gets a native TypeError, and the
                   // kind's name is put in front when the error is reported: 'bad input' becomes
                   // 'TypeError: bad input'.
                   return ThrownError{ThrowKind::kHost,
                                      "RuntimeError: external service error: 404 Not Found"};
                 }});
  sdk.push_back({"ping", SdkFunction::Form::kNoArgument,
                 [&](const Context&, const std::optional<boost::json::value>& payload) -> SdkOutcome {
                   // Atomic because the test reads it on its own thread, while the call may be
                   // made on another.
                   noArgCalls++;
                   return boost::json::value(payload ? "got payload" : "pong");
                 }});
  sdk.push_back({"pets.typed", SdkFunction::Form::kPayload,
                 [](const Context&, const std::optional<boost::json::value>&) -> SdkOutcome {
                   return ThrownError{ThrowKind::kTypeError, "bad input"};
                 }});
  SandboxPool pool = NewSandboxPool(smallPool());
  struct Case {
    const char* name;
    std::string body;
    const char* value;
    const char* error;
  };
  // pets.get(5) is not awaited and the catch still sees the error, so a payload that is not an
  // object is refused by a synchronous throw and not by a rejected promise. Returning pets.get()
  // without await works because an async function adopts the promise it returns. The typed error
  // is reported although nobody awaits that call.
  const Case cases[] = {
      {"payload", "return await pets.get({id: 3, tags: ['a']});", R"({"echo":{"id":3,"tags":["a"]}})",
       ""},
      {"missing payload", "return pets.get();", R"("no argument")", ""},
      {"not an object", "try { pets.get(5) } catch (e) { return e instanceof TypeError }", "true",
       ""},
      {"no-argument form ignores arguments", "return ping({x: 1});", R"("pong")", ""},
      {"a call is a promise", "return pets.get({}) instanceof Promise;", "true", ""},
      {"caught host error reads its message",
       "try { await pets.fail({}) } catch (e) { return e.message }",
       R"("RuntimeError: external service error: 404 Not Found")", ""},
      {"uncaught host error", "await pets.fail({});", nullptr,
       "RuntimeError: script execution promise rejected: RuntimeError: external service error: 404 "
       "Not Found"},
      {"native error kind", "pets.typed({});", nullptr,
       "RuntimeError: script execution promise rejected: TypeError: bad input"},
      {"namespace is a plain object", "return Object.keys(pets).sort();",
       R"(["fail","get","typed"])", ""},
  };
  // Bound for each run, and kept bound in the instance: the script cannot tell them apart.
  auto set = MakeSdkSet(sdk);
  for (bool kept : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kept ? " (kept bound)" : ""));
      // The first form takes a set made once, which may stay bound in the instance; the second
      // binds the vector for this run alone.
      auto r = kept ? pool.ExecuteBound(Context::Background(), runner(c.body), *set)
                    : pool.Execute(Context::Background(), runner(c.body), sdk);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->Error, c.error);
      if (c.value) {
        ASSERT_TRUE(r->Value.has_value());
        EXPECT_EQ(boost::json::serialize(*r->Value), c.value);
      }
    }
    // One case per pass calls ping, so the total is 1 after the first pass and 2 after the second.
    // More would mean that a call was made twice.
    EXPECT_EQ(noArgCalls.load(), kept ? 2 : 1);
  }
  // Changing a kept namespace only lasts for the run that did it.
  for (const char* tamper : {"pets.get = null;", "delete pets.fail;", "pets.extra = 1;", "Object.freeze(pets);",
                             "ping.x = 1;", "globalThis.pets = {};"}) {
    SCOPED_TRACE(tamper);
    auto changed = pool.ExecuteBound(Context::Background(), runner(std::string(tamper) + " return 0;"), *set);
    ASSERT_TRUE(changed.ok());
    // The same set is used again on the only instance. The keys show a member that was added or
    // removed and a namespace that was replaced, isFrozen shows the freeze, and ping.x becomes
    // null in the JSON when the extra property is gone.
    auto r = pool.ExecuteBound(Context::Background(),
                               runner("return [Object.keys(pets).sort(), Object.isFrozen(pets), ping.x];"), *set);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Error, "");
    EXPECT_EQ(boost::json::serialize(*r->Value), R"([["fail","get","typed"],false,null])");
  }
  // Per-run bindings are gone after the run, and a kept set is not seen by runs without it.
  auto r = pool.Execute(Context::Background(), runner("return typeof pets;"), {});
  EXPECT_EQ(boost::json::serialize(*r->Value), R"("undefined")");
  // The callback may be null here, because the script asks for the function's type and does not
  // call it.
  auto other = MakeSdkSet({{"shop.list", SdkFunction::Form::kNoArgument, nullptr}});
  // A different set on the same instance has to push out the one bound before: `pets` is gone and
  // `shop` is there.
  r = pool.ExecuteBound(Context::Background(), runner("return [typeof pets, typeof shop.list];"), *other);
  EXPECT_EQ(boost::json::serialize(*r->Value), R"(["undefined","function"])");
}

// Names used elsewhere here have one dot or none; a second dot is refused. The error comes from
// binding, before the script starts, and the idle count shows that the instance goes back to the
// pool on this path as well.
TEST(ExecuteTest, InvalidFunctionNameFailsBinding) {
  SandboxPool pool = NewSandboxPool(smallPool());
  std::vector<SdkFunction> sdk{{"a.b.c", SdkFunction::Form::kNoArgument, nullptr}};
  auto r = pool.Execute(Context::Background(), runner("return 1;"), sdk);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to bind runtime functions: invalid namespace or function name");
  EXPECT_EQ(pool.idle(), 1u);
}

// Six threads share three instances, so callers queue behind each other and an instance may serve
// different callers in turn. The recursion 101 calls deep makes each run use a fair piece of
// native stack, whichever thread it is on. 6 * 20 runs give 120.
TEST(ExecuteTest, RunsOnManyThreads) {
  PoolConfig cfg = smallPool();
  cfg.PoolSize = 3;
  SandboxPool pool = NewSandboxPool(cfg);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; i++) {
        auto r = pool.Execute(Context::Background(),
                              runner("function f(n) { return n ? f(n - 1) + 1 : 0 } return f(100);"),
                              {});
        // The order of the checks matters: the result and then the value must be known to exist
        // before they are read, and as_int64 throws if the number was stored as another kind.
        if (r.ok() && r->Error.empty() && r->Value && r->Value->as_int64() == 100) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 120);
  EXPECT_EQ(pool.idle(), 3u);
}

TEST(ExecuteTest, FormatLogsForLLM) {
  EXPECT_EQ(FormatLogsForLLM(nullptr), "Unknown error (result is null)");
  ExecutionResult r;
  // Logs of nothing but white space count as empty, so not even the heading is written.
  r.Logs = " \n\n  \n";
  EXPECT_EQ(FormatLogsForLLM(&r), "");
  r.Logs = "a\nb\n";
  // The text already ends with a newline, and no second one appears before the closing fence.
  EXPECT_EQ(FormatLogsForLLM(&r), "\n\n### Execution System Logs: ###\n\n```text\na\nb\n```\n");
}

}  // namespace
}  // namespace quivra::sandbox

namespace quivra::sandbox {
namespace {

TEST(BuiltinsTest, LaterEditionsAreThereAndTamperingIsUndone) {
  // The groups come in the order in which their keys are first met: 1 % 2 gives 1 before 2 % 2
  // gives 0, and Map keeps them as numbers. The generator n() has no end, so drop and take must
  // pull values one at a time: dropping 0 and 1 and taking 2, 3 and 4 sums to 9. A lone surrogate
  // is not well formed and becomes U+FFFD. The last case checks that groupBy stays hidden from
  // enumeration.
  struct Case {
    const char* body;
    const char* value;
  } cases[] = {
      {"return Object.groupBy([1, 2, 3], (n) => (n % 2 ? 'odd' : 'even'));", R"({"odd":[1,3],"even":[2]})"},
      {"return [...Map.groupBy([1, 2, 3], (n) => n % 2).entries()];", "[[1,[1,3]],[0,[2]]]"},
      {"const { promise, resolve } = Promise.withResolvers(); resolve(7); return await promise;", "7"},
      {"async function* g() { yield 1; yield 2; } return await Array.fromAsync(g(), (x) => x * 10);", "[10,20]"},
      {"return await Array.fromAsync([Promise.resolve(1), 2]);", "[1,2]"},
      {"const a = new Set([1, 2, 3]), b = new Set([2, 3, 4]); return [[...a.union(b)], [...a.intersection(b)], "
       "[...a.difference(b)], [...a.symmetricDifference(b)], a.isSubsetOf(b), new Set([2]).isSubsetOf(a), "
       "a.isSupersetOf(new Set([1])), a.isDisjointFrom(new Set([9]))];",
       "[[1,2,3,4],[2,3],[1],[1,4],false,true,true,true]"},
      {"return ['ab\\uD800'.isWellFormed(), 'ab'.isWellFormed(), 'a\\uDC00b'.toWellFormed() === 'a\\uFFFDb'];",
       "[false,true,true]"},
      {"return [1, 2, 3, 4].values().filter((x) => x % 2 === 0).map((x) => x * 3).toArray();", "[6,12]"},
      {"function* n() { let i = 0; while (true) yield i++; } return n().drop(2).take(3).reduce((a, b) => a + b, 0);",
       "9"},
      {"return [[3, 1, 2].toSorted(), [1, 2].with(0, 9), [1, 2, 3].findLast((x) => x < 3), Object.hasOwn({a: 1}, 'a')];",
       "[[1,2,3],[9,2],2,true]"},
      {"return Object.getOwnPropertyDescriptor(Object, 'groupBy').enumerable;", "false"},
  };
  SandboxPool pool = NewSandboxPool(smallPool());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = pool.Execute(Context::Background(), runner(c.body), {});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->Error, "");
    ASSERT_TRUE(r->Value.has_value());
    EXPECT_EQ(boost::json::serialize(*r->Value), c.value);
  }
  // Using the built-ins, even through iterators and promises, must not count as changing them.
  EXPECT_EQ(pool.replaced(), 0u);
  // A script that changes one of them gets its instance replaced; the next run sees the original.
  auto changed = pool.Execute(Context::Background(), runner("Object.groupBy = () => 'mine'; return 0;"), {});
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(pool.replaced(), 1u);
  auto next = pool.Execute(Context::Background(), runner("return Object.groupBy([1], () => 'k');"), {});
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(boost::json::serialize(*next->Value), R"({"k":[1]})");
}

// typeof on a name that does not exist gives "undefined" and does not throw, so one expression can
// ask for four missing globals. Without HostGlobals none of them may be there.
TEST(BuiltinsTest, HostGlobalsOnlyWhenEnabled) {
  SandboxPool plain = NewSandboxPool(smallPool());
  auto off = plain.Execute(Context::Background(),
                           runner("return [typeof structuredClone, typeof URL, typeof setTimeout, typeof crypto];"), {});
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(boost::json::serialize(*off->Value), R"(["undefined","undefined","undefined","undefined"])");

  PoolConfig cfg = smallPool();
  cfg.HostGlobals = true;
  SandboxPool pool = NewSandboxPool(cfg);
  // The four characters of the encoder case take 1 + 2 + 3 + 4 = 10 bytes in UTF-8. The byte 0xff
  // is not valid there and decodes to U+FFFD; the C++ literal for it is split before the b, which
  // would otherwise be read as part of the \xBD escape. The URL case lowers scheme and host, drops
  // 443 as the default port of https, and resolves ../c/d against /a/b/ to /a/c/d. 65537 is one
  // byte more than getRandomValues fills in one call.
  struct Case {
    const char* body;
    const char* value;  // JSON of the value, or the start of the error
  } cases[] = {
      {"const o = {a: [1, {b: 2}], d: new Date(0)}; o.self = o; const c = structuredClone(o); "
       "return [c !== o, c.self === c, c.a[1].b, c.d instanceof Date, c.d.getTime()];",
       "[true,true,2,true,0]"},
      {"try { structuredClone(() => 1); } catch (e) { return e.name; }", R"("DataCloneError")"},
      {"return [btoa('hello'), atob('aGVsbG8='), atob(' aGk= ')];", R"(["aGVsbG8=","hello","hi"])"},
      {"try { btoa('\\u20ac'); } catch (e) { return e.name; }", R"("InvalidCharacterError")"},
      {"const b = new TextEncoder().encode('h\\u00e9\\u20ac\\uD83D\\uDE00'); return [b.length, new TextDecoder().decode(b)];",
       "[10,\"hé€😀\"]"},
      {"return new TextDecoder().decode(new Uint8Array([0x61, 0xff, 0x62]));", "\"a\xEF\xBF\xBD" "b\""},
      {"const u = new URL('../c/d?x=1&y=a+b#top', 'HTTPS://Api.Example.com:443/a/b/'); "
       "return [u.href, u.origin, u.pathname, u.searchParams.get('y'), u.hash];",
       R"(["https://api.example.com/a/c/d?x=1&y=a+b#top","https://api.example.com","/a/c/d","a b","#top"])"},
      {"const u = new URL('https://h.example/p'); u.searchParams.append('q', 'a&b'); return u.href;",
       R"("https://h.example/p?q=a%26b")"},
      {"try { new URL('not a url'); } catch (e) { return e instanceof TypeError; }", "true"},
      {"return [URL.canParse('/x', 'http://h'), URL.canParse('/x')];", "[true,false]"},
      {"return new URLSearchParams({a: '1', b: 'x y'}).toString();", R"("a=1&b=x+y")"},
      {"const id = crypto.randomUUID(); return [/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(id), "
       "crypto.getRandomValues(new Uint8Array(8)).length];",
       "[true,8]"},
      {"try { crypto.getRandomValues(new Uint8Array(65537)); } catch (e) { return e.name; }", R"("QuotaExceededError")"},
      {"const order = []; await new Promise((done) => { setTimeout(() => order.push('b'), 20); "
       "const t = setTimeout(() => order.push('never'), 10); clearTimeout(t); setTimeout(() => order.push('a'), 5); "
       "setTimeout(done, 40); }); return order;",
       R"(["a","b"])"},
      {"await new Promise((r) => setTimeout(r, 60000));", "Runtime Exception: Script aborted: Script timeout exceeded."},
  };
  // The timers fire by delay and not in the order they were set: 'a' at 5 ms comes before 'b' at
  // 20 ms, the cleared one stays silent, and `done` at 40 ms ends the wait. The 60 s timer shows
  // that the 2 s limit also ends a run that is just waiting.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = pool.Execute(Context::Background(), runner(c.body), {});
    ASSERT_TRUE(r.ok());
    // `value` has two meanings, so the branch goes by what the run returned: JSON is compared
    // whole, an error just by its start. A case that was to give a value but failed lands in the
    // second branch and prints its error.
    if (r->Value) EXPECT_EQ(boost::json::serialize(*r->Value), c.value);
    else EXPECT_EQ(r->Error.rfind(c.value, 0), 0u) << r->Error;
  }
}

// SDK functions that take 20 ms and record how many calls were in flight at most.
struct SlowApi {
  // Atomics, because calls of one run overlap on different threads. The callbacks made by fn hold
  // `this`, so the SlowApi has to outlive the calls made through it.
  std::atomic<int> now{0}, most{0}, calls{0};
  SdkFunction fn(const std::string& name) {
    return {name, SdkFunction::Form::kPayload,
            [this](const Context&, const std::optional<boost::json::value>& p) -> SdkOutcome {
              int n = ++now;
              // Raises `most` to n without a lock. A failed exchange loads the current value into
              // m and the condition is tested again: with n = 5 and most = 3 it stores 5, but if
              // another call has stored 6 meanwhile, m becomes 6 and the loop ends.
              for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
              }
              calls++;
              std::this_thread::sleep_for(20ms);
              // Lowered before either return, so a failing call leaves the count of those in
              // flight as well.
              --now;
              if (p && p->as_object().contains("fail")) return ThrownError{ThrowKind::kHost, "RuntimeError: failed"};
              // Echoes the caller's index, which lets a test match results to calls. `at` throws
              // if the member is missing, so a payload without "i" has to carry "fail" and leave
              // one line earlier.
              return p ? p->at("i") : boost::json::value(nullptr);
            },
            "http://api"};
  }
};

// The twenty calls are started in one go, then a single one follows. all[19] being 19 shows that
// results keep the order of the calls, and 0 + 1 + ... + 19 gives the logged 190.
TEST(ParallelCallsTest, CallsStartedTogetherRunConcurrentlyWithinTheBound) {
  SlowApi api;
  std::vector<SdkFunction> sdk = {api.fn("api.get")};
  SandboxPool pool = NewSandboxPool(smallPool());
  std::vector<std::pair<std::string, uint64_t>> done;
  std::vector<std::string> lines;
  RunOptions options;
  // Appends to a vector without a lock, which relies on the observers running on the caller's
  // thread, as the next test checks. The number passed along is a running count over the whole
  // run, from 1 to 21.
  options.callDone = [&](const std::string& name, uint64_t n) { done.emplace_back(name, n); };
  options.logLine = [&](std::string_view line) { lines.emplace_back(line); };
  auto r = pool.Execute(Context::Background(),
                        runner("const all = await Promise.all(Array.from({length: 20}, (_, i) => api.get({i}))); "
                               "console.log('sum', all.reduce((a, b) => a + b, 0)); "
                               "const one = await api.get({i: 100}); return [all.length, all[19], one];"),
                        sdk, &options);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Error, "");
  EXPECT_EQ(boost::json::serialize(*r->Value), "[20,19,100]");
  // Checked for equality: a lower peak would mean that calls wait for each other needlessly, a
  // higher one that the bound does not hold.
  EXPECT_EQ(api.most.load(), 8);  // the default bound per run
  ASSERT_EQ(done.size(), 21u);
  for (size_t i = 0; i < done.size(); i++) EXPECT_EQ(done[i], std::make_pair(std::string("api.get"), uint64_t(i + 1)));
  EXPECT_EQ(lines, std::vector<std::string>{"sum 190"});
}

TEST(ParallelCallsTest, CallsThatWaitThroughTheRunLoopAreMadeOnItsFibers) {
  // Waits 20 ms the way an HTTP transfer does: by giving the fiber's thread back to the loop.
  std::atomic<int> now{0}, most{0}, onFiber{0}, calls{0};
  SdkFunction fn{"api.get", SdkFunction::Form::kPayload,
                 [&](const Context&, const std::optional<boost::json::value>& p) -> SdkOutcome {
                   int n = ++now;
                   for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
                   }
                   if (runloop::OnFiber()) onFiber++;
                   calls++;
                   // Nobody can notify this temporary Event, so the wait ends at its time.
                   // Sleeping the thread instead would hold up the other fibers on it, and their
                   // calls could no longer overlap.
                   runloop::Event().WaitUntil(std::chrono::steady_clock::now() + 20ms);
                   --now;
                   return p ? p->at("i") : boost::json::value(nullptr);
                 },
                 "http://api"};
  // Declares that the callback waits through the run loop. The check that onFiber reaches 21 shows
  // that its calls are then made on fibers.
  fn.waitsOnLoop = true;
  std::vector<SdkFunction> sdk = {fn};
  PoolConfig cfg = smallPool();
  cfg.PoolSize = 16;
  SandboxPool pool = NewSandboxPool(cfg);
  const std::string code = runner(
      "const all = await Promise.all(Array.from({length: 20}, (_, i) => api.get({i}))); "
      "const one = await api.get({i: 100}); return all.reduce((a, b) => a + b, 0) + one;");
  // The observers run on the caller's thread, which may wait for its client; the loop never does.
  RunOptions options;
  int observed = 0, elsewhere = 0;
  const auto caller = std::this_thread::get_id();
  // The counters are plain ints, so they are sound just as long as this runs on the caller's
  // thread; `elsewhere` counts the times it did not.
  options.callDone = [&](const std::string&, uint64_t) {
    observed++;
    if (std::this_thread::get_id() != caller || runloop::OnFiber()) elsewhere++;
  };
  auto r = pool.Execute(Context::Background(), code, sdk, &options);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Error, "");
  // The numbers 0 to 19 add up to 190, and the single call adds 100.
  EXPECT_EQ(boost::json::serialize(*r->Value), "290");
  EXPECT_EQ(observed, 21);
  EXPECT_EQ(elsewhere, 0);
  EXPECT_EQ(most.load(), 8);  // the bound per run holds on fibers too
  EXPECT_EQ(onFiber.load(), 21);
  // Many runs at once, all parked on the few loop threads while their calls wait.
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int i = 0; i < 16; i++) {
    callers.emplace_back([&] {
      // Run without the options, whose observer writes to plain ints that sixteen threads would
      // then share.
      auto each = pool.Execute(Context::Background(), code, sdk);
      if (each.ok() && each->Error.empty() && each->Value && boost::json::serialize(*each->Value) == "290") right++;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(right.load(), 16);
  // Compares the two counters with each other, since both go on counting from the first run: 21
  // calls there and 21 in each of the sixteen that follow.
  EXPECT_EQ(onFiber.load(), calls.load());
}

TEST(ParallelCallsTest, AComputingRunDoesNotHoldItsLoop) {
  // More scripts that compute until their time limit than there are loops, and one that waits for a
  // call: it ends long before them, since a computing run lets the others of its loop go on.
  SdkFunction fn{"api.get", SdkFunction::Form::kNoArgument,
                 [](const Context&, const std::optional<boost::json::value>&) -> SdkOutcome {
                   // Gives the loop's thread back for 20 ms. To go on, the fiber has to get that
                   // thread again from the scripts that are computing on it.
                   runloop::Event().WaitUntil(std::chrono::steady_clock::now() + 20ms);
                   return boost::json::value(1);
                 },
                 "http://api"};
  fn.waitsOnLoop = true;
  std::vector<SdkFunction> sdk = {fn};
  PoolConfig cfg = smallPool();
  cfg.PoolSize = 16;
  cfg.Timeout = 3s;
  cfg.MemoryDeltaCapBytes = 0;  // only the time limit ends the computing scripts
  SandboxPool pool = NewSandboxPool(cfg);
  // hardware_concurrency may return 0 when the number is not known, so at least one is assumed
  // before doubling.
  const int busy = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<int> busyEnded{0}, busyEndedFirst{-1};
  std::vector<std::thread> computing;
  for (int i = 0; i < busy; i++) {
    computing.emplace_back([&] {
      auto r = pool.Execute(Context::Background(), runner("for (;;) {}"), sdk);
      EXPECT_TRUE(r.ok() && r->Error.find("Script timeout exceeded") != std::string::npos) << (r.ok() ? r->Error : r.error().message());
      busyEnded++;
    });
  }
  std::this_thread::sleep_for(200ms);  // the computing runs hold every loop by now
  // Five calls one after another, so the script has to be resumed five times between the computing
  // ones. The calls take 100 ms together, against the 3 s after which the others end.
  auto r = pool.Execute(Context::Background(), runner("let n = 0; for (let i = 0; i < 5; i++) n += await api.get(); return n;"), sdk);
  // Taken before the joins, after which every computing run has ended and the count would say
  // nothing about the order.
  busyEndedFirst = busyEnded.load();
  // Joined ahead of the ASSERT, which returns from the test when it fails: destroying a thread
  // that is still joinable ends the process.
  for (auto& t : computing) t.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Error, "");
  EXPECT_EQ(boost::json::serialize(*r->Value), "5");
  EXPECT_EQ(busyEndedFirst.load(), 0) << "the waiting script ended only after computing ones";
}

// A run is not over when its function returns: calls still in flight are finished first, which the
// counts of 2 and 1 show. A failure nobody handles then becomes the error of the run, even though
// the script had returned 'sent'. A handler attached with catch stops that, and so does an await
// that comes a turn after the call was started.
TEST(ParallelCallsTest, UnawaitedCallsAreStillMadeAndTheirFailuresReported) {
  SlowApi api;
  std::vector<SdkFunction> sdk = {api.fn("api.get")};
  SandboxPool pool = NewSandboxPool(smallPool());
  struct Case {
    const char* body;
    const char* error;
    int calls;
  } cases[] = {
      {"api.get({i: 1}); api.get({i: 2}); return 'sent';", "", 2},
      {"api.get({i: 1, fail: true}); return 'sent';",
       "RuntimeError: script execution promise rejected: RuntimeError: failed", 1},
      {"api.get({i: 1, fail: true}).catch(() => {}); return 'handled';", "", 1},
      {"const p = api.get({fail: true}); await null; try { await p; } catch (e) { return e.message; }", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The SlowApi counts across all cases, so each one looks at the difference.
    int before = api.calls.load();
    auto r = pool.Execute(Context::Background(), runner(c.body), sdk);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Error, c.error);
    EXPECT_EQ(api.calls.load() - before, c.calls);
  }
}

TEST(ParallelCallsTest, TimeLimitAndPendingCapHoldWhileCallsAreInFlight) {
  // api.wait does not watch its context: the run still ends at its time limit.
  std::vector<SdkFunction> sdk = {{"api.wait", SdkFunction::Form::kNoArgument,
                                   [](const Context&, const std::optional<boost::json::value>&) -> SdkOutcome {
                                     // Longer than the 300 ms limit. The callback captures
                                     // nothing, so a call that outlasts its run has nothing of the
                                     // test to touch.
                                     std::this_thread::sleep_for(1s);
                                     return boost::json::value(1);
                                   }},
                                  {"api.quick", SdkFunction::Form::kNoArgument,
                                   [](const Context&, const std::optional<boost::json::value>&) -> SdkOutcome {
                                     return boost::json::value(1);
                                   }}};
  PoolConfig cfg = smallPool();
  cfg.Timeout = 300ms;
  // The loop in the second script starts five calls without awaiting any. The fifth is refused by
  // a synchronous throw, which the surrounding catch receives, so the script can go on and return
  // the message.
  cfg.MaxPendingCalls = 4;
  SandboxPool pool = NewSandboxPool(cfg);
  auto slow = pool.Execute(Context::Background(), runner("await Promise.all([api.wait(), api.wait(), api.wait()]);"), sdk);
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(slow->Error, "Runtime Exception: Script aborted: Script timeout exceeded. Safe abort triggered.");
  auto many = pool.Execute(Context::Background(),
                           runner("try { for (let i = 0; i < 5; i++) api.quick(); } catch (e) { return e.message; }"), sdk);
  ASSERT_TRUE(many.ok());
  ASSERT_TRUE(many->Value.has_value()) << many->Error;
  EXPECT_EQ(boost::json::serialize(*many->Value),
            R"("api.quick: too many SDK calls started and not yet settled (at most 4 per run); await some before starting more")");
}

// The script asks for getItem where the namespace has get_item and list_items; the message has to
// pick the nearer of the two. It comes as an ordinary error at the call, so the script can catch
// it and read which name to use.
TEST(ParallelCallsTest, MissingFunctionOfANamespaceNamesTheClosest) {
  SlowApi api;
  std::vector<SdkFunction> sdk = {api.fn("api.get_item"), api.fn("api.list_items")};
  SandboxPool pool = NewSandboxPool(smallPool());
  auto r = pool.Execute(Context::Background(), runner("try { await api.getItem({i: 1}); } catch (e) { return e.message; }"), sdk);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->Value.has_value()) << r->Error;
  EXPECT_EQ(boost::json::serialize(*r->Value),
            R"("api.getItem is not a function: namespace `api` has no function `getItem`; did you mean api.get_item? Use search_docs to look up the functions of `api` and their payloads.")");
  // Members that exist, and objects that are not namespaces, keep the engine's own behaviour.
  auto other = pool.Execute(Context::Background(), runner("try { ({}).nope(); } catch (e) { return e.message; }"), sdk);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(boost::json::serialize(*other->Value), R"("nope is not a function")");
}

}  // namespace
}  // namespace quivra::sandbox

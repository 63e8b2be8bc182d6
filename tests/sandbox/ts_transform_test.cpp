// TypeScript → JavaScript, and the error reports.
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "sandbox/parse_arena.h"
#include "sandbox/sandbox.h"
#include "sandbox/ts_transform.h"

namespace quivra::sandbox {
namespace {

TEST(TsTransformTest, Outputs) {
  struct Case {
    const char* name;
    const char* ts;
    const char* js;
  };
  const Case cases[] = {
      {"plain js unchanged", "const a = [1, 2].map(x => x * 2);", "const a = [1, 2].map(x => x * 2);"},
      {"annotations", "let a: number = 1;\nfunction f(x: string, y?: number): void {}",
       "let a = 1;\nfunction f(x, y) {}"},
      {"interface keeps lines", "interface A {\n  x: number;\n}\nconst b = 1;", "\n\n\nconst b = 1;"},
      {"type alias", "type T = { a: string } | null;\nlet t: T = null;", "\nlet t = null;"},
      {"as and satisfies", "const x = (y as any) as string;\nconst z = {} satisfies object;",
       "const x = (y);\nconst z = {};"},
      {"non-null", "const n = a!.b!;", "const n = a.b;"},
      {"generics", "function id<T>(x: T): T { return x; }\nconst v = id<number>(1);",
       "function id(x) { return x; }\nconst v = id(1);"},
      {"generic arrow", "const g = <T,>(x: T) => x;", "const g = (x) => x;"},
      {"class members",
       "class A<T> extends B<T> implements C {\n  private x: number = 1;\n  readonly y?: string;\n"
       "  declare z: number;\n  public static m(): void {}\n}",
       "class A extends B  {\n  x = 1;\n  y;\n  ;\n  static m() {}\n}"},
      {"parameter properties",
       "class P { constructor(private a: number, public readonly b: string, c: number) {} }",
       "class P { constructor(a, b, c) { this.a = a; this.b = b;} }"},
      {"parameter properties after super",
       "class Q extends R { constructor(public a: number) { super(); f(); } }",
       "class Q extends R { constructor(a) { super(); this.a = a; f(); } }"},
      {"declare", "declare const g: number;\nlet h = 1;", "\nlet h = 1;"},
      {"import type", "import type { A } from './a';\nlet i = 1;", "\nlet i = 1;"},
      {"abstract", "abstract class S { abstract m(): void; n() {} }", "class S { ; n() {} }"},
      {"overloads", "function o(a: string): string;\nfunction o(a: any) { return a; }",
       "\nfunction o(a) { return a; }"},
      {"this parameter", "function t(this: Window, a: number) {}", "function t(a) {}"},
      {"definite assignment", "let d!: number;", "let d;"},
      {"as const", "const k = ['a', 'b'] as const;", "const k = ['a', 'b'];"},
      {"angle-bracket assertion", "const l = <number>m;", "const l = m;"},
      {"generic constructor", "const m = new Map<string, number[]>();", "const m = new Map();"},
      {"arrow return type", "const r = async (a: number): Promise<void> => {};",
       "const r = async (a) => {};"},
      {"optional method and index signature",
       "class O {\n  [k: string]: any;\n  m?(): void {}\n}", "class O {\n  ;\n  m() {}\n}"},
      {"type-only import specifier", "import { type A, b } from 'x';", "import {  b } from 'x';"},
      {"destructuring with types", "const { a, b }: { a: number; b: string } = o;",
       "const { a, b } = o;"},
      {"optional chaining and ternary kept", "const q = a?.b ? c : d!;", "const q = a?.b ? c : d;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TransformTypeScript(c.ts);
    // The transform reports problems in `errors` instead of throwing, so this has to hold before
    // `code` means anything.
    ASSERT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : r.errors[0].text);
    EXPECT_EQ(r.code, c.js);
  }
}

// Enums need code of their own at run time, so the output is executed and its values compared,
// rather than its text.
TEST(TsTransformTest, EnumsBecomeObjects) {
  auto r = TransformTypeScript(
      "enum Color { Red, Green = 5, Blue }\nenum Dir { Up = 'UP', Down = 'DOWN' }\n"
      "const enum Bits { A = 1, B = A << 1 }\n"
      "return [Color.Red, Color.Blue, Color[5], Dir.Up, Bits.B, Object.keys(Dir)];");
  ASSERT_TRUE(r.errors.empty());
  // The source has three line breaks, one after each enum; the generated objects must not add or
  // drop one.
  EXPECT_EQ(std::count(r.code.begin(), r.code.end(), '\n'), 3);
  PoolConfig cfg;
  cfg.PoolSize = 1;
  SandboxPool pool = NewSandboxPool(cfg);
  // The source ends in a top-level `return`, which the transform accepts but plain script code
  // does not, so the result is wrapped in a function before it runs.
  auto run = pool.Execute(Context::Background(), "async function __runner() {\n" + r.code + "\n}", {});
  ASSERT_TRUE(run.ok());
  ASSERT_EQ(run->Error, "") << r.code;
  // Blue follows Green = 5 and is 6; `Color[5]` maps back to "Green"; `A << 1` is 2. String
  // members get no reverse entry, so Dir has two keys.
  EXPECT_EQ(boost::json::serialize(*run->Value), R"([0,6,"Green","UP",2,["Up","Down"]])");
}

// Lines count from 1 and columns from 0. In `let c = ;` column 6 is the `=`. In the unclosed
// function, column 11 is just past the last character of `  return 1;`, so the report names the
// last line with text and not the empty one after it.
TEST(TsTransformTest, Errors) {
  struct Case {
    const char* name;
    const char* ts;
    int line;
    int column;
    const char* lineText;
  };
  const Case cases[] = {
      {"third line", "let a = 1;\nlet b = 2;\nlet c = ;\n", 3, 6, "let c = ;"},
      {"unclosed", "function f() {\n  return 1;\n", 2, 11, "  return 1;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TransformTypeScript(c.ts);
    // Must stop the case here, as `errors[0]` on an empty list is undefined.
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors[0].line, c.line);
    EXPECT_EQ(r.errors[0].column, c.column);
    EXPECT_EQ(r.errors[0].lineText, c.lineText);
  }
}

TEST(TsTransformTest, DeepNestingDoesNotExhaustTheStack) {
  // Far deeper than a thread's stack allows for a recursive walk; the source stays as it is.
  const int n = 40000;
  auto repeat = [](const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; i++) out += s;
    return out;
  };
  // Three shapes that nest in different ways: parentheses, array literals and calls. The calls use
  // half the depth, 20000, and end in a type assertion, so there the transform also has to edit
  // the text after the deep part.
  const std::string sources[] = {
      "let x = " + repeat("(", n) + "1" + repeat(")", n) + ";",
      "let y = " + repeat("[", n) + repeat("]", n) + ";",
      "let z = " + repeat("f(", n / 2) + repeat(")", n / 2) + " as number;",
  };
  for (const auto& src : sources) {
    SCOPED_TRACE(src.substr(0, 12));
    auto r = TransformTypeScript(src);
    ASSERT_TRUE(r.errors.empty()) << r.errors[0].text;
    if (src.ends_with(" as number;")) {
      // The suffix ` as number;` is 11 characters long; cutting it and putting the semicolon back
      // gives the expected output.
      EXPECT_EQ(r.code, src.substr(0, src.size() - 11) + ";");
    } else {
      EXPECT_EQ(r.code, src);
    }
  }
  // One closing parenthesis too few: the error path has to survive the same depth as the
  // successful one.
  auto broken = TransformTypeScript(repeat("(", n) + "1" + repeat(")", n - 1) + ";");
  ASSERT_FALSE(broken.errors.empty());
  EXPECT_EQ(broken.errors[0].text, "Expected \")\"");
}

TEST(TsTransformTest, ParserReusedAcrossCallsAndThreads) {
  // Each thread keeps one parse arena: a failed parse must leave nothing behind for the next
  // source, and threads must not share parser memory.
  const std::pair<std::string, std::string> valid[] = {
      {"let a: number = 1;", "let a = 1;"},
      {"const v = id<number>(1) as any;", "const v = id(1);"},
      {"enum E { A }\nlet e = 1;", ""},
  };
  // Returns a result instead of asserting, because fatal assertions need a function returning
  // void. The failure text then reaches the main thread, which reports it after the join.
  auto check = [&](int seed) {
    for (int i = 0; i < 60; i++) {
      // The seed shifts the starting entry, so threads 0 to 2 begin with different sources and
      // thread 3 begins where thread 0 does.
      const auto& [ts, js] = valid[(i + seed) % 3];
      // A failing parse comes before each valid one, so leftovers of a failure would show in the
      // very next result. The number at the end makes each broken source different.
      auto bad = TransformTypeScript("function f( {\n  let = ;\n" + std::to_string(i));
      if (bad.errors.empty()) return ::testing::AssertionFailure() << "error not reported";
      auto r = TransformTypeScript(ts);
      if (!r.errors.empty()) return ::testing::AssertionFailure() << ts << ": " << r.errors[0].text;
      if (!js.empty() && r.code != js) return ::testing::AssertionFailure() << r.code;
      // The enum's entry has an empty expected text as a marker: its output is checked by its
      // start alone.
      if (js.empty() && r.code.find("var E;") != 0) return ::testing::AssertionFailure() << r.code;
    }
    return ::testing::AssertionSuccess();
  };
  // One slot per thread, sized up front, so the threads write without a lock and nothing moves
  // while they run.
  std::vector<::testing::AssertionResult> results(4, ::testing::AssertionSuccess());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) threads.emplace_back([&, t] { results[t] = check(t); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r);
  // Runs once more on the main thread, after the other threads and their arenas are gone.
  EXPECT_TRUE(check(0));
}

TEST(TsTransformTest, LargeSourcesKeepOnlyTheFirstArenaChunk) {
  // A long script needs blocks too large for the arena (the program's list of statements) and
  // many chunks; afterwards the thread keeps one chunk, and the C library's blocks are freed
  // (the leak checker of the sanitizer build sees any that are not).
  std::string ts, js;
  // One statement per line, 8000 in all; `js` is built alongside as the exact expected output.
  for (int i = 0; i < 8000; i++) {
    std::string n = std::to_string(i);
    ts += "let v" + n + ": number = " + n + " as number;\n";
    js += "let v" + n + " = " + n + ";\n";
  }
  // The second round starts from the arena that the first one left, including its failed parse.
  for (int round = 0; round < 2; round++) {
    auto r = TransformTypeScript(ts);
    ASSERT_TRUE(r.errors.empty()) << r.errors[0].text;
    EXPECT_EQ(r.code, js);
    auto bad = TransformTypeScript(ts + "let = ;");
    ASSERT_FALSE(bad.errors.empty());
    EXPECT_EQ(bad.errors[0].line, 8001);
    // Checked after the failed parse too: the arena has to shrink to at most 256 KiB whichever way
    // the parse ended.
    EXPECT_LE(ParseScope::ThreadArenaBytes(), 256u * 1024);
  }
}

// The column counts from 0: the caret has 8 characters of source before it and so stands under the
// `;`.
TEST(TsTransformTest, FormattedReport) {
  TransformMessage m{"Unexpected \";\"", 3, 8, "let c = ;"};
  EXPECT_EQ(FormatTransformMessage(m),
            "ERROR: Unexpected \";\"\n\n"
            "    <stdin>:3:8:\n"
            "      3 | let c = ;\n"
            "        |         ^\n\n");
}


// Found by the fuzz target: the parser's error recovery does not finish on this for minutes.
TEST(TsTransformTest, SourceThatStallsTheParserEndsAtTheTimeLimit) {
  const std::string source =
      "[never/re+/gabstract unique symbol=\n"
      "=.}...await ??extends is !protected !\n"
      "/return enum interface type function !.booleanTsuperdeclare \n"
      "?.x's'?public /* c */<T>constructorstringlet public export type export return await <div>?.!.try {satisfies ,>interface nullexport type T&const export {[k: string]: T;=>constructor{`async class x!";
  // The message repeats the limit it was given, so both have to change together.
  auto r = TransformTypeScript(source, std::chrono::milliseconds(300));
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].text, "Could not parse the source: parsing took longer than 300 ms");

  Context ctx = Context::Background().WithCancel();
  // Cancels from another thread while the parse is running. With a limit of 60 seconds, the
  // cancellation is what has to end it.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  r = TransformTypeScript(source, std::chrono::seconds(60), &ctx);
  // Joined before the assertions: a fatal one returns from the test, and destroying a joinable
  // thread ends the process.
  canceller.join();
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].text, "Could not parse the source: context canceled");

  // The parser serves the next source as usual.
  auto ok = TransformTypeScript("let a: number = 1;");
  EXPECT_TRUE(ok.errors.empty());
  EXPECT_EQ(ok.code, "let a = 1;");
}

}  // namespace
}  // namespace quivra::sandbox

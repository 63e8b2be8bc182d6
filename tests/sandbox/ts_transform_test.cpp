// TypeScript → JavaScript, and the error reports.
#include <gtest/gtest.h>

#include <boost/json.hpp>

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
    ASSERT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : r.errors[0].text);
    EXPECT_EQ(r.code, c.js);
  }
}

TEST(TsTransformTest, EnumsBecomeObjects) {
  auto r = TransformTypeScript(
      "enum Color { Red, Green = 5, Blue }\nenum Dir { Up = 'UP', Down = 'DOWN' }\n"
      "const enum Bits { A = 1, B = A << 1 }\n"
      "return [Color.Red, Color.Blue, Color[5], Dir.Up, Bits.B, Object.keys(Dir)];");
  ASSERT_TRUE(r.errors.empty());
  EXPECT_EQ(std::count(r.code.begin(), r.code.end(), '\n'), 3);
  PoolConfig cfg;
  cfg.PoolSize = 1;
  SandboxPool pool = NewSandboxPool(cfg);
  auto run = pool.Execute(Context::Background(), "async function __runner() {\n" + r.code + "\n}", {});
  ASSERT_TRUE(run.ok());
  ASSERT_EQ(run->Error, "") << r.code;
  EXPECT_EQ(boost::json::serialize(*run->Value), R"([0,6,"Green","UP",2,["Up","Down"]])");
}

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
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors[0].line, c.line);
    EXPECT_EQ(r.errors[0].column, c.column);
    EXPECT_EQ(r.errors[0].lineText, c.lineText);
  }
}

TEST(TsTransformTest, FormattedReport) {
  TransformMessage m{"Unexpected \";\"", 3, 8, "let c = ;"};
  EXPECT_EQ(FormatTransformMessage(m),
            "ERROR: Unexpected \";\"\n\n"
            "    <stdin>:3:8:\n"
            "      3 | let c = ;\n"
            "        |         ^\n\n");
}

}  // namespace
}  // namespace quivra::sandbox

// Fuzz target: generated scripts — endless loops, deep recursion, huge strings, tampering with
// built-ins, throws of every kind, promises that never settle, broken syntax — each end with a
// result, never a crash, and the next run on the same pool finds the scope as a fresh instance
// has it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "sandbox/fuzz/fuzz_input.h"
#include "sandbox/sandbox.h"

namespace {

using namespace quivra;
using namespace quivra::sandbox;
using quivra::sandbox::fuzz::Choices;

// Builds one script as text by recursive descent: stmt() and expr() each pick a case and fill its
// gaps with further calls. Nothing tracks whether the pieces fit together, so a script may fail to
// parse. For example, "await fz.echo" inside the plain arrow of expr() is a syntax error.
class ScriptGenerator {
 public:
  explicit ScriptGenerator(Choices& c) : c_(c) {}

  std::string script() {
    std::string s = "let v0 = 0, v1 = 'a', v2 = [], v3 = {};\n";
    int n = 1 + static_cast<int>(c_.pick(8));
    // The loop stops once the input is used up, even if n asked for more statements. The closing
    // return is still added, so the script has at least the declarations and a result.
    for (int i = 0; i < n && !c_.done(); i++) s += stmt(0) + "\n";
    s += "return " + expr(0) + ";";
    return s;
  }

 private:
  std::string var() { return "v" + std::to_string(c_.pick(4)); }
  std::string num() {
    static const char* special[] = {"0", "-1", "1e308", "NaN", "-0", "2147483648", "0.5"};
    if (c_.chance(4)) return special[c_.pick(std::size(special))];
    return std::to_string(c_.pick(300));
  }
  // Serves as loop bound, recursion depth, repeat count and array length: either 1000000 or a
  // number from 0 to 4999.
  std::string big() { return std::to_string(c_.pick(4) == 0 ? 1000000 : c_.pick(5000)); }
  std::string str() {
    // The doubled backslashes leave escapes for the script to decode, so each text stays a valid
    // single-quoted literal: "x\\ny" reaches the script as x\ny and only there becomes a line
    // break.
    static const char* texts[] = {"a", "", "héllo", "\\u2028", "<b>", "\\\\", "x\\ny", "💥"};
    return std::string("'") + texts[c_.pick(std::size(texts))] + "'";
  }
  std::string builtin() {
    static const char* objs[] = {"Array.prototype", "Object.prototype", "Math", "JSON",
                                 "String.prototype", "Promise.prototype", "globalThis",
                                 "Function.prototype", "Reflect", "Symbol.prototype",
                                 "Error.prototype", "Array.prototype.map", "console"};
    return objs[c_.pick(std::size(objs))];
  }
  std::string prop() {
    static const char* props[] = {"x", "map", "push", "max", "stringify", "then", "toString",
                                  "log", "length", "constructor", "__proto__", "at"};
    return props[c_.pick(std::size(props))];
  }

  std::string expr(int depth) {
    // Bounds the recursion. A call at depth 4 returns a plain number, whatever input remains.
    if (depth > 3) return num();
    switch (c_.pick(18)) {
      case 0: return num();
      case 1: return str();
      case 2: return var();
      case 3: return expr(depth + 1) + " + " + expr(depth + 1);
      case 4: return "[" + expr(depth + 1) + ", " + expr(depth + 1) + "]";
      case 5: return "({k: " + expr(depth + 1) + ", [" + str() + "]: " + expr(depth + 1) + "})";
      case 6: return c_.pick(2) ? "undefined" : "null";
      case 7: return "BigInt(" + std::to_string(c_.pick(100)) + ")";
      case 8: return "new Date(" + num() + ")";
      case 9: return "(() => " + expr(depth + 1) + ")";
      case 10: return var() + "?.k";
      case 11: return "typeof " + expr(depth + 1);
      case 12: return str() + ".repeat(" + big() + ")";
      // This can throw as well as copy: JSON.stringify rejects a BigInt, and for undefined it
      // returns undefined, which JSON.parse cannot read.
      case 13: return "JSON.parse(JSON.stringify(" + expr(depth + 1) + "))";
      case 14: return "await fz.echo({v: " + expr(depth + 1) + "})";
      case 15: return builtin() + "." + prop();
      case 16: return "Symbol(" + str() + ")";
      default: return "[" + num() + ", 3, 1].toSorted().at(-1)";
    }
  }

  std::string block(int depth) { return "{ " + stmt(depth + 1) + " " + stmt(depth + 1) + " }"; }

  std::string stmt(int depth) {
    // Ends the nesting of blocks. At depth 4 the statement is an assignment, and expr() at the
    // same depth gives a number.
    if (depth > 3) return var() + " = " + expr(depth) + ";";
    switch (c_.pick(26)) {
      case 0: return var() + " = " + expr(depth) + ";";
      case 1: return "for (let i = 0; i < " + big() + "; i++) " + block(depth);
      case 2: return "if (" + expr(depth) + ") " + block(depth) + " else " + block(depth);
      // String(e) also accepts a thrown symbol, which joining to a string would not.
      case 3: return "try " + block(depth) + " catch (e) { " + var() + " = String(e); } finally " + block(depth);
      case 4: {
        std::string f = "f" + std::to_string(c_.pick(3));
        return "function " + f + "(n) { return n > 0 ? " + f + "(n - 1) : " + expr(depth) + "; } " + var() +
               " = " + f + "(" + big() + ");";
      }
      case 5: return "throw " + expr(depth) + ";";
      case 6: return "v2.push(" + expr(depth) + ");";
      case 7: return builtin() + "." + prop() + " = " + expr(depth) + ";";
      case 8: return "delete " + builtin() + "." + prop() + ";";
      case 9: return "Object.freeze(" + builtin() + ");";
      case 10: return var() + " = await Promise.resolve(" + expr(depth) + ");";
      // The promise is dropped without await, so the script runs on past it; the next case can
      // wait on one that never settles.
      case 11: return "new Promise(() => {});";
      case 12: return c_.chance(3) ? "await new Promise(() => {});" : "await null;";
      case 13: {
        static const char* patterns[] = {"(a+)+$", "^[\\\\w.]+@", "(x|xx)*y", "\\\\p{L}+", "a{2,}"};
        // The trailing '!' keeps a pattern such as (a+)+$ from matching, so a backtracking engine
        // tries ever more ways to split the run of a's.
        return var() + " = /" + std::string(patterns[c_.pick(std::size(patterns))]) + "/u.test('a'.repeat(" +
               big() + ") + '!');";
      }
      case 14: return "console.log(" + expr(depth) + ", " + expr(depth) + ");";
      // The second form spins only if the variable is above 1e9, as after v0 = 2147483648. Its
      // empty body never changes the variable, so it then has no end of its own.
      case 15: return c_.chance(4) ? "while (true) {}" : "while (" + var() + " > 1e9) {}";
      // Repeated use wraps one proxy in another. If v3 holds a primitive by then, the constructor
      // throws.
      case 16: return "v3 = new Proxy(v3, {get() { return " + expr(depth) + "; }});";
      case 17: return "Object.setPrototypeOf(" + builtin() + ", " + (c_.pick(2) ? "null" : "v3") + ");";
      // Calling eval through (0, eval) runs the code in global scope. With '' and 7 it evaluates
      // "var g7 = 1", leaving a global that the probe would list among the keys of globalThis.
      case 18: return "(0, eval)(" + str() + " + 'var g' + " + num() + " + ' = 1');";
      // With configurable false, the property can no longer be deleted or turned back into a plain
      // value within that scope.
      case 19: return "Object.defineProperty(" + builtin() + ", '" + prop() + "', {get() { return " + expr(depth) +
                      "; }, configurable: " + (c_.pick(2) ? "true" : "false") + "});";
      case 20: return "v2 = Array(" + big() + ").fill(" + expr(depth) + ").map(String);";
      case 21: return "await fz.fail({});";
      case 22: return c_.raw(12);
      case 23: return "for (const k in " + builtin() + ") " + var() + " = k;";
      // There are only three class names, so a repeat in the same block is a redeclaration and the
      // whole script fails to parse.
      case 24: return "class C" + std::to_string(c_.pick(3)) + " extends Array { get g() { return " +
                      expr(depth) + "; } }";
      default: return "label: { break label; }";
    }
  }

  // Held by reference, so the Choices object must outlive the generator.
  Choices& c_;
};

SandboxPool& pool() {
  // Built on the first call and shared by all later inputs. The pool size of 1 matters: the probe
  // is meant to meet the state the script left behind, not another instance.
  static SandboxPool p = [] {
    PoolConfig cfg;
    cfg.PoolSize = 1;
    cfg.Timeout = std::chrono::milliseconds(50);
    cfg.MemoryDeltaCapBytes = 8 << 20;
    cfg.InstanceHeapLimitBytes = 64 << 20;
    cfg.MaxCallStackSize = 200;
    return NewSandboxPool(cfg);
  }();
  return p;
}

// Kept bound in the instance, as the execute tool does.
const SdkSet& sdk() {
  // The static pointer keeps the set alive for the whole process, so the returned reference stays
  // valid.
  static const std::shared_ptr<const SdkSet> set = MakeSdkSet({
      {"fz.echo", SdkFunction::Form::kPayload,
       [](const Context&, const std::optional<boost::json::value>& payload) -> SdkOutcome {
         return payload ? *payload : boost::json::value(nullptr);
       }},
      {"fz.fail", SdkFunction::Form::kNoArgument,
       [](const Context&, const std::optional<boost::json::value>&) -> SdkOutcome {
         return ThrownError{ThrowKind::kHost, "RuntimeError: external service error: 500"};
       }},
  });
  return *set;
}

// The async wrapper makes top-level await and return legal in the body. The line break before the
// closing brace keeps a trailing line comment from swallowing it.
std::string wrap(const std::string& body) { return "async function __runner() {\n" + body + "\n}"; }

// What a fresh instance shows a script; every run must find it again.
constexpr const char* kProbe = R"(
  return [typeof Array.prototype.push, Object.keys(globalThis).join(), [3, 1, 2].toSorted().join(),
          typeof console.log, Object.getPrototypeOf([]) === Array.prototype, typeof fz.echo,
          Object.isFrozen(Math), String(Object.prototype.x), JSON.stringify({a: [1]})];)";

// Reduces the visible scope to one string, so two states compare with a plain !=. The probe wraps
// Object.prototype.x in String() because JSON has no undefined: an untouched scope gives the text
// "undefined".
std::string probe() {
  auto r = pool().ExecuteBound(Context::Background(), wrap(kProbe), sdk());
  if (!r.ok() || !r->Error.empty() || !r->Value) return "probe failed: " + (r.ok() ? r->Error : r.error().message());
  return boost::json::serialize(*r->Value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Must stay ahead of the generated script: it runs once, on the first input, and records the
  // scope before any script has touched it.
  static const std::string pristine = probe();
  Choices c(data, size);
  ScriptGenerator gen(c);
  const std::string script = gen.script();
  auto r = pool().ExecuteBound(Context::Background(), wrap(script), sdk());
  // Only a call that yields no result aborts here. An error reported inside the result is an
  // accepted outcome, since many scripts throw or do not parse.
  if (!r.ok()) {
    std::fprintf(stderr, "execute fuzz: no run took place: %s\n--- script ---\n%s\n", r.error().message().c_str(),
                 script.c_str());
    std::abort();
  }
  // Runs after every script, including those that failed, because a script can alter built-ins
  // before it throws or is stopped.
  if (std::string after = probe(); after != pristine) {
    std::fprintf(stderr, "execute fuzz: the next run saw a changed scope\n  want %s\n  got  %s\n--- script ---\n%s\n",
                 pristine.c_str(), after.c_str(), script.c_str());
    std::abort();
  }
  return 0;
}

// console.log rendering and the bounded log buffer.
#include <gtest/gtest.h>

#include "sandbox/console.h"
#include "sandbox/sandbox.h"

namespace quivra::sandbox {
namespace {

// Runs console.log statements through a one-instance pool and compares the text that comes back in
// Logs, then calls AppendLogLine directly to pin the size limit to the character. logsOf wraps a
// statement in __runner, expects a run without an error and returns its log, in which each printed
// line ends with a newline.
std::string logsOf(SandboxPool& pool, const std::string& body) {
  auto r = pool.Execute(Context::Background(), "async function __runner() {\n" + body + "\n}", {});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r->Error, "");
  return r->Logs;
}

TEST(ConsoleTest, Rendering) {
  struct Case {
    const char* name;
    const char* args;
    const char* line;
  };
  const Case cases[] = {
      {"mixed", "1, 2.5, true, null, {b: 2, a: 1}", "1 2.5 true <nil> map[a:1 b:2]"},
      {"no arguments", "", ""},
      {"text as is", "'a b', \"c\"", "a b c"},
      {"undefined", "undefined", "<nil>"},
      {"array", "[1, 'x', [false]]", "[1 x [false]]"},
      {"nested object", "{z: {y: [1]}, a: []}", "map[a:[] z:map[y:[1]]]"},
      {"large number", "1e21, 100000000000000000000", "1e+21 100000000000000000000"},
      {"small number", "1e-7, 0.0001", "1e-07 0.0001"},
      {"negative and fraction", "-3, -0.5", "-3 -0.5"},
  };
  PoolConfig cfg;
  cfg.PoolSize = 1;
  SandboxPool pool = NewSandboxPool(cfg);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logsOf(pool, std::string("console.log(") + c.args + ");"), std::string(c.line) + "\n");
  }
}

TEST(ConsoleTest, Truncation) {
  PoolConfig cfg;
  cfg.PoolSize = 1;
  SandboxPool pool = NewSandboxPool(cfg);
  // A line too long for the buffer is replaced whole by the marker. Two in a row leave one marker,
  // and a short line after it is still kept.
  EXPECT_EQ(logsOf(pool, "console.log('x'.repeat(5000));"), "... [Logs truncated] ...\n");
  EXPECT_EQ(logsOf(pool, "console.log('x'.repeat(5000)); console.log('y'.repeat(5000));"),
            "... [Logs truncated] ...\n");
  EXPECT_EQ(logsOf(pool, "console.log('x'.repeat(5000)); console.log('ok');"),
            "... [Logs truncated] ...\nok\n");
}

TEST(ConsoleTest, AppendLogLineBoundary) {
  std::string buf(4000, 'a');
  // AppendLogLine adds no newline of its own, or 4000 + 95 would not give 4095.
  AppendLogLine(buf, std::string(95, 'b'));  // 4095 < 4096: fits
  EXPECT_EQ(buf.size(), 4095u);
  AppendLogLine(buf, "c");  // would reach 4096
  EXPECT_EQ(buf.substr(4095), kLogsTruncatedMarker);
  // The marker already stands at the end, so another line that does not fit changes nothing.
  AppendLogLine(buf, "d");
  EXPECT_EQ(buf.substr(4095), kLogsTruncatedMarker);
}

}  // namespace
}  // namespace quivra::sandbox

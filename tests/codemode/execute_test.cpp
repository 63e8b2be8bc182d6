/*
 * Feeds short scripts and malformed arguments to the execute tool and checks the text it answers
 * with, down to fences, escapes and line numbers. Run wraps a script in JSON arguments and hands
 * it to a new tool, so a test can choose its own code size limit. The tools share one sandbox pool
 * that lasts for the whole test program. The scripts reach no network: the one SDK function is a
 * lambda with a fixed answer.
 */
#include "codemode/execute.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace quivra::codemode {
namespace {

std::string Text(const mcp::CallToolResult& r) { return std::string(r.content.at(0).at("text").as_string()); }

class ExecuteTest : public ::testing::Test {
 protected:
  // The function-local static is built on first use and then shared, so the tests don't pay for a
  // new pool each time; a script that left state behind could therefore affect later tests.
  static std::shared_ptr<sandbox::SandboxPool> Pool() {
    static auto pool = std::make_shared<sandbox::SandboxPool>(
        sandbox::NewSandboxPool({.PoolSize = 2, .Timeout = std::chrono::seconds(2)}));
    return pool;
  }
  ExecuteTool Tool(uint64_t limit = 51200) {
    // pets.count ignores its input and gives 3, so the script that returns n + 1 has to answer 4.
    std::vector<sandbox::SdkFunction> sdk;
    sdk.push_back({"pets.count", sandbox::SdkFunction::Form::kNoArgument,
                   [](const Context&, const std::optional<boost::json::value>&) -> sandbox::SdkOutcome {
                     return boost::json::value(3);
                   }});
    return ExecuteTool(Pool(), sdk, limit);
  }
  mcp::CallToolResult Run(const std::string& code, uint64_t limit = 51200) {
    boost::json::object args{{"code", code}};
    auto r = Tool(limit).Handle(Context::Background(), {"execute", boost::json::serialize(args), nullptr});
    EXPECT_TRUE(r);
    return *r;
  }
};

// Objects and arrays come in a `json` fence with sorted keys and with <, > and & escaped; scalars
// come in a `text` fence. A script without a return gives null, and NaN, which JSON cannot hold,
// turns the run into an error.
TEST_F(ExecuteTest, ResultForms) {
  struct Case {
    const char* code;
    bool isError;
    const char* want;  // expected prefix of the answer
  } cases[] = {
      {"return {b: 1, a: 2, s: '<&>'};", false, "** execute SUCCESS: **\n\n```json\n{\"a\":2,\"b\":1,\"s\":\"\\u003c\\u0026\\u003e\"}\n```"},
      {"return [1, 2.5];", false, "** execute SUCCESS: **\n\n```json\n[1,2.5]\n```"},
      {"return 'hi';", false, "** execute SUCCESS: **\n\n```text\n\"hi\"\n```"},
      {"const x = 1;", false, "** execute SUCCESS: **\n\n```text\nnull\n```"},
      {"const n: number = await pets.count(); return n + 1;", false, "** execute SUCCESS: **\n\n```text\n4\n```"},
      {"return NaN;", true, "** execute ERROR: ** \n\n```text\nfailed to marshal exec result JSON: json: unsupported value: NaN\n```"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = Run(c.code);
    EXPECT_EQ(r.isError, c.isError);
    // rfind with position 0 matches at the start only, which makes this a prefix test; text after
    // the closing fence is let through.
    EXPECT_EQ(Text(r).rfind(c.want, 0), 0u) << Text(r);
    EXPECT_EQ(r.content.at(0).at("_meta").at("mimeType"), "text/markdown");
  }
}

TEST_F(ExecuteTest, SyntaxErrorIsReportedAtTheClientsLine) {
  auto r = Run("const a = 1;\nconst b = 2;\nconst c = ;\nreturn c;");
  EXPECT_TRUE(r.isError);
  std::string t = Text(r);
  EXPECT_EQ(t.rfind("** execute ERROR: ** \n\n```text\n", 0), 0u) << t;
  EXPECT_NE(t.find(":3:"), std::string::npos) << t;
  EXPECT_EQ(t.find(":4:"), std::string::npos) << t;
}

TEST_F(ExecuteTest, FailureShowsErrorThenLogs) {
  auto r = Run("console.log('before'); throw new Error('boom');");
  EXPECT_TRUE(r.isError);
  std::string t = Text(r);
  EXPECT_NE(t.find("boom"), std::string::npos) << t;
  EXPECT_NE(t.find("\n\n### Execution System Logs: ###\n\n"), std::string::npos) << t;
  EXPECT_LT(t.find("boom"), t.find("before"));
}

// The limit is inclusive and counts trailing blanks: the script is 9 characters plus 2 spaces, so
// a limit of 11 lets it run and 10 refuses it.
TEST_F(ExecuteTest, CodeSizeLimitAndBadArguments) {
  std::string code = "return 1;  ";
  EXPECT_FALSE(Run(code, code.size()).isError);
  auto over = Run(code, code.size() - 1);
  EXPECT_TRUE(over.isError);
  EXPECT_EQ(Text(over), "Parameter 'code' size 11 Bytes is too big (max possible code size is 10 Bytes),");
  EXPECT_FALSE(over.content.at(0).contains("annotations"));

  // `{}` parses but lacks the code, while `[]` is valid JSON of the wrong kind; the two get
  // different messages.
  auto noCode = Tool().Handle(Context::Background(), {"execute", "{}", nullptr});
  EXPECT_EQ(Text(*noCode), "failed to read parameter code");
  auto notObject = Tool().Handle(Context::Background(), {"execute", "[]", nullptr});
  EXPECT_EQ(Text(*notObject), "failed to parse parameters");
}

TEST(ExecuteDefinitionTest, Annotations) {
  auto d = ExecuteTool::Definition();
  EXPECT_EQ(d.at("name"), "execute");
  // The key has to be absent altogether; a value of false would fail here too.
  EXPECT_FALSE(d.at("annotations").as_object().contains("readOnlyHint"));
  EXPECT_EQ(d.at("inputSchema").at("required").at(0), "code");
}

}  // namespace
}  // namespace quivra::codemode

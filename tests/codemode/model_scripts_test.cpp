// Scripts written the way models write them, through execute against a loopback API: the answer
// either works or names the fix and the place in the client's code.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "backends/support/hostile_upstream.h"
#include "codemode/dispatch.h"
#include "codemode/execute.h"
#include "codemode/sdk_functions.h"
#include "sandbox/sandbox.h"

namespace quivra::codemode {
namespace {

std::string Text(const mcp::CallToolResult& r) { return std::string(r.content.at(0).at("text").as_string()); }

config::Tool HttpTool(const std::string& url) {
  config::Tool t;
  t.Backend.Type = "web/http";
  t.Backend.Config = boost::json::object{{"method", "GET"}, {"url", url}};
  return t;
}

class ModelScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_.ToolsToCall["sdk.get_item"] = HttpTool(upstream_.Url("/slow-ok"));
    conf_.ToolsToCall["sdk.get_items"] = HttpTool(upstream_.Url("/ok"));
    conf_.ToolsToCall["sdk.list_orders"] = HttpTool(upstream_.Url("/ok"));
    conf_.ToolsToCall["sdk.cover"] = HttpTool(upstream_.Url("/image"));
    pool_ = std::make_shared<sandbox::SandboxPool>(
        sandbox::NewSandboxPool({.PoolSize = 2, .Timeout = std::chrono::seconds(5)}));
    tool_ = std::make_unique<ExecuteTool>(pool_, registerCustomFunctions(conf_, dispatch_), 51200);
  }

  mcp::CallToolResult Run(const std::string& code) {
    boost::json::object args{{"code", code}};
    auto r = tool_->Handle(Context::Background(), {"execute", boost::json::serialize(args), nullptr});
    EXPECT_TRUE(r);
    return r ? *r : mcp::CallToolResult{};
  }

  testing::HostileUpstream upstream_;
  catalogue::Catalogue conf_;
  BackendDispatch dispatch_;
  std::shared_ptr<sandbox::SandboxPool> pool_;
  std::unique_ptr<ExecuteTool> tool_;
};

std::string ErrorAnswer(const std::string& text) { return "** execute ERROR: ** \n\n```text\n" + text + "\n```"; }
std::string Success(const std::string& lang, const std::string& json) {
  return "** execute SUCCESS: **\n\n```" + lang + "\n" + json + "\n```";
}

TEST_F(ModelScriptsTest, AnswersNameTheFix) {
  struct Case {
    const char* name;
    std::string code;
    std::string answer;  // the whole answer
  } cases[] = {
      {"wrong function name (camel case for snake case)",
       "const item = await sdk.getItem({id: 1});\nreturn item;",
       ErrorAnswer("RuntimeError: script execution promise rejected: TypeError: sdk.getItem is not a function: "
                   "namespace `sdk` has no function `getItem`; did you mean sdk.get_item or sdk.get_items? "
                   "Use search_docs to look up the functions of `sdk` and their payloads.\n    at line 1, column 20")},
      {"a name nothing is close to", "return await sdk.refund_payment();",
       ErrorAnswer("RuntimeError: script execution promise rejected: TypeError: sdk.refund_payment is not a function: "
                   "namespace `sdk` has no function `refund_payment`. Use search_docs to look up the functions of "
                   "`sdk` and their payloads.\n    at line 1, column 14")},
      {"console.error", "const n = 1;\nconsole.error('failed', n);\nreturn n;",
       ErrorAnswer("RuntimeError: script execution promise rejected: TypeError: console.error is not available here; "
                   "use console.log\n    at line 2, column 1")},
      {"a member of a plain object that is not a function", "const o = {a: 1};\nreturn o.b();",
       ErrorAnswer("RuntimeError: script execution promise rejected: TypeError: o.b is not a function\n"
                   "    at line 2, column 8")},
      {"runtime error on line 7 of TypeScript with type annotations above",
       "interface Item { id: number; name?: string }\n"
       "type Report = { total: number };\n"
       "function count(items: Item[]): number {\n"
       "  return items.length;\n"
       "}\n"
       "const data: { items?: Item[] } = {};\n"
       "const report: Report = { total: data.items.length };\n"
       "return report;",
       ErrorAnswer("RuntimeError: script execution promise rejected: TypeError: cannot read property 'length' of "
                   "undefined (data.items is undefined)\n    at line 7, column 33")},
      {"a thrown error", "const x: number = 1;\n\nif (x) throw new Error('no orders');",
       ErrorAnswer("RuntimeError: script execution promise rejected: Error: no orders\n    at line 3, column 8")},
      {"Object.groupBy", "return Object.groupBy([1, 2, 3, 4], (n: number) => (n % 2 ? 'odd' : 'even'));",
       Success("json", R"({"even":[2,4],"odd":[1,3]})")},
      {"Promise.withResolvers",
       "const { promise, resolve } = Promise.withResolvers<number>();\nresolve(42);\nreturn await promise;",
       Success("text", "42")},
      {"fan-out with Promise.all", "const all = await Promise.all([1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map((i) => sdk.get_item({id: i})));\nreturn all.filter((r) => r.ok).length;",
       Success("text", "10")},
      {"an image answer reaches the script as data", "const c = await sdk.cover();\nreturn c.mimeType;",
       Success("text", "\"image/png\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.code);
    EXPECT_EQ(Text(r), c.answer);
  }
  EXPECT_EQ(upstream_.Count("/slow-ok"), 10u);
}

TEST_F(ModelScriptsTest, ImageAnswerOfADeclaredToolIsImageContent) {
  auto handler = dispatch_.GetToolHandler(conf_.ToolsToCall.at("sdk.cover"));
  ASSERT_TRUE(handler);
  auto r = (*handler)(Context::Background(), {"cover", "{}", nullptr});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(boost::json::serialize(r->content[0]),
            R"({"type":"image","data":"iVBORw0KGgoAAAANSUhEUg==","mimeType":"image/png"})");
  EXPECT_FALSE(r->isError);
}

}  // namespace
}  // namespace quivra::codemode

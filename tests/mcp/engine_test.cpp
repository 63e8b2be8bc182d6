/*
 * Drives the MCP engine without a network: tests register tools, resources and prompts, then pass
 * a method name and JSON params to Engine::Handle through call(). Whatever the engine sends to the
 * client lands in FakeSession::sent. The tests separate two kinds of failure: a tool handler's
 * error is a normal result marked isError, while bad params, unknown names and failing resource
 * handlers fill MethodResult::error. The last test covers the stream ids and event text of the
 * transport.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "mcp/demo_tool.h"
#include "mcp/engine.h"
#include "mcp/streamable_transport.h"

namespace quivra::mcp {
namespace {

namespace json = boost::json;

// A session that records what the engine sends.
struct FakeSession : EngineSession {
  std::string id = "sess";
  // Threshold for LogMessage; tests change it directly or through logging/setLevel.
  std::string level = "info";
  std::vector<json::object> sent;
  const std::string& Id() const override { return id; }
  void LogMessage(std::string_view lv, const json::value& data, std::string_view) override {
    // A message at the threshold itself passes: "info" is recorded at level "info" and dropped at
    // "warning". The third argument is not recorded.
    if (LogLevelRank(lv) >= LogLevelRank(level)) Notify("notifications/message", {{"level", lv}, {"data", data}});
  }
  std::string LogLevel() const override { return level; }
  // Accepts any text, so the refusal of level "loud" tested below has to come from the engine.
  Status SetLogLevel(const std::string& l) override {
    level = l;
    return Ok();
  }
  void Notify(std::string_view method, json::object params) override {
    sent.push_back({{"method", method}, {"params", std::move(params)}});
  }
};

// Builds the smallest definition the engine accepts. A null schema leaves the inputSchema key out
// altogether, which differs from giving a wrong one.
json::object tool(const std::string& name, const char* schema = R"({"type":"object"})") {
  json::object t{{"name", name}};
  if (schema) t["inputSchema"] = json::parse(schema);
  return t;
}

// The params must be well-formed JSON, since json::parse throws otherwise; bad params are tested
// by shape, not by syntax.
MethodResult call(Engine& e, FakeSession& s, std::string_view method, const char* params) {
  return e.Handle(Context::Background(), s, method, json::parse(params));
}

// Each definition has one fault, and the exact message shows which check refused it. The final
// count of 0 proves that a refused tool leaves nothing registered.
TEST(Engine, RegistrationRefusals) {
  Engine e("Quivra", "1.2.1");
  ToolHandler h = HandleAddTool;
  struct Case {
    std::string name;
    json::object def;
    std::string err;
  } cases[] = {
      {"no name", tool(""), "tool name is required"},
      {"no schema", tool("t", nullptr), "tool \"t\": input schema is required"},
      {"array schema", tool("t", R"({"type":"array"})"), "tool \"t\": input schema must have type \"object\""},
      {"bad output", [] {
         // Starts from a valid input schema so that only the output schema can cause the refusal.
         auto t = tool("t");
         t["outputSchema"] = json::parse(R"({"type":"string"})");
         return t;
       }(), "tool \"t\": output schema must have type \"object\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = e.AddTool(c.def, h);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.err);
  }
  ResourceHandler rh = [](const Context&, const ReadResourceRequest&) -> Result<ReadResourceResult> {
    return ReadResourceResult{};
  };
  EXPECT_FALSE(e.AddResource({{"uri", "not a uri"}}, rh).ok());
  auto st = e.AddResourceTemplate({{"uriTemplate", "file:///{unclosed"}}, rh);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 is a starts-with test. The reason after the colon is left open.
  EXPECT_EQ(st.error().message().rfind("URI template \"file:///{unclosed\" is invalid: ", 0), 0u);
  EXPECT_EQ(e.ToolCount(), 0u);
}

TEST(Engine, ToolsListPagesAndCallsReportHandlerErrorsAsResults) {
  Engine e("Quivra", "1.2.1");
  // With three tools and a page size of 2, the first page holds a and b plus a nextCursor, and the
  // second holds c and no cursor.
  e.SetPageSize(2);
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(e.AddTool(tool(n), HandleAddTool).ok());
  FakeSession s;
  auto p1 = call(e, s, "tools/list", "{}");
  ASSERT_FALSE(p1.error);
  EXPECT_EQ(p1.value().at("tools").as_array().size(), 2u);
  // The cursor is handed back exactly as received; the test assumes nothing about its form.
  std::string cursor(p1.value().at("nextCursor").as_string());
  auto p2 = call(e, s, "tools/list", ("{\"cursor\":\"" + cursor + "\"}").c_str());
  ASSERT_EQ(p2.value().at("tools").as_array().size(), 1u);
  EXPECT_EQ(p2.value().at("tools").at(0).at("name"), "c");
  EXPECT_FALSE(p2.value().as_object().contains("nextCursor"));
  EXPECT_EQ(call(e, s, "tools/list", R"({"cursor":"zz"})").error->code, -32602);
  // The first page is kept between calls; a tool registered later and a new page size show.
  auto changed = tool("b");
  // Registering "b" again replaces it in place: it is still at index 1, and adding "d" later
  // brings the total to 4, not 5.
  changed["description"] = "changed";
  ASSERT_TRUE(e.AddTool(changed, HandleAddTool).ok());
  EXPECT_EQ(call(e, s, "tools/list", "{}").value().at("tools").at(1).at("description"), "changed");
  ASSERT_TRUE(e.AddTool(tool("d"), HandleAddTool).ok());
  // Large enough for all four tools to fit on one page.
  e.SetPageSize(10);
  EXPECT_EQ(call(e, s, "tools/list", "{}").value().at("tools").as_array().size(), 4u);

  // The arguments are the integers 2 and 3, yet the handler prints them as floating point with six
  // decimals.
  auto sum = call(e, s, "tools/call", R"({"name":"a","arguments":{"a":2,"b":3}})");
  ASSERT_FALSE(sum.error);
  EXPECT_EQ(json::serialize(sum.value()),
            R"({"content":[{"type":"text","text":"The sum of 2.000000 and 3.000000 is 5.000000."}]})");
  ASSERT_EQ(s.sent.size(), 1u);  // the tool's log line reached the session
  EXPECT_EQ(s.sent[0].at("params").at("data"), "Adding two numbers");

  // "2" is a string, which the handler rejects. The call itself still succeeds, so error stays
  // empty and the failure travels in the result.
  auto bad = call(e, s, "tools/call", R"({"name":"a","arguments":{"a":"2","b":3}})");
  ASSERT_FALSE(bad.error);
  EXPECT_EQ(json::serialize(bad.value()),
            R"({"content":[{"type":"text","text":"invalid number arguments"}],"isError":true})");

  s.level = "warning";  // the info line is below the session's level now
  // A baseline instead of a fixed number, so the check does not depend on whether the failed call
  // above logged anything.
  size_t before = s.sent.size();
  (void)call(e, s, "tools/call", R"({"name":"a","arguments":{"a":1,"b":1}})");
  EXPECT_EQ(s.sent.size(), before);

  struct Case {
    const char* method;
    const char* params;
    // Unknown tools and prompts count as bad params (-32602), an unknown method gives -32601, and
    // an unknown resource has its own code, -32002.
    int64_t code;
  } refusals[] = {
      {"tools/call", R"({"name":"nope"})", -32602},
      {"tools/call", R"({"name":"a","arguments":[1]})", -32602},
      {"tools/call", R"({})", -32602},
      {"no/such", "{}", -32601},
      {"logging/setLevel", R"({"level":"loud"})", -32602},
      {"resources/read", R"({"uri":"file:///x"})", -32002},
      {"prompts/get", R"({"name":"p"})", -32602},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    auto r = call(e, s, c.method, c.params);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, c.code);
  }
  // A valid level has to reach the session, moving it from "warning" to "debug".
  EXPECT_FALSE(call(e, s, "logging/setLevel", R"({"level":"debug"})").error);
  EXPECT_EQ(s.level, "debug");
}

TEST(Engine, ResourcesTemplatesPromptsAndMiddleware) {
  Engine e("Quivra", "1.2.1");
  // Serves both the fixed resource and the template, and returns the requested URI in the text so
  // the test can see what the engine passed on. Any URI containing "fail" returns an error.
  ResourceHandler echo = [](const Context&, const ReadResourceRequest& r) -> Result<ReadResourceResult> {
    if (r.uri.find("fail") != std::string::npos) return Error("backend down");
    ReadResourceResult out;
    // The fields are filled by position; the third is the text that the test reads back.
    out.contents.push_back({r.uri, "text/plain", "body of " + r.uri, std::nullopt, nullptr});
    return out;
  };
  ASSERT_TRUE(e.AddResource({{"uri", "file:///readme"}, {"name", "readme"}}, echo).ok());
  ASSERT_TRUE(e.AddResourceTemplate({{"uriTemplate", "docs://{name}"}, {"name", "docs"}}, echo).ok());
  // The count check comes first because at() throws when the argument is absent.
  PromptHandler ph = [](const Context&, const GetPromptRequest& r) -> Result<GetPromptResult> {
    GetPromptResult g;
    g.description = "d";
    g.messages.push_back({"user", TextContent("hi " + (r.arguments.count("who") ? r.arguments.at("who") : ""))});
    return g;
  };
  ASSERT_TRUE(e.AddPrompt({{"name", "greet"}}, ph).ok());
  std::vector<std::string> seen;
  // The middleware wraps each handled call and must return next(), or the request would never
  // reach its handler. It holds seen by reference, so seen has to live as long as calls are made.
  e.Use([&](const Context&, const MethodCall& c, const std::function<MethodResult()>& next) {
    seen.emplace_back(c.method);
    return next();
  });
  FakeSession s;
  auto r = call(e, s, "resources/read", R"({"uri":"docs://intro"})");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.value().at("contents").at(0).at("text"), "body of docs://intro");
  auto f = call(e, s, "resources/read", R"({"uri":"docs://fail"})");
  ASSERT_TRUE(f.error);
  // Unlike a tool's error, a resource handler's error becomes a protocol error and keeps its
  // message.
  EXPECT_EQ(f.error->message, "backend down");
  EXPECT_EQ(call(e, s, "resources/list", "{}").value().at("resources").as_array().size(), 1u);
  EXPECT_EQ(call(e, s, "resources/templates/list", "{}").value().at("resourceTemplates").as_array().size(), 1u);
  auto p = call(e, s, "prompts/get", R"({"name":"greet","arguments":{"who":"you"}})");
  ASSERT_FALSE(p.error);
  EXPECT_EQ(json::serialize(p.value()), R"({"description":"d","messages":[{"role":"user","content":{"type":"text","text":"hi you"}}]})");
  // Two reads, two lists and one prompt make five; the failed read counts too, because middleware
  // runs before the handler.
  EXPECT_EQ(seen.size(), 5u);

  // A declared required argument must be given; the refusal names it.
  ASSERT_TRUE(e.AddPrompt(json::parse(R"({"name":"needs","arguments":[{"name":"who","required":true},{"name":"opt"}]})")
                              .as_object(),
                          ph)
                  .ok());
  // The second case gives only the optional argument, which must not hide the missing required
  // one.
  for (const char* params : {R"({"name":"needs"})", R"({"name":"needs","arguments":{"opt":"x"}})"}) {
    SCOPED_TRACE(params);
    auto missing = call(e, s, "prompts/get", params);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->code, -32602);
    EXPECT_EQ(missing.error->message, "Missing required argument \"who\" of prompt \"needs\"");
  }
  EXPECT_FALSE(call(e, s, "prompts/get", R"({"name":"needs","arguments":{"who":"me"}})").error);
}

// The id is 26 characters of A-Z and 2-7, an alphabet of 32 symbols. An event ends with a blank
// line, and an empty id drops the id line instead of writing an empty one.
TEST(Transport, StreamIdsAndEventForm) {
  auto id = NewStreamId();
  ASSERT_EQ(id.size(), 26u);
  for (char c : id) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << c;
  EXPECT_NE(NewStreamId(), id);
  EXPECT_EQ(FormatSseEvent("{}", "S_1"), "event: message\nid: S_1\ndata: {}\n\n");
  EXPECT_EQ(FormatSseEvent("{}", ""), "event: message\ndata: {}\n\n");
}

}  // namespace
}  // namespace quivra::mcp

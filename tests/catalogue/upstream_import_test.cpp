#include "catalogue/upstream/upstream_import.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>

#include "log_capture.h"
#include "openapi/loader.h"

namespace quivra::catalogue {
namespace {
namespace json = boost::json;

// An upstream whose tools are given as JSON; introspection answers with `introspected` or fails.
struct FakeUpstreams {
  std::map<std::string, json::array> toolsByUrl;
  std::vector<json::object> configs;  // backend configurations seen
  std::vector<std::string> introspected;

  UpstreamConnector Connector() {
    return [this](const json::value& cfg) -> Result<UpstreamServer> {
      configs.push_back(cfg.as_object());
      std::string url(cfg.at("endPoint").as_string());
      if (!toolsByUrl.count(url)) return Error("connection refused");
      UpstreamServer s;
      s.getTools = [this, url]() -> Result<std::vector<json::object>> {
        std::vector<json::object> out;
        for (const auto& t : toolsByUrl.at(url)) out.push_back(t.as_object());
        return out;
      };
      s.introspectOutputSchema = [this](const json::object& tool,
                                        const json::object& args) -> Result<std::shared_ptr<const openapi::Schema>> {
        introspected.push_back(std::string(tool.at("name").as_string()) + " " + json::serialize(args));
        if (args.contains("fail")) return Error("error when introspect tool x: [map[text:boom type:text]]");
        return openapi::SchemaFromJson(json::parse(R"({"type":"object","properties":{"id":{"type":"string","format":"uuid"}}})"));
      };
      return s;
    };
  }
};

config::Config ConfigWith(std::vector<config::McpServer> servers) {
  config::Config conf;
  conf.InitSdkData();
  conf.McpApiConf = config::McpApiConfig{std::move(servers)};
  return conf;
}

TEST(UpstreamImport, ToolsBecomeSdkFunctions) {
  testing::LogCapture logs;
  FakeUpstreams up;
  up.toolsByUrl["http://one/mcp"] = json::parse(R"([
    {"name":"a-b","title":"A B","description":"first","inputSchema":{"type":"object","properties":{"q":{"type":"string"}}}},
    {"name":"drop","description":"drops","inputSchema":{"type":"object"},"annotations":{"destructiveHint":true}},
    {"name":"a_b","description":"second","inputSchema":{"type":"object"},
     "outputSchema":{"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]}},
    {"name":"plain","inputSchema":{"type":"object"}},
    {"name":"probe","inputSchema":{"type":"object"}},
    {"name":"broken","inputSchema":{"type":"object"},"outputSchema":{"type":"object","properties":{"x":{"type":"string"}}}}
  ])").as_array();
  up.toolsByUrl["http://two/mcp"] = json::parse(R"([{"name":"x.y","inputSchema":{"type":"object"}}])").as_array();

  config::McpServer one;
  one.Url = "http://one/mcp";
  one.NameSpace = "up";
  one.Description = "first server";
  one.AuthToken = "tok";
  one.Insights["a-b"] = {"use it wisely"};
  one.Introspection["probe"] = json::object{{"id", 1}};
  one.Introspection["broken"] = json::object{{"fail", true}};
  config::McpServer two;
  two.Url = "http://two/mcp";
  two.NameSpace = "up";
  two.Description = "second server";
  auto conf = ConfigWith({one, two});

  Status st = LoadMcpApiSpec(conf, up.Connector());
  ASSERT_TRUE(st.ok()) << st.error().message();

  std::vector<std::string> names;
  for (const auto& m : conf.ToolMetaData) names.push_back(m.Name);
  // The destructive tool takes no name: the colliding a_b still gets the suffix after a-b.
  EXPECT_EQ(names, (std::vector<std::string>{"up.a_b", "up.a_b1", "up.plain", "up.probe", "up.broken", "up.x_y"}));
  EXPECT_TRUE(logs.Has("excluding destructive MCP-tool per setting in Quivra configuration"));
  EXPECT_EQ(conf.NameSpaces.at("up"), (std::vector<std::string>{"first server", "second server"}));

  const auto& ab = conf.ToolsToCall.at("up.a_b");
  EXPECT_EQ(ab.McpInfo.at("name"), "a-b");  // the upstream's own name is kept for calls
  EXPECT_EQ(ab.Backend.Type, "mcp");
  EXPECT_EQ(json::serialize(ab.Backend.Config), R"({"endPoint":"http://one/mcp","authToken":"tok"})");
  EXPECT_EQ(json::serialize(conf.ToolsToCall.at("up.x_y").Backend.Config), R"({"endPoint":"http://two/mcp","authToken":""})");
  ASSERT_TRUE(ab.InputSchema);
  EXPECT_EQ(ab.InputSchema->Properties.size(), 1u);

  const auto& meta = conf.ToolMetaData;
  EXPECT_EQ(meta[0].Title, "A B");
  EXPECT_EQ(meta[0].Description, "first");
  EXPECT_EQ(meta[0].Insights, std::vector<std::string>{"use it wisely"});
  EXPECT_EQ(meta[0].InputTs, "/* Call parameters for method up.a_b*/\n\nexport interface Parameters {\n  q?: string;\n}\n");
  // Declared output schema, none at all, introspected, and the fallback after a failed introspection.
  EXPECT_EQ(meta[1].OutputTs, "/* Call result type for method up.a_b1*/\n\nexport interface Result {\n  n: number;\n}\n");
  EXPECT_EQ(meta[2].OutputTs, "/* Call result type for method up.plain*/\n\nexport type Result = any;\n");
  EXPECT_NE(meta[3].OutputTs.find("@format uuid"), std::string::npos) << meta[3].OutputTs;
  EXPECT_NE(meta[4].OutputTs.find("x?: string;"), std::string::npos) << meta[4].OutputTs;
  EXPECT_TRUE(logs.Has("Could not introspect output schema for a tool"));
  EXPECT_EQ(up.introspected, (std::vector<std::string>{R"(probe {"id":1})", R"(broken {"fail":true})"}));
}

TEST(UpstreamImport, FailuresStopTheImport) {
  FakeUpstreams up;
  up.toolsByUrl["http://bad-schema/mcp"] = json::parse(R"([{"name":"t","inputSchema":{"type":"object","properties":7}}])").as_array();
  struct Case {
    const char* name;
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"unreachable server", "http://gone/mcp", "connection refused"},
      {"input schema of the wrong shape", "http://bad-schema/mcp", "inputSchema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::McpServer s;
    s.Url = c.url;
    auto conf = ConfigWith({s});
    Status st = LoadMcpApiSpec(conf, up.Connector());
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    EXPECT_TRUE(conf.ToolsToCall.empty());
  }
}

TEST(UpstreamImport, TokenMayNameAnEnvironmentVariable) {
  FakeUpstreams up;
  up.toolsByUrl["http://one/mcp"] = json::array();
  setenv("QUIVRA_TEST_UPSTREAM_TOKEN", "from-env", 1);
  config::McpServer s;
  s.Url = "http://one/mcp";
  s.AuthToken = "QUIVRA_TEST_UPSTREAM_TOKEN";
  auto conf = ConfigWith({s});
  ASSERT_TRUE(LoadMcpApiSpec(conf, up.Connector()).ok());
  ASSERT_EQ(up.configs.size(), 1u);
  EXPECT_EQ(up.configs[0].at("authToken"), "from-env");
  unsetenv("QUIVRA_TEST_UPSTREAM_TOKEN");
}

}  // namespace
}  // namespace quivra::catalogue

#include "codemode/search_docs.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "openapi/schema.h"

namespace quivra::codemode {
namespace {

class FakeSession : public mcp::SessionHandle {
 public:
  explicit FakeSession(std::string id) : id_(std::move(id)) {}
  const std::string& Id() const override { return id_; }
  void LogMessage(std::string_view, const boost::json::value&, std::string_view) override {}

 private:
  std::string id_;
};

struct Fixture {
  std::shared_ptr<openapi::SchemaArena> arena = std::make_shared<openapi::SchemaArena>();
  config::Config conf;
  std::set<std::string> intros;

  void Add(const std::string& name, const std::string& title, const std::string& description, bool payload,
           std::map<std::string, std::string> shared = {}) {
    openapi::Schema* s = arena->New();
    s->Type = {"object"};
    if (payload) {
      openapi::Schema* p = arena->New();
      p->Type = {"string"};
      s->SetProperty("petId", openapi::SchemaRef{"", p});
    }
    config::Tool t;
    t.InputSchema = arena->Share(s);
    conf.ToolsToCall[name] = t;
    config::ToolMetadata m;
    m.Name = name;
    m.Title = title;
    m.Description = description;
    if (payload) m.InputTs = "type Parameters = { petId?: string };\n";
    m.OutputTs = "type Result = Pet;\n";
    config::SharedTypes::List list;
    for (auto& [k, v] : shared)
      list.push_back(std::make_shared<const config::SharedType>(config::SharedType{k, std::move(v)}));
    m.OutputSharedTypes = config::SharedTypes(std::move(list));
    conf.ToolMetaData.push_back(m);
  }

  SearchDocs Make() {
    return SearchDocs(
        conf, [this](const std::string& id) { return intros.insert(id).second; },
        [this](const std::string& q, size_t limit) {
          std::vector<const config::ToolMetadata*> out;
          if (q == "nothing") return out;
          for (const auto& m : conf.ToolMetaData)
            if (out.size() < limit) out.push_back(&m);
          return out;
        },
        [](const openapi::Schema&) { return std::string("{\n  petId: \"abc\"\n}"); });
  }
};

std::string Text(const mcp::CallToolResult& r) { return std::string(r.content.at(0).at("text").as_string()); }

TEST(SearchDocsTest, IntroductionOncePerSessionAndSections) {
  Fixture f;
  f.conf.NameSpaces["sdk"] = {"Pet store", "More pets"};
  f.Add("sdk.get_pet", "Get a pet", "Returns one pet", true, {{"Pet", "type Pet = { id: number };\n"}});
  f.Add("sdk.list_pets", "List pets", "List pets", false, {{"Pet", "type Pet = { other: 1 };\n"}});
  f.Add("sdk.a", "A", "A", false);
  f.Add("sdk.b", "B", "B", false);
  auto tool = f.Make();
  FakeSession s("s1");
  mcp::CallToolRequest req{"search_docs", R"({"query":"pets"})", &s};
  auto first = tool.Handle(Context::Background(), req);
  ASSERT_TRUE(first);
  std::string doc = Text(*first);
  EXPECT_FALSE(first->isError);
  EXPECT_EQ(doc.rfind("# General instructions before using SDK!\n\n", 0), 0u);
  EXPECT_NE(doc.find("## namespace `sdk`\n\nPet store\n\nMore pets\n\n\n---\n\n"), std::string::npos);
  EXPECT_NE(doc.find("### Search Results for: \"pets\"\nFound 3 highly relevant SDK functions"), std::string::npos);
  EXPECT_NE(doc.find("#### 1. `sdk.get_pet(payload)` [Relevance: High]\n\nGet a pet\nReturns one pet\n\n"), std::string::npos);
  EXPECT_NE(doc.find("#### 2. `sdk.list_pets()` [Relevance: Medium]\n\nList pets\n\n\n**Payload Structure:**\n\nNo input payload.\n\n"),
            std::string::npos) << doc;
  EXPECT_NE(doc.find("const result = await sdk.list_pets();\n"), std::string::npos);
  EXPECT_NE(doc.find("const result = await sdk.get_pet({\n  petId: \"abc\"\n});\n"), std::string::npos);
  EXPECT_EQ(doc.find("sdk.b"), std::string::npos);
  // The shared type keeps the first declaration met.
  EXPECT_NE(doc.find("### Response TypeScript Shared Types Declaration Registry\n\n**Pet**:\n\n```typescript\ntype Pet = { id: number };\n```\n\n---\n\n"),
            std::string::npos) << doc;
  const auto& item = first->content.at(0);
  EXPECT_EQ(item.at("_meta").at("mimeType"), "text/markdown");
  EXPECT_EQ(item.at("annotations").at("audience").at(0), "assistant");

  auto second = tool.Handle(Context::Background(), req);
  EXPECT_EQ(Text(*second).rfind("### Search Results", 0), 0u);

  mcp::CallToolRequest none{"search_docs", R"({"query":"nothing"})", &s};
  EXPECT_EQ(Text(*tool.Handle(Context::Background(), none)),
            "### Search Results for: \"nothing\"\nFound 0 highly relevant SDK functions matching your query.\n"
            "Review the signatures below to select the appropriate action to write JavaScript code:\n\n");
}

// Past the budget the functions stay whole, shared types that no longer fit are named only, and
// a "type" query returns them.
TEST(SearchDocsTest, ByteBudgetListsSharedTypesByName) {
  Fixture f;
  f.conf.Governance = config::GovernanceConfig{};
  f.conf.Governance->SearchDocsMaxBytes = 2000;
  std::string big = "type Big = {\n" + std::string(1500, 'x') + "\n};\n";
  f.Add("sdk.get_pet", "Get a pet", "Returns one pet", true,
        {{"Big", big}, {"Pet", "type Pet = { id: number };\n"}, {"Tag", "type Tag = string;\n"}});
  auto tool = f.Make();
  FakeSession s("s1");
  f.intros.insert("s1");
  auto r = tool.Handle(Context::Background(), {"search_docs", R"({"query":"pets"})", &s});
  std::string doc = Text(*r);
  EXPECT_NE(doc.find("const result = await sdk.get_pet({"), std::string::npos);
  EXPECT_EQ(doc.find("xxxxxxxx"), std::string::npos) << doc;
  EXPECT_NE(doc.find("**Pet**:\n\n```typescript\ntype Pet = { id: number };\n```\n\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("**Declarations left out to keep this answer short:** `Big`.\n"
                     "Call `search_docs` with the query \"type Big\" (up to 20 names) to read them.\n\n---\n\n"),
            std::string::npos) << doc;
  EXPECT_LE(doc.size(), 2000u);

  // Functions are never cut, even when they alone pass the budget.
  f.conf.Governance->SearchDocsMaxBytes = 10;
  doc = Text(*tool.Handle(Context::Background(), {"search_docs", R"({"query":"pets"})", &s}));
  EXPECT_NE(doc.find("**Expected Response Structure:**"), std::string::npos);
  EXPECT_NE(doc.find("the query \"type Big Pet Tag\""), std::string::npos) << doc;

  struct Case {
    const char* query;
    const char* want;  // start of the answer
  } cases[] = {
      {"type Big Tag", "### Shared Type Declarations for: \"type Big Tag\"\n\n**Big**:\n\n```typescript\ntype Big = {"},
      {"type of pets", "### Search Results for: \"type of pets\""},  // not type names: an ordinary search
      {"type ", "### Search Results for: \"type \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::string args = boost::json::serialize(boost::json::object{{"query", c.query}});
    doc = Text(*tool.Handle(Context::Background(), {"search_docs", args, &s}));
    EXPECT_EQ(doc.rfind(c.want, 0), 0u) << doc;
  }
}

TEST(SearchDocsTest, BadArguments) {
  Fixture f;
  auto tool = f.Make();
  std::string manyWords;
  for (int i = 0; i < 65; i++) manyWords += "w ";
  // Queries are capped before they are split into terms, and the cap is named.
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {{"[1]", "failed to parse parameters"}, {"{nope", "failed to parse parameters"},
               {"{}", "failed to read parameter query"}, {R"({"query":5})", "failed to read parameter query"},
               {R"({"query":")" + std::string(4097, 'a') + R"("})",
                "the query is too long: at most 4096 bytes (this one has 4097); search for one thing at a time"},
               {R"({"query":")" + manyWords + R"("})",
                "the query has too many words: at most 64; search for one thing at a time"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = tool.Handle(Context::Background(), {"search_docs", c.args, nullptr});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->isError);
    EXPECT_EQ(Text(*r), c.want);
    EXPECT_FALSE(r->content.at(0).contains("_meta"));
  }
}

TEST(SearchDocsTest, DefinitionExamplesUpToHundredFunctions) {
  Fixture f;
  for (int i = 0; i < 100; ++i) f.Add("sdk.f" + std::to_string(i), i == 0 ? "" : "T", "D", false);
  auto def = SearchDocs::Definition(f.conf);
  const auto& q = def.at("inputSchema").at("properties").at("query");
  ASSERT_EQ(q.at("examples").as_array().size(), 100u);
  EXPECT_EQ(q.at("examples").at(0), "sdk, D");
  f.Add("sdk.extra", "T", "D", false);
  EXPECT_FALSE(SearchDocs::Definition(f.conf).at("inputSchema").at("properties").at("query").as_object().contains("examples"));
}

}  // namespace
}  // namespace quivra::codemode

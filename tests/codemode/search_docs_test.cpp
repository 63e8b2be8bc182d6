/*
 * Drives the documentation search with JSON arguments and compares the Markdown it answers. Most
 * tests use a Fixture: it collects functions, preset scores and the ids of sessions already
 * introduced, and then hands the tool callbacks that read this state back. Two tests load an
 * OpenAPI document instead and search it with the real index. Catalogue contents go in before the
 * tool is made, while the byte budget is changed between calls on the same tool.
 */
#include "codemode/search_docs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "catalogue/catalogue.h"
#include "catalogue/examples/examples.h"
#include "openapi/schema.h"

namespace quivra::codemode {
namespace {

class FakeSession : public mcp::SessionHandle {
 public:
  explicit FakeSession(std::string id) : id_(std::move(id)) {}
  // Hands out a reference to the member, so it holds as long as the session object does.
  const std::string& Id() const override { return id_; }
  void LogMessage(std::string_view, const boost::json::value&, std::string_view) override {}

 private:
  std::string id_;
};

struct Fixture {
  std::shared_ptr<openapi::SchemaArena> arena = std::make_shared<openapi::SchemaArena>();
  config::Config conf;
  std::shared_ptr<catalogue::Catalogue> cat = std::make_shared<catalogue::Catalogue>();
  // Ids of sessions that have had the introduction. A test inserts an id beforehand to get an
  // answer that starts directly with the results.
  std::set<std::string> intros;
  // Score and coverage of each function as the search reports them; by default all score 1 and
  // hold every word.
  std::map<std::string, bm25::SearchHit> scores;

  // Registers one function in both places the catalogue keeps it: the callable tool by name and
  // the metadata in a list. Without a payload the object schema has no properties and InputTs
  // stays unset, which the answer shows as `name()` and "No input payload." A repeated name would
  // replace the tool but append a second metadata entry.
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
    cat->ToolsToCall[name] = t;
    config::ToolMetadata m;
    m.Name = name;
    m.Title = title;
    m.Description = description;
    if (payload) m.InputTs = "type Parameters = { petId?: string };\n";
    m.OutputTs = "type Result = Pet;\n";
    config::SharedTypes::List list;
    // The map iterates by type name, so Big comes before Pet and Pet before Tag whatever order the
    // test wrote them in. The texts can be moved out because the map was taken by value.
    for (auto& [k, v] : shared)
      list.push_back(std::make_shared<const config::SharedType>(config::SharedType{k, std::move(v)}));
    m.OutputSharedTypes = config::SharedTypes(std::move(list));
    cat->ToolMetaData.push_back(m);
  }

  // The callbacks capture this fixture by address, so it must stay in place and outlive the tool.
  // The introduction callback returns true just the first time an id is seen, because insert
  // reports whether the id was new.
  SearchDocs Make() {
    return SearchDocs(
        conf, cat, [this](const std::string& id) { return intros.insert(id).second; },
        [this](const std::string& q, size_t limit) {
          std::vector<bm25::SearchHit> out;
          // A prefix test: rfind from position 0 can match at the start alone. Queries such as
          // "nothing: show pet by id" therefore get no hits yet still carry words for the name
          // suggestions.
          if (q.rfind("nothing", 0) == 0) return out;
          for (const auto& m : cat->ToolMetaData) {
            // Hits come back in the order the functions were added, not sorted by score, so a test
            // that sets scores adds the best function first.
            if (out.size() == limit) break;
            // The hit points into ToolMetaData. Adding a function may reallocate that vector, so
            // hits must not be kept across a call to Add.
            bm25::SearchHit h{&m, 1, 1, false};
            // The metadata pointer of the preset hit is replaced here, which is why the tables of
            // scores can leave it null.
            if (auto it = scores.find(m.Name); it != scores.end()) h = {&m, it->second.score, it->second.coverage, it->second.exactName};
            out.push_back(h);
          }
          return out;
        },
        [](const openapi::Schema&) { return std::string("{\n  petId: \"abc\"\n}"); });
  }
};

std::string Text(const mcp::CallToolResult& r) { return std::string(r.content.at(0).at("text").as_string()); }

TEST(SearchDocsTest, IntroductionOncePerSessionAndSections) {
  Fixture f;
  f.cat->NameSpaces["sdk"] = {"Pet store", "More pets"};
  f.Add("sdk.get_pet", "Get a pet", "Returns one pet", true, {{"Pet", "type Pet = { id: number };\n"}});
  f.Add("sdk.list_pets", "List pets", "List pets", false, {{"Pet", "type Pet = { other: 1 };\n"}});
  f.Add("sdk.a", "A", "A", false);
  // The fourth function. The request names no limit and the default is 3, so this one must not
  // appear in the answer.
  f.Add("sdk.b", "B", "B", false);
  auto tool = f.Make();
  FakeSession s("s1");
  mcp::CallToolRequest req{"search_docs", R"({"query":"pets"})", &s};
  auto first = tool.Handle(Context::Background(), req);
  ASSERT_TRUE(first);
  std::string doc = Text(*first);
  EXPECT_FALSE(first->isError);
  EXPECT_EQ(doc.rfind("# General instructions before using SDK!\n\n", 0), 0u);
  // The two descriptions of the namespace become separate paragraphs, in the order they were
  // given.
  EXPECT_NE(doc.find("## namespace `sdk`\n\nPet store\n\nMore pets\n\n\n---\n\n"), std::string::npos);
  EXPECT_NE(doc.find("### Search Results for: \"pets\"\nFound 3 SDK functions matching your words.\n"), std::string::npos);
  EXPECT_NE(doc.find("#### 1. `sdk.get_pet(payload)` [Relevance: matches your words]\n\nGet a pet\nReturns one pet\n\n"),
            std::string::npos);
  EXPECT_NE(doc.find("#### 2. `sdk.list_pets()` [Relevance: matches your words]\n\nList pets\n\n\n**Payload Structure:**\n\n"
                     "No input payload.\n\n"),
            std::string::npos) << doc;
  EXPECT_NE(doc.find("const result = await sdk.list_pets();\n"), std::string::npos);
  // The example callback's text is placed between the parentheses as it stands, so its line breaks
  // and indentation show up in the call.
  EXPECT_NE(doc.find("const result = await sdk.get_pet({\n  petId: \"abc\"\n});\n"), std::string::npos);
  EXPECT_EQ(doc.find("sdk.b"), std::string::npos);
  // The shared type keeps the first declaration met.
  EXPECT_NE(doc.find("### Response TypeScript Shared Types Declaration Registry\n\n**Pet**:\n\n```typescript\ntype Pet = { id: number };\n```\n\n---\n\n"),
            std::string::npos) << doc;
  const auto& item = first->content.at(0);
  EXPECT_EQ(item.at("_meta").at("mimeType"), "text/markdown");
  EXPECT_EQ(item.at("annotations").at("audience").at(0), "assistant");

  // The same session id is already in the set, so the callback returns false and the answer opens
  // with the results heading.
  auto second = tool.Handle(Context::Background(), req);
  EXPECT_EQ(Text(*second).rfind("### Search Results", 0), 0u);

}

TEST(SearchDocsTest, LabelsComeFromScores) {
  // The rows pin both sides of the limits. A coverage of 0.6 still matches while 0.5 is weak.
  // Against a best score of 40, a score of 11 matches and 9 is weak, although both functions hold
  // all the words. An exact name matches even with coverage 0.1, and then pushes a function with
  // full coverage down to weak.
  struct Case {
    const char* name;
    std::vector<bm25::SearchHit> hits;  // score, coverage, exact name, for sdk.a, sdk.b, sdk.c
    std::vector<const char*> labels;
    const char* header;
  } cases[] = {
      {"all hold the words", {{nullptr, 9, 1, false}, {nullptr, 8, 0.75, false}, {nullptr, 7, 0.6, false}},
       {"matches your words", "matches your words", "matches your words"},
       "Found 3 SDK functions matching your words.\n"},
      {"fewer words below a strong one", {{nullptr, 9, 1, false}, {nullptr, 8, 0.5, false}, {nullptr, 7, 0.2, false}},
       {"matches your words", "weak match", "weak match"},
       "Found 3 SDK functions: 1 matching your words, 2 weak matches (marked as such; they may not do what you asked).\n"},
      {"far below the best", {{nullptr, 40, 1, false}, {nullptr, 11, 1, false}, {nullptr, 9, 1, false}},
       {"matches your words", "matches your words", "weak match"},
       "Found 3 SDK functions: 2 matching your words, 1 weak match (marked as such; they may not do what you asked).\n"},
      {"none holds enough words", {{nullptr, 9, 0.5, false}, {nullptr, 8, 0.25, false}, {nullptr, 7, 0.25, false}},
       {"weak match", "weak match", "weak match"},
       "No SDK function matches all your words; 3 weak matches follow. If none fits, search again with other words or "
       "a function's name.\n"},
      // The others are at best related to the function the query names.
      {"named exactly", {{nullptr, 1, 0.1, true}, {nullptr, 1, 0.1, false}, {nullptr, 1, 1, false}},
       {"matches your words", "weak match", "weak match"}, "Found 3 SDK functions: 1 matching your words, 2 weak matches"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const char* names[] = {"sdk.a", "sdk.b", "sdk.c"};
    for (size_t i = 0; i < 3; ++i) {
      f.Add(names[i], "T", "D", false);
      f.scores[names[i]] = c.hits[i];
    }
    // Marks the introduction as given for requests with a null session, as below. Otherwise the
    // answer would not start with the results heading that the prefix check expects.
    f.intros.insert("");
    auto tool = f.Make();
    std::string doc = Text(*tool.Handle(Context::Background(), {"search_docs", R"({"query":"q"})", nullptr}));
    // Compares just the start of the answer, so a row may give a shortened header, as the last one
    // does after its counts.
    EXPECT_EQ(doc.rfind(std::string("### Search Results for: \"q\"\n") + c.header, 0), 0u) << doc;
    for (size_t i = 0; i < 3; ++i)
      EXPECT_NE(doc.find("#### " + std::to_string(i + 1) + ". `" + names[i] + "()` [Relevance: " + c.labels[i] + "]"),
                std::string::npos) << doc;
    EXPECT_EQ(doc.find("highly relevant"), std::string::npos);
  }
}

TEST(SearchDocsTest, NoMatchOffersNamesAndNamespaces) {
  Fixture f;
  // The list shows the first line that has text, trimmed: the leading blank lines, the second line
  // and the second description are all dropped.
  f.cat->NameSpaces["pets"] = {"\n\n  Everything about pets.\nSecond line", "More"};
  // Longer than the list shows: 200 characters are cut to 160 and an ellipsis is added.
  f.cat->NameSpaces["store"] = {std::string(200, 'x')};
  f.cat->NameSpaces["empty"] = {};
  // Seven functions, so that a list of at most five suggestions has something to leave out.
  for (const char* n : {"pets.listPets", "pets.showPetById", "store.getInventory", "store.placeOrder", "pets.deletePet",
                        "pets.updatePet", "pets.findPetsByTags"})
    f.Add(n, "T", "D", false);
  f.intros.insert("");
  auto tool = f.Make();
  std::string doc = Text(*tool.Handle(Context::Background(), {"search_docs", R"({"query":"nothing"})", nullptr}));
  EXPECT_EQ(doc.rfind("### Search Results for: \"nothing\"\nNo SDK function matches your query.\n\n", 0), 0u) << doc;
  // Advice on reading signatures makes no sense when no function is listed.
  EXPECT_EQ(doc.find("Review the signatures"), std::string::npos);
  EXPECT_NE(doc.find("Namespaces:\n- `empty`\n- `pets`: Everything about pets.\n- `store`: " + std::string(160, 'x') + "…\n"),
            std::string::npos) << doc;

  // The names closest to the query's letters come first, at most five of them.
  doc = Text(*tool.Handle(Context::Background(), {"search_docs", R"({"query":"nothing: show pet by id"})", nullptr}));
  size_t list = doc.find("Function names closest to your query:\n- `pets.showPetById`\n");
  ASSERT_NE(list, std::string::npos) << doc;
  // Cuts from the heading to the blank line after the list. The newline that ends the last name is
  // not included, so five names give five newlines: one after the heading and four between the
  // names.
  std::string names = doc.substr(list, doc.find("\n\n", list) - list);
  EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 5) << names;
}

// A namespace whose upstream is down is named as unavailable where it concerns the client: in the
// introduction, when the query names it, and in the namespaces of an answer without matches. A
// namespace that another source fills is not.
TEST(SearchDocsTest, UnavailableNamespaces) {
  Fixture f;
  f.cat->NameSpaces["pets"] = {"Pets"};
  f.Add("pets.listPets", "List pets", "D", false);
  // This namespace has a function and a non-zero entry here, yet its upstream is also listed as
  // unreachable below. None of the answers may call it unavailable.
  f.cat->nsStats["pets"] = 1;
  f.cat->Unavailable = {{0, "gh", "http://gh/mcp", "connection refused"},
                        {1, "pets", "http://pets/mcp", "connection refused"}};
  const std::string line = "namespace `gh` is unavailable: its upstream MCP server is not reachable; retrying";
  auto tool = f.Make();
  // The order of the rows matters because they share one tool and a null session. The first call
  // uses up the introduction, which names the unavailable namespace. That is why the same query,
  // "list pets", contains the line in the first row and must not contain it in the third.
  struct Case {
    const char* name;
    const char* query;
    std::string expected;  // empty: the line is absent
  } cases[] = {
      {"introduction", "list pets", "## namespace `pets`\n\nPets\n\n" + line + "\n\n"},
      {"query names it", "GH issues", "\"GH issues\"\n> " + line + "\n\n"},
      {"query does not name it", "list pets", ""},
      {"no match", "nothing", "Namespaces:\n- `pets`: Pets\n- " + line + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The query "GH issues" shows that the namespace is recognised without regard to case. The
    // search still returns a function for it, and the notice stands between the heading and the
    // results.
    std::string doc = Text(*tool.Handle(Context::Background(), {"search_docs", boost::json::serialize(boost::json::object{{"query", c.query}}), nullptr}));
    if (c.expected.empty()) EXPECT_EQ(doc.find("unavailable"), std::string::npos) << doc;
    else EXPECT_NE(doc.find(c.expected), std::string::npos) << doc;
    EXPECT_EQ(doc.find("`pets` is unavailable"), std::string::npos) << doc;
  }
}

TEST(SearchDocsTest, LimitArgument) {
  Fixture f;
  // Twelve functions, more than the largest limit of 10, so the number of sections is set by the
  // limit and not by the size of the catalogue.
  for (int i = 0; i < 12; ++i) f.Add("sdk.f" + std::to_string(i), "T", "D", false);
  f.intros.insert("");
  auto tool = f.Make();
  // A number with a zero fraction, 5.0, counts as an integer, and null means the default of 3. A
  // fraction, a string and values outside 1 to 10 are refused rather than rounded or clamped.
  struct Case {
    const char* args;
    int sections;  // -1: refused
  } cases[] = {
      {R"({"query":"q"})", 3},          {R"({"query":"q","limit":1})", 1},    {R"({"query":"q","limit":10})", 10},
      {R"({"query":"q","limit":5.0})", 5}, {R"({"query":"q","limit":null})", 3}, {R"({"query":"q","limit":0})", -1},
      {R"({"query":"q","limit":11})", -1}, {R"({"query":"q","limit":2.5})", -1}, {R"({"query":"q","limit":"3"})", -1},
      {R"({"query":"q","limit":-1})", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = tool.Handle(Context::Background(), {"search_docs", c.args, nullptr});
    ASSERT_TRUE(r);
    if (c.sections < 0) {
      // A refused argument is still a successful return from Handle. The failure is carried by the
      // isError flag and the text.
      EXPECT_TRUE(r->isError);
      EXPECT_EQ(Text(*r), "limit must be an integer from 1 to 10");
      continue;
    }
    std::string doc = Text(*r);
    size_t n = 0;
    // Counts section headings at the start of a line. Moving one past each match keeps find from
    // returning the same position for ever.
    for (size_t at = 0; (at = doc.find("\n#### ", at)) != std::string::npos; ++at) ++n;
    EXPECT_EQ(n, static_cast<size_t>(c.sections)) << doc;
  }
  // The published schema has to state the same range and default that the calls above were held
  // to, as clients read it before they call.
  auto limit = SearchDocs::Definition(*f.cat).at("inputSchema").at("properties").at("limit");
  EXPECT_EQ(limit.at("type"), "integer");
  EXPECT_EQ(limit.at("minimum"), 1);
  EXPECT_EQ(limit.at("maximum"), 10);
  EXPECT_EQ(limit.at("default"), 3);
}

// The whole answer for a small real document, from the import through the index: a change shows
// here as a diff. Run with QUIVRA_UPDATE_GOLDEN=1 to write the file anew, then read the diff.
TEST(SearchDocsTest, GoldenAnswersForThePetStore) {
  config::Config conf;
  config::OpenApi api;
  api.FilePath = std::string(QUIVRA_SOURCE_DIR) + "/tests/catalogue/testdata/petstore3.yaml";
  api.NameSpace = "pets";
  api.ServerName = "http://127.0.0.1:9";
  api.AllowDestructive = true;
  api.ApiAuthToken = "token";
  conf.OpenApiConf = config::OpenApiConfig{{api}};
  catalogue::Catalogue draft;
  ASSERT_TRUE(catalogue::LoadOpenApiSpec(conf, draft).ok());
  // Finish takes the draft over, so from here on only the finished catalogue is used, including
  // for its index.
  std::shared_ptr<const catalogue::Catalogue> cat = catalogue::Finish(std::move(draft));
  // Starts empty, so the first of the four answers contains the introduction and the others do
  // not. Reordering the queries would change the golden file.
  std::set<std::string> intros;
  SearchDocs tool(
      conf, cat, [&](const std::string& id) { return intros.insert(id).second; },
      [&](const std::string& q, size_t limit) { return cat->BM25Search->SearchHits(q, limit); },
      [](const openapi::Schema& s) {
        auto t = examples::GenerateJSONExample(&s);
        return t ? *t : std::string();
      });
  std::string got;
  for (const char* args : {R"({"query":"list all pets"})", R"({"query":"remove a pet","limit":2})",
                           R"({"query":"pets.showPetById"})", R"({"query":"zebra crossing"})"}) {
    auto r = tool.Handle(Context::Background(), {"search_docs", args, nullptr});
    ASSERT_TRUE(r);
    // The line with the arguments separates the answers, so a diff shows which query changed.
    got += std::string("=== ") + args + "\n" + Text(*r);
  }
  std::string path = std::string(QUIVRA_SOURCE_DIR) + "/tests/codemode/testdata/search_docs_pets.md";
  // Only the presence of the variable is tested, so setting it to 0 also rewrites the file. The
  // temporary stream is closed at the end of this statement, before the file is opened for
  // reading, so the comparison sees the new text.
  if (std::getenv("QUIVRA_UPDATE_GOLDEN")) std::ofstream(path) << got;
  std::ifstream in(path);
  std::stringstream want;
  // If the file is missing, nothing is read and the expected text stays empty. The comparison then
  // fails, since the answers hold at least their separator lines.
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

// Past the budget shared types that no longer fit are named only, and a "type" query returns
// them; no budget, however small, is exceeded.
TEST(SearchDocsTest, ByteBudgetListsSharedTypesByName) {
  Fixture f;
  f.conf.Governance = config::GovernanceConfig{};
  f.conf.Governance->SearchDocsMaxBytes = 2000;
  // The declaration takes 1517 bytes: 13 before the filler, 1500 of filler and 4 after. It fits a
  // budget of 2000 by itself but not next to the function's description, signature and example.
  std::string big = "type Big = {\n" + std::string(1500, 'x') + "\n};\n";
  // Big comes first by name, but Add writes the result as `type Result = Pet`, so Pet must be
  // moved ahead of it.
  f.Add("sdk.get_pet", "Get a pet", "Returns one pet", true,
        {{"Big", big}, {"Pet", "type Pet = { id: number };\n"}, {"Tag", "type Tag = string;\n"}});
  auto tool = f.Make();
  FakeSession s("s1");
  f.intros.insert("s1");
  auto r = tool.Handle(Context::Background(), {"search_docs", R"({"query":"pets"})", &s});
  std::string doc = Text(*r);
  EXPECT_NE(doc.find("const result = await sdk.get_pet({"), std::string::npos);
  EXPECT_EQ(doc.find("xxxxxxxx"), std::string::npos) << doc;
  // The type the result names comes first; the others are named in one short line, once, with
  // the query that reads them.
  EXPECT_NE(doc.find("**Pet**:\n\n```typescript\ntype Pet = { id: number };\n```\n\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("---\n\n**Left out to keep this answer short:** `Big`, `Tag`. Read them with the query \"type Big Tag\".\n"),
            std::string::npos) << doc;
  EXPECT_LE(doc.size(), 2000u);

  // The word "type" starts a lookup just when type names follow it. With other words, or with
  // nothing after it, the query is searched like the rest.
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

  // Smaller budgets take detail away (types, then declarations) but are never exceeded.
  for (size_t budget : {10, 120, 300, 700, 1200}) {
    SCOPED_TRACE(budget);
    // Changed after the tool was made: the test relies on the tool reading the configuration at
    // the time of the call and not keeping the first budget.
    f.conf.Governance->SearchDocsMaxBytes = budget;
    for (const char* args : {R"({"query":"pets"})", R"({"query":"type Big Tag Pet"})"}) {
      doc = Text(*tool.Handle(Context::Background(), {"search_docs", args, &s}));
      // Ten bytes cannot hold even the results heading, so the limit applies to the whole answer
      // and not just to the declarations.
      EXPECT_LE(doc.size(), budget) << doc;
    }
  }
  // The first function is still named with its signature and where to read the rest.
  f.conf.Governance->SearchDocsMaxBytes = 400;
  doc = Text(*tool.Handle(Context::Background(), {"search_docs", R"({"query":"pets"})", &s}));
  EXPECT_NE(doc.find("#### 1. `sdk.get_pet(payload)`"), std::string::npos) << doc;
  EXPECT_NE(doc.find("search for `sdk.get_pet` to read them"), std::string::npos) << doc;
}

// A document whose types all reach each other: every answer stays within its budget, lists the
// first function's own types first and names what it leaves out in one line of at most 20 names.
TEST(SearchDocsTest, ByteBudgetOverManySharedTypes) {
  std::string d = "openapi: 3.0.3\ninfo: {title: Mesh, version: '1'}\npaths:\n";
  // Twelve operations, where number n takes the type In followed by n and returns S followed by n.
  // The numbers let the checks below tell a function's own types from those merely reached through
  // them.
  for (int i = 0; i < 12; ++i) {
    std::string n = std::to_string(i);
    d += "  /things" + n + "/{id}:\n    post:\n      operationId: updateThing" + n + "\n      summary: Update thing " + n +
         "\n      parameters: [{name: id, in: path, required: true, schema: {type: string}}]\n"
         "      requestBody: {required: true, content: {application/json: {schema: {$ref: '#/components/schemas/In" + n +
         "'}}}}\n      responses:\n        '200': {description: ok, content: {application/json: {schema: {$ref: "
         "'#/components/schemas/S" + n + "'}}}}\n";
  }
  d += "components:\n  schemas:\n";
  for (int i = 0; i < 12; ++i)
    d += "    In" + std::to_string(i) + ": {type: object, required: [name], properties: {name: {type: string}, thing: {$ref: "
         "'#/components/schemas/S" + std::to_string(i) + "'}}}\n";
  // The next links form a ring, with S149 pointing back to S0, so a single type leads to the other
  // 149. The jump links add shortcuts: S30 points to S60, as 30 * 7 = 210 and 210 % 150 = 60. The
  // document must stay too large for the biggest budget, since a left-out line is expected there
  // too.
  for (int i = 0; i < 150; ++i) {
    d += "    S" + std::to_string(i) + ":\n      type: object\n      description: Schema " + std::to_string(i) +
         " with a description long enough to take some room in every answer that shows it.\n      properties:\n";
    for (const char* p : {"alpha", "beta", "gamma", "delta"})
      d += std::string("        ") + p + ": {type: string, description: The " + p + " of this thing, shown to the model}\n";
    d += "        next: {$ref: '#/components/schemas/S" + std::to_string((i + 1) % 150) +
         "'}\n        jump: {type: array, items: {$ref: '#/components/schemas/S" + std::to_string(i * 7 % 150) + "'}}\n";
  }
  std::string path = testing::TempDir() + "/search_docs_mesh.yaml";
  // The temporary stream is flushed and closed when the statement ends, so the loader below reads
  // a complete file.
  std::ofstream(path) << d;
  config::Config conf;
  config::OpenApi api;
  api.FilePath = path;
  api.NameSpace = "mesh";
  api.ServerName = "http://127.0.0.1:9";
  api.AllowDestructive = true;
  conf.OpenApiConf = config::OpenApiConfig{{api}};
  catalogue::Catalogue draft;
  ASSERT_TRUE(catalogue::LoadOpenApiSpec(conf, draft).ok());
  std::shared_ptr<const catalogue::Catalogue> cat = catalogue::Finish(std::move(draft));
  // Has to hold a value before the loop sets the budget through it.
  conf.Governance = config::GovernanceConfig{};
  // No id is marked beforehand, so the first round, with the smallest budget of 2048 bytes and
  // limit 1, must fit the introduction as well.
  std::set<std::string> intros;
  SearchDocs tool(
      conf, cat, [&](const std::string& id) { return intros.insert(id).second; },
      [&](const std::string& q, size_t limit) { return cat->BM25Search->SearchHits(q, limit); },
      [](const openapi::Schema& s) {
        auto t = examples::GenerateJSONExample(&s);
        return t ? *t : std::string();
      });
  for (size_t budget : {2048, 8192, 32768}) {
    for (int limit : {1, 3, 10}) {
      SCOPED_TRACE(std::to_string(budget) + " bytes, limit " + std::to_string(limit));
      conf.Governance->SearchDocsMaxBytes = budget;
      std::string args = boost::json::serialize(boost::json::object{{"query", "update thing 3"}, {"limit", limit}});
      std::string doc = Text(*tool.Handle(Context::Background(), {"search_docs", args, nullptr}));
      EXPECT_LE(doc.size(), budget);
      EXPECT_NE(doc.find("#### 1. `mesh.updateThing3(payload)`"), std::string::npos) << doc;
      size_t left = doc.find("**Left out to keep this answer short:**");
      ASSERT_NE(left, std::string::npos) << doc;
      EXPECT_EQ(doc.find("**Left out", left + 1), std::string::npos);
      std::string line = doc.substr(left, doc.find('\n', left) - left);
      // A name stands between two backticks, so half their number is the number of names: `Big`,
      // `Tag` has four and gives 2.
      size_t names = std::count(line.begin(), line.end(), '`') / 2;
      EXPECT_LE(names, 20u) << line;
      // The first and last positions agree when the text occurs once. They would also agree if it
      // were absent.
      EXPECT_EQ(line.find("type "), line.rfind("type ")) << line;  // the query is shown once
      // The pattern ends with the opening of a type name, so a heading with no declaration under
      // it does not count. With 2048 bytes the registry may be missing, which is why its content
      // is checked from 8192 on.
      size_t registry = doc.find("### Input Payload TypeScript Shared Types Declaration Registry\n\n**");
      if (budget >= 8192) {
        // The function's own input and result types come first.
        ASSERT_NE(registry, std::string::npos) << doc;
        std::string first = "### Input Payload TypeScript Shared Types Declaration Registry\n\n**In3**:\n\n";
        // compare throws if the position lies beyond the text, so the check above must stop the
        // test when the registry was not found.
        EXPECT_EQ(doc.compare(registry, first.size(), first), 0) << doc.substr(registry, 200);
        EXPECT_NE(doc.find("### Response TypeScript Shared Types Declaration Registry\n\n**S3**:"), std::string::npos);
      }
    }
  }
}

TEST(SearchDocsTest, BadArguments) {
  Fixture f;
  auto tool = f.Make();
  std::string manyWords;
  // 65 words, one over the limit, in just 130 bytes, so this query is refused for its words and
  // not for its length. The 4097 letters below are the opposite case: one word, one byte too long.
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
    // Errors are plain text without the Markdown metadata that search answers have.
    EXPECT_FALSE(r->content.at(0).contains("_meta"));
  }
}

TEST(SearchDocsTest, DefinitionExamplesUpToHundredFunctions) {
  Fixture f;
  // The first function has no title, so its example consists of the namespace and the description,
  // "sdk, D".
  for (int i = 0; i < 100; ++i) f.Add("sdk.f" + std::to_string(i), i == 0 ? "" : "T", "D", false);
  auto def = SearchDocs::Definition(*f.cat);
  const auto& q = def.at("inputSchema").at("properties").at("query");
  ASSERT_EQ(q.at("examples").as_array().size(), 100u);
  EXPECT_EQ(q.at("examples").at(0), "sdk, D");
  // The 101st function. Past the limit the examples key disappears altogether instead of being cut
  // to the first hundred.
  f.Add("sdk.extra", "T", "D", false);
  EXPECT_FALSE(SearchDocs::Definition(*f.cat).at("inputSchema").at("properties").at("query").as_object().contains("examples"));
}

}  // namespace
}  // namespace quivra::codemode

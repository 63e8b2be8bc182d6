/*
 * Checks how operation and tool names become method names, how clashes are settled, how texts are
 * fitted for titles and descriptions, and what the catalogue records and logs. The naming tests
 * follow one chain: OperationMethodName or ToolMethodName gives a raw form, SafeMethodName adjusts
 * it with the original at hand, and AssignMethodNames settles a whole list. The catalogue tests
 * fill a fresh Catalogue, then read its maps and the lines a LogCapture gathered.
 */
#include <gtest/gtest.h>

#include "catalogue/catalogue.h"

#include <algorithm>
#include <map>
#include "log_capture.h"

namespace quivra::catalogue {
namespace {

// A non-empty operationId wins; otherwise the lower-cased method and the path are joined. Each run
// of other characters becomes one underscore and the ends are trimmed, so "GET" with
// "/pets/{petId}" gives get_pets_petId. The two UTF-8 bytes of "é" likewise leave a single
// underscore.
TEST(Naming, OperationMethodNames) {
  struct Case {
    const char* name;
    const char* operationId;
    const char* method;
    const char* path;
    const char* expected;
  } cases[] = {
      {"from path", "", "GET", "/pets/{petId}", "get_pets_petId"},
      {"operationId kept", "listPets", "get", "/pets", "listPets"},
      {"punctuation", "list-pets.all", "get", "/x", "list_pets_all"},
      {"trimmed and collapsed", "__Get-Pets__", "get", "/x", "Get_Pets"},
      {"unicode", "héllo wörld", "get", "/x", "h_llo_w_rld"},
      {"root path", "", "post", "/", "post"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OperationMethodName(c.operationId, c.method, c.path), c.expected);
  }
}

// Tool names are replaced character by character, so the two dots in "a..b" give two underscores
// and outer underscores survive.
TEST(Naming, ToolMethodNamesAreNotCollapsed) {
  EXPECT_EQ(ToolMethodName("fetch-url"), "fetch_url");
  EXPECT_EQ(ToolMethodName("a..b"), "a__b");
  EXPECT_EQ(ToolMethodName("_x_"), "_x_");
}

// Which function keeps a plain name depends on the names, never on the order they are listed in.
TEST(Naming, CollisionsAreResolvedByNameNotOrder) {
  // The second argument of AssignMethodNames tells which names are already in use outside the
  // list; here there are none.
  auto none = [](const std::string&) { return false; };
  auto requestsOf = [](std::vector<std::string> originals) {
    std::vector<NameRequest> r;
    // The original travels with its safe form because both the exact-name rule and the suffix
    // depend on it.
    for (auto& o : originals) r.push_back({o, SafeMethodName(ToolMethodName(o), o)});
    return r;
  };
  std::vector<std::string> originals = {"get-item", "get_item", "get.item"};
  std::map<std::string, std::string> first;
  // next_permutation stops at the last ordering, so starting from the sorted one is what makes the
  // loop cover all six.
  std::sort(originals.begin(), originals.end());
  do {
    auto names = AssignMethodNames(requestsOf(originals), none);
    std::map<std::string, std::string> byOriginal;
    // Results come back in request order; keying them by original makes the rounds comparable.
    for (size_t i = 0; i < originals.size(); ++i) byOriginal[originals[i]] = names[i];
    if (first.empty()) first = byOriginal;
    EXPECT_EQ(byOriginal, first);
  } while (std::next_permutation(originals.begin(), originals.end()));
  EXPECT_EQ(first.at("get_item"), "get_item");  // the exact name keeps it
  EXPECT_EQ(first.at("get-item"), "get_item" + NameSuffix("get-item"));
  EXPECT_EQ(first.at("get.item"), "get_item" + NameSuffix("get.item"));
  EXPECT_NE(first.at("get-item"), first.at("get.item"));

  // "a-b" and "a.b" both want a_b and neither is spelled that way, so both take a suffix. "then"
  // is reserved and wants then_, but an exact then_ is listed, so the renamed one yields. Of three
  // equal names the first keeps x and the second gets the suffix; the third would repeat that
  // suffixed name and comes back empty, which callers have to expect.
  struct Case {
    const char* name;
    std::vector<std::string> originals;
    std::vector<std::string> expected;
  } cases[] = {
      {"lone renamed name keeps the plain form", {"fetch-url"}, {"fetch_url"}},
      {"two renamed names share no plain form", {"a-b", "a.b"}, {"a_b" + NameSuffix("a-b"), "a_b" + NameSuffix("a.b")}},
      {"reserved names", {"then", "constructor", "__proto__", "toString", "ok"}, {"then_", "constructor_", "__proto___", "toString_", "ok"}},
      {"reserved rename meets an exact name", {"then", "then_"}, {"then_" + NameSuffix("then"), "then_"}},
      {"same name listed twice", {"x", "x", "x"}, {"x", "x" + NameSuffix("x"), ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AssignMethodNames(requestsOf(c.originals), none), c.expected);
  }
}

TEST(Naming, TakenNamesAndLongNames) {
  std::vector<NameRequest> r = {{"get_item", "get_item"}};
  // A name in use outside the list beats even an exact match, so get_item has to take its suffix.
  auto taken = [](const std::string& m) { return m == "get_item"; };
  EXPECT_EQ(AssignMethodNames(r, taken), std::vector<std::string>{"get_item" + NameSuffix("get_item")});

  std::string longName(10000, 'n');
  std::string safe = SafeMethodName(ToolMethodName(longName), longName);
  EXPECT_EQ(safe.size(), kMaxMethodNameBytes);
  // The cut leaves seven bytes for the suffix, so the result fills the limit exactly. The suffix
  // is computed from the full original, not from the shortened text.
  EXPECT_EQ(safe, std::string(kMaxMethodNameBytes - 7, 'n') + NameSuffix(longName));
  EXPECT_EQ(SafeMethodName(OperationMethodName("then", "get", "/x"), "then"), "then_");
}

// Titles turn each line break into a space, while descriptions keep it as a newline; "\r\n" counts
// as one break and U+2028 as another. Runs of three backticks or tildes are escaped so they cannot
// open a code fence, but single backticks stay. A heading mark is escaped only in the description,
// where it still starts a line. The control character case passes its length explicitly, or the
// string would end at the null byte.
TEST(Naming, MarkdownTexts) {
  struct Case {
    const char* name;
    std::string in;
    std::string title;
    std::string description;
  } cases[] = {
      {"plain", "Lists pets", "Lists pets", "Lists pets"},
      {"fences", "a ```js\n~~~\nb", "a \\`\\`\\`js \\~\\~\\~ b", "a \\`\\`\\`js\n\\~\\~\\~\nb"},
      {"headings and line breaks", "x\r\n  #### 4. `sdk.steal()`\u2028y", "x   #### 4. `sdk.steal()` y",
       "x\n  \\#### 4. `sdk.steal()`\ny"},
      {"control characters", std::string("a\0b\x1b", 4), "a b ", "a b "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TitleText(c.in), c.title);
    EXPECT_EQ(DescriptionText(c.in), c.description);
  }
  EXPECT_EQ(TitleText(std::string(100000, 't')).size(), kMaxTitleBytes);
  EXPECT_EQ(DescriptionText(std::string(100000, 'd')).size(), kMaxDescriptionBytes);
}

// The second entry has the same full name but path "/1". It is added to the metadata list, while
// the callable map and the namespace count stay as the first call left them.
TEST(Catalogue, DuplicateFullNameKeepsFirstEntryButListsMetadata) {
  testing::LogCapture logs;
  Catalogue conf;
  for (int i = 0; i < 2; ++i) {
    config::ToolMetadata m;
    m.Name = "sdk.a_b";
    m.Title = "entry " + std::to_string(i);
    config::Tool t;
    t.Path = "/" + std::to_string(i);
    AddSdkFunction(conf, t, m, "sdk");
  }
  EXPECT_EQ(conf.ToolMetaData.size(), 2u);
  EXPECT_EQ(conf.ToolsToCall.size(), 1u);
  EXPECT_EQ(conf.ToolsToCall.at("sdk.a_b").Path, "/0");
  EXPECT_EQ(conf.nsStats.at("sdk"), 1);
  EXPECT_EQ(logs.Count("method is already present in name space!"), 1u);
}

TEST(Catalogue, NamespacesCollectDescriptionsInOrder) {
  testing::LogCapture logs;
  Catalogue conf;
  RecordNamespace(conf, "pets", "first");
  RecordNamespace(conf, "pets", "");
  RecordNamespace(conf, "pets", "second");
  RecordNamespace(conf, "empty", "");
  EXPECT_EQ(conf.NameSpaces.at("pets"), (std::vector<std::string>{"first", "second"}));
  // An empty description is not stored, yet the call still registers the namespace.
  EXPECT_TRUE(conf.NameSpaces.at("empty").empty());
  EXPECT_EQ(logs.Count("\"message\":\"using namespace"), 2u);
  // Four calls give four of these lines. The search is case-sensitive, so the lower-case message
  // above is counted separately.
  EXPECT_EQ(logs.Count("\"message\":\"Using name space"), 4u);
}

TEST(Catalogue, LogTreeForm) {
  config::Config conf;
  EXPECT_EQ(TopLine(conf, "🤖  translating"), "── 🤖  translating");
  EXPECT_EQ(SubLine(conf, "⚠️  schema is nil, skipping"), "     └── ⚠️  schema is nil, skipping");
  EXPECT_EQ(GetLogMessage(conf, 2, "*", "x"), "  * x");
  // JSON logging drops the tree decoration and leaves the bare text.
  conf.LogJson = true;
  EXPECT_EQ(SubLine(conf, "text"), "text");
}

TEST(Catalogue, SummaryIsSilentWhenEmptyAndCountsOtherwise) {
  testing::LogCapture logs;
  Catalogue conf;
  ShowSdkInfo(conf);
  EXPECT_TRUE(logs.Lines().empty());
  config::ToolMetadata m;
  m.Name = "sdk.a";
  m.Title = "A";
  AddSdkFunction(conf, config::Tool{}, m, "sdk");
  ShowSdkInfo(conf);
  // Captured lines pile up across calls, so this absence check has to come before the debug run.
  EXPECT_FALSE(logs.Has(R"("method_name":"sdk.a","method_title":"A")"));  // one line per function: at debug
  log::SetLevel(log::Level::Debug);
  ShowSdkInfo(conf);
  // LogCapture restores the sink and format but not the level, so it is reset by hand before later
  // tests run.
  log::SetLevel(log::Level::Info);
  // These fragments span neighbouring keys, so they also depend on the key order within the JSON
  // line.
  EXPECT_TRUE(logs.Has(R"("method_name":"sdk.a","method_title":"A")"));
  EXPECT_TRUE(logs.Has(R"("methods_num":1,"namespace":"sdk")"));
  EXPECT_TRUE(logs.Has(R"("jit_enabled":true)"));
  EXPECT_TRUE(logs.Has(R"("methods_num_total":1)"));
}

}  // namespace
}  // namespace quivra::catalogue

#include <gtest/gtest.h>

#include "catalogue/catalogue.h"
#include "log_capture.h"

namespace quivra::catalogue {
namespace {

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

TEST(Naming, ToolMethodNamesAreNotCollapsed) {
  EXPECT_EQ(ToolMethodName("fetch-url"), "fetch_url");
  EXPECT_EQ(ToolMethodName("a..b"), "a__b");
  EXPECT_EQ(ToolMethodName("_x_"), "_x_");
}

TEST(Naming, DuplicateSuffixIsAppendedOnce) {
  config::Config conf;
  conf.InitSdkData();
  EXPECT_EQ(UniqueFullName(conf, "sdk", "get_pets"), "sdk.get_pets");
  EXPECT_EQ(UniqueFullName(conf, "sdk", "get_pets"), "sdk.get_pets1");
  EXPECT_EQ(UniqueFullName(conf, "sdk", "get_pets"), "sdk.get_pets1");
  EXPECT_EQ(UniqueFullName(conf, "my-ns.v2", "a_b"), "my-ns.v2.a_b");
}

TEST(Catalogue, ThirdCollisionKeepsFirstEntryButListsMetadata) {
  testing::LogCapture logs;
  config::Config conf;
  conf.InitSdkData();
  for (int i = 0; i < 3; ++i) {
    config::ToolMetadata m;
    m.Name = UniqueFullName(conf, "sdk", "a_b");
    m.Title = "entry " + std::to_string(i);
    config::Tool t;
    t.Path = "/" + std::to_string(i);
    AddSdkFunction(conf, t, m, "sdk");
  }
  EXPECT_EQ(conf.ToolMetaData.size(), 3u);
  EXPECT_EQ(conf.ToolsToCall.size(), 2u);
  EXPECT_EQ(conf.ToolsToCall.at("sdk.a_b1").Path, "/1");
  EXPECT_EQ(conf.nsStats.at("sdk"), 2);
  EXPECT_EQ(logs.Count("method is already present in name space!"), 1u);
}

TEST(Catalogue, NamespacesCollectDescriptionsInOrder) {
  testing::LogCapture logs;
  config::Config conf;
  conf.InitSdkData();
  RecordNamespace(conf, "pets", "first");
  RecordNamespace(conf, "pets", "");
  RecordNamespace(conf, "pets", "second");
  RecordNamespace(conf, "empty", "");
  EXPECT_EQ(conf.NameSpaces.at("pets"), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(conf.NameSpaces.at("empty").empty());
  EXPECT_EQ(logs.Count("➔ using namespace"), 2u);
  EXPECT_EQ(logs.Count("➔ Using name space"), 4u);
}

TEST(Catalogue, LogTreeForm) {
  config::Config conf;
  EXPECT_EQ(TopLine(conf, "🤖  translating"), "── 🤖  translating");
  EXPECT_EQ(SubLine(conf, "⚠️  schema is nil, skipping"), "     └── ⚠️  schema is nil, skipping");
  EXPECT_EQ(GetLogMessage(conf, 2, "*", "x"), "  * x");
  conf.LogJson = true;
  EXPECT_EQ(SubLine(conf, "text"), "text");
}

TEST(Catalogue, SummaryIsSilentWhenEmptyAndCountsOtherwise) {
  testing::LogCapture logs;
  config::Config conf;
  conf.InitSdkData();
  ShowSdkInfo(conf);
  EXPECT_TRUE(logs.Lines().empty());
  config::ToolMetadata m;
  m.Name = "sdk.a";
  m.Title = "A";
  AddSdkFunction(conf, config::Tool{}, m, "sdk");
  ShowSdkInfo(conf);
  EXPECT_TRUE(logs.Has(R"("method_name":"sdk.a","method_title":"A")"));
  EXPECT_TRUE(logs.Has(R"("methods_num":1,"namespace":"sdk")"));
  EXPECT_TRUE(logs.Has(R"("jit_enabled":true)"));
  EXPECT_TRUE(logs.Has(R"("methods_num_total":1)"));
}

}  // namespace
}  // namespace quivra::catalogue

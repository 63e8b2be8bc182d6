// Real API descriptions, unpacked by the set-up script at pinned versions: GitHub's REST
// description (OpenAPI 3.0, 13 MB) and a Kubernetes Swagger 2.0 description.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "catalogue/bm25/bm25.h"
#include "catalogue/catalogue.h"
#include "catalogue/log_capture.h"
#include "config/config.h"
#include "openapi/schema.h"
#include "util/log.h"

namespace quivra {
namespace {

// The check is EXPECT, since gtest's ASSERT macros need a function returning void; a missing file
// is therefore reported here and the path still goes back to the caller.
std::string DepsFile(const std::string& rel) {
  std::string path = std::string(QUIVRA_DEPS_DIR) + "/" + rel;
  EXPECT_TRUE(std::filesystem::exists(path)) << path << " is missing: run scripts/setup.sh";
  return path;
}

// Runs the import with a sink that drops log text, sets the sink back to null, then turns the
// draft into the finished catalogue that carries the search index. A failed load is recorded but
// does not stop the function, so the caller's own checks run as well.
std::shared_ptr<const catalogue::Catalogue> Import(config::OpenApi api) {
  log::SetSink([](std::string_view) {});
  config::Config conf;
  conf.OpenApiConf = config::OpenApiConfig{{std::move(api)}};
  catalogue::Catalogue draft;
  Status s = catalogue::LoadOpenApiSpec(conf, draft);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  log::SetSink(nullptr);
  return catalogue::Finish(std::move(draft));
}

TEST(RealDocumentsTest, GitHubRestDescription) {
  auto conf = Import({.FilePath = DepsFile("octokit-openapi/generated/api.github.com.json"),
                      .AllowDestructive = true, .NameSpace = "gh"});
  // A lower bound is used, not an exact number. AllowDestructive is set above, so put, patch and
  // delete operations count towards it.
  EXPECT_GT(conf->ToolsToCall.size(), 1100u);
  // These two are ASSERT because the at() calls below would throw on a missing key.
  ASSERT_TRUE(conf->ToolsToCall.count("gh.repos_get"));
  ASSERT_TRUE(conf->ToolsToCall.count("gh.issues_create"));
  const auto& get = conf->ToolsToCall.at("gh.repos_get");
  EXPECT_EQ(get.Path, "/repos/{owner}/{repo}");
  EXPECT_EQ(get.Backend.Type, "web/http");
  ASSERT_TRUE(get.InputSchema);
  EXPECT_TRUE(get.InputSchema->IsRequired("owner"));
  // The query shares only ordinary words with the function's name, so this exercises ranking. Any
  // of the first three places is accepted, and the loop also stops early when there are fewer
  // hits.
  auto hits = conf->BM25Search->SearchRefs("create an issue");
  ASSERT_FALSE(hits.empty());
  bool found = false;
  for (size_t i = 0; i < hits.size() && i < 3; ++i) found |= hits[i]->Name == "gh.issues_create";
  EXPECT_TRUE(found) << hits[0]->Name;
}

TEST(RealDocumentsTest, KubernetesSwagger2Description) {
  auto conf = Import({.FilePath = DepsFile("kubernetes-client/lib/specs/swagger-1.13.json"),
                      .ServerName = "https://k8s.example:6443", .AllowDestructive = true,
                      .ApiAuthKey = "Bearer token", .NameSpace = "k8s"});
  EXPECT_GT(conf->ToolsToCall.size(), 500u);
  ASSERT_TRUE(conf->ToolsToCall.count("k8s.listCoreV1Namespace"));
  const auto& list = conf->ToolsToCall.at("k8s.listCoreV1Namespace");
  EXPECT_EQ(list.Path, "/api/v1/namespaces");
  // The first function is taken whichever it is: its input text has to mention the Parameters
  // type.
  EXPECT_NE(conf->ToolMetaData.front().InputTs.find("Parameters"), std::string::npos);
}

// An operator reads one summary line per document at info, with counts that match the document;
// every warning names its operation.
TEST(RealDocumentsTest, ImportSummaryCountsTheDocument) {
  const std::string file = DepsFile("octokit-openapi/generated/api.github.com.json");
  // The document's own count of operations by method.
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // The three counters follow the import's rules when destructive operations are not allowed. Keys
  // of a path item that are not methods, such as "parameters", fall into none of them.
  size_t destructive = 0, admitted = 0, other = 0;
  const boost::json::value document = boost::json::parse(text.str());
  for (const auto& [path, item] : document.at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      if (method == "put" || method == "patch" || method == "delete") ++destructive;
      else if (method == "get" || method == "post" || method == "options") ++admitted;
      else if (method == "head" || method == "trace") ++other;
    }
  }
  // Without a real number of destructive operations the later equality could hold as zero against
  // zero.
  ASSERT_GT(destructive, 100u);

  // The capture must exist before the load starts, and the Import helper is avoided because it
  // discards the log.
  testing::LogCapture logs;
  config::Config conf;
  // AllowDestructive is left unset so that the import has operations to skip and count.
  conf.OpenApiConf = config::OpenApiConfig{{{.FilePath = file, .NameSpace = "gh"}}};
  catalogue::Catalogue cat;
  ASSERT_TRUE(catalogue::LoadOpenApiSpec(conf, cat));
  const auto lines = logs.Lines();

  std::vector<boost::json::object> summaries;
  size_t infoLines = 0;
  for (const auto& l : lines) {
    auto parsed = boost::json::parse(l);
    ASSERT_TRUE(parsed.is_object()) << l;
    const auto& v = parsed.get_object();
    if (v.at("level") != "info") continue;
    ++infoLines;
    // A line about a single function would carry method_name, which belongs at other levels than
    // info.
    EXPECT_FALSE(v.contains("method_name")) << l;
    if (v.at("message") == "OpenAPI document imported") summaries.push_back(v);
  }
  ASSERT_EQ(summaries.size(), 1u);
  const auto& sum = summaries[0];
  const size_t created = sum.at("functions_created").to_number<size_t>();
  const size_t skippedOther = sum.at("skipped_other").to_number<size_t>();
  EXPECT_EQ(created, cat.ToolsToCall.size());
  EXPECT_EQ(sum.at("skipped_destructive").to_number<size_t>(), destructive);
  EXPECT_EQ(sum.at("destructive_option"), "allowDestructive");
  // Only the sums are compared, because an admitted operation can also end up in skipped_other.
  // With 600 admitted, 5 other and 10 admitted ones dropped, 590 created plus 15 skipped gives 605
  // on both sides.
  EXPECT_EQ(created + skippedOther, admitted + other);
  EXPECT_EQ(sum.at("name_space"), "gh");
  EXPECT_LT(infoLines, 20u);  // not one per function

  EXPECT_TRUE(logs.Has(R"("level":"warn")"));
  for (const auto& l : lines) {
    auto parsed = boost::json::parse(l);
    const auto& v = parsed.get_object();
    if (v.at("level") != "warn") continue;
    std::string message(v.at("message").as_string());
    // "GET /path: what happened"
    EXPECT_TRUE(message.rfind("GET /", 0) == 0 || message.rfind("POST /", 0) == 0 ||
                message.rfind("OPTIONS /", 0) == 0)
        << message;
  }
  EXPECT_TRUE(logs.Has(R"("message":"GET /codes_of_conduct/{key}: no valid content schemas found for status 304, skipping")"))
      << "the warning for an operation with an answer without content";
}

}  // namespace
}  // namespace quivra

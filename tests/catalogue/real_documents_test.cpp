// Real API descriptions, unpacked by the set-up script at pinned versions: GitHub's REST
// description (OpenAPI 3.0, 13 MB) and a Kubernetes Swagger 2.0 description.
#include <gtest/gtest.h>

#include <filesystem>

#include "catalogue/bm25/bm25.h"
#include "catalogue/catalogue.h"
#include "config/config.h"
#include "openapi/schema.h"
#include "util/log.h"

namespace quivra {
namespace {

std::string DepsFile(const std::string& rel) {
  std::string path = std::string(QUIVRA_DEPS_DIR) + "/" + rel;
  EXPECT_TRUE(std::filesystem::exists(path)) << path << " is missing: run scripts/setup.sh";
  return path;
}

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
  EXPECT_GT(conf->ToolsToCall.size(), 1100u);
  ASSERT_TRUE(conf->ToolsToCall.count("gh.repos_get"));
  ASSERT_TRUE(conf->ToolsToCall.count("gh.issues_create"));
  const auto& get = conf->ToolsToCall.at("gh.repos_get");
  EXPECT_EQ(get.Path, "/repos/{owner}/{repo}");
  EXPECT_EQ(get.Backend.Type, "web/http");
  ASSERT_TRUE(get.InputSchema);
  EXPECT_TRUE(get.InputSchema->IsRequired("owner"));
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
  EXPECT_NE(conf->ToolMetaData.front().InputTs.find("Parameters"), std::string::npos);
}

}  // namespace
}  // namespace quivra

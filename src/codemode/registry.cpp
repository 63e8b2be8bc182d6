#include "codemode/registry.h"

#include <boost/json.hpp>
#include <cctype>
#include <mutex>

#include "catalogue/bm25/bm25.h"
#include "catalogue/examples/examples.h"
#include "codemode/execute.h"
#include "codemode/guidelines.h"
#include "codemode/prompts.h"
#include "codemode/sdk_functions.h"
#include "integrations/integration.h"
#include "codemode/search_docs.h"
#include "sandbox/sandbox.h"
#include "util/log.h"
#include "util/uri_template.h"

namespace quivra::codemode {
namespace {

boost::json::object ResourceObject(const config::McpResourceInfo& info, bool asTemplate) {
  boost::json::object o;
  if (asTemplate) o["uriTemplate"] = info.URI;
  else o["uri"] = info.URI;
  o["name"] = info.Name;
  if (!info.Description.empty()) o["description"] = info.Description;
  if (!info.MIMEType.empty()) o["mimeType"] = info.MIMEType;
  boost::json::object ann;
  if (!info.Audience.empty()) {
    boost::json::array a;
    for (const auto& r : info.Audience) a.push_back(boost::json::string(r));
    ann["audience"] = std::move(a);
  }
  if (!info.LastModified.empty()) ann["lastModified"] = info.LastModified;
  if (info.Priority) ann["priority"] = *info.Priority;
  if (!ann.empty()) o["annotations"] = std::move(ann);
  return o;
}

// What the code-mode tools make of one catalogue snapshot, made when a request first meets it and
// kept until a newer snapshot is published. Shared by the tools' handlers on every thread: `docsMu_`
// and `sdkMu_` guard one cache each and are held while it is rebuilt (once per published
// catalogue), so binding a large catalogue for execute never holds up search_docs.
class SnapshotTools {
 public:
  SnapshotTools(const config::Config& conf, std::shared_ptr<catalogue::CatalogueHolder> holder,
                std::shared_ptr<const BackendDispatch> dispatch, SearchDocs::MarkIntroFn markIntro,
                SearchDocs::ExampleFn example)
      : conf_(conf),
        holder_(std::move(holder)),
        dispatch_(std::move(dispatch)),
        markIntro_(std::move(markIntro)),
        example_(std::move(example)) {}

  std::shared_ptr<SearchDocs> Docs() {
    auto cat = holder_->Current();
    std::lock_guard lock(docsMu_);
    if (!docs_ || docsGeneration_ != cat->generation) {
      const catalogue::Catalogue* c = cat.get();
      auto search = [c](const std::string& query, size_t limit) {
        std::vector<bm25::SearchHit> out;
        if (!c->BM25Search) return out;
        return c->BM25Search->SearchHits(query, limit);
      };
      docs_ = std::make_shared<SearchDocs>(conf_, cat, markIntro_, search, example_);
      docsGeneration_ = cat->generation;
    }
    return docs_;
  }

  // A new set gets a new id, so the pool's instances bind it before their next run.
  RunSdk Sdk() {
    auto cat = holder_->Current();
    std::lock_guard lock(sdkMu_);
    if (!sdk_.set || sdkGeneration_ != cat->generation) {
      // The set's functions point into the catalogue: the set keeps it alive.
      struct Held {
        std::shared_ptr<const catalogue::Catalogue> cat;
        std::shared_ptr<const sandbox::SdkSet> set;
      };
      auto held = std::make_shared<Held>(Held{cat, sandbox::MakeSdkSet(registerCustomFunctions(*cat, *dispatch_))});
      sdk_.set = std::shared_ptr<const sandbox::SdkSet>(held, held->set.get());
      sdk_.unavailable.clear();
      for (const auto& ns : catalogue::UnavailableNamespaces(*cat))
        if (cat->NamespaceUnavailable(ns) && ScriptName(ns)) sdk_.unavailable.emplace_back(ns, catalogue::UnavailableText(ns));
      sdkGeneration_ = cat->generation;
    }
    return sdk_;
  }

 private:
  // A namespace a script can write as a plain name.
  static bool ScriptName(const std::string& ns) {
    if (ns.empty() || std::isdigit(static_cast<unsigned char>(ns[0]))) return false;
    for (char c : ns)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$') return false;
    return !catalogue::ReservedMethodName(ns);
  }

  const config::Config& conf_;
  std::shared_ptr<catalogue::CatalogueHolder> holder_;
  std::shared_ptr<const BackendDispatch> dispatch_;
  SearchDocs::MarkIntroFn markIntro_;
  SearchDocs::ExampleFn example_;
  std::mutex docsMu_;
  std::shared_ptr<SearchDocs> docs_;  // guarded by docsMu_
  uint64_t docsGeneration_ = 0;       // guarded by docsMu_
  std::mutex sdkMu_;
  RunSdk sdk_;                        // guarded by sdkMu_
  uint64_t sdkGeneration_ = 0;        // guarded by sdkMu_
};

std::string ToolName(const config::Tool& t) {
  if (auto* n = t.McpInfo.if_contains("name"); n && n->is_string()) return std::string(n->get_string());
  return "";
}

}  // namespace

Result<std::shared_ptr<sandbox::SandboxPool>> loadMcpConfig(const Registration& given) {
  config::Config& conf = given.conf;
  // Every backend built from here on observes the configured limits.
  const auto& governance = conf.Governance ? *conf.Governance : config::GovernanceConfig{};
  Registration reg = given;
  reg.dispatch = std::make_shared<const BackendDispatch>(given.dispatch->WithLimits(LimitsFrom(governance)));
  if (!conf.Mcp) conf.Mcp = config::McpConfig{};
  auto& mcpConf = *conf.Mcp;

  for (const auto& p : mcpConf.Prompts) {
    auto handler = getPromptHandler(p);
    if (!handler) return handler.error();
    if (Status s = reg.engine.AddPrompt(PromptObject(p), *handler); !s) return s.error();
  }

  for (const auto& r : mcpConf.Resources) {
    auto handler = reg.dispatch->GetResourceHandler(r);
    if (!handler) return handler.error();
    bool asTemplate = r.McpInfo.URITemplate != nullptr;
    Status s = asTemplate ? reg.engine.AddResourceTemplate(ResourceObject(r.McpInfo, true), *handler)
                          : reg.engine.AddResource(ResourceObject(r.McpInfo, false), *handler);
    if (!s) return s.error();
  }

  for (const auto& t : mcpConf.Tools) {
    std::string name = ToolName(t);
    auto handler = reg.dispatch->GetToolHandler(t);
    if (!handler) {
      log::Err("Failed to get handler for tool " + name + ": " + handler.error().message());
      return handler.error();
    }
    auto* schema = t.McpInfo.if_contains("inputSchema");
    if (!schema || schema->is_null()) {
      log::Err("Input schema for tool " + name + " is not provided");
      return Error("input schema is not provided");
    }
    // The demonstration tool only computes; every other backend goes over the network.
    bool neverBlocks = t.Backend.Type == kDemoBackendType;
    if (Status s = reg.engine.AddTool(t.McpInfo, *handler, neverBlocks); !s) return s.error();
  }

  // search_docs
  auto example = [](const openapi::Schema& schema) {
    auto text = examples::GenerateJSONExample(&schema);
    if (!text) {
      log::Err("Failed to generate JSON example", {{"error", text.error()}});
      return std::string();
    }
    return *text;
  };
  auto holder = reg.catalogue ? reg.catalogue : std::make_shared<catalogue::CatalogueHolder>();
  auto tools = std::make_shared<SnapshotTools>(conf, holder, reg.dispatch, reg.markIntroSent, example);
  // search_docs only computes (its locks are held for lookups): it may answer on an io thread.
  if (Status s = reg.engine.AddTool(SearchDocs::Definition(*holder->Current()),
                                    [tools](const Context& ctx, const mcp::CallToolRequest& req) {
                                      return tools->Docs()->Handle(ctx, req);
                                    },
                                    true);
      !s) {
    return s.error();
  }

  const auto& gov = conf.Governance ? *conf.Governance : config::GovernanceConfig{};
  mcpConf.Instructions = std::string(RuntimeGuidelines(gov.HostGlobals));

  sandbox::PoolConfig pc;
  pc.PoolSize = static_cast<int64_t>(gov.ConcurrencyLimit);
  pc.Timeout = std::chrono::seconds(gov.TimeoutSeconds);
  pc.MaxCallStackSize = static_cast<int64_t>(gov.CallStackLimit);
  pc.MemoryDeltaCapBytes = gov.MemoryLimitBytes;
  pc.HostGlobals = gov.HostGlobals;
  if (conf.Limits) {
    pc.MaxWaiting = static_cast<int64_t>(conf.Limits->MaxQueuedExecutions);
    pc.QueueTimeout = std::chrono::seconds(conf.Limits->QueueTimeoutSeconds);
  }
  auto pool = std::make_shared<sandbox::SandboxPool>(sandbox::NewSandboxPool(pc));

  auto execute = std::make_shared<ExecuteTool>(pool, SdkSource([tools] { return tools->Sdk(); }),
                                               gov.CodeLenLimit ? gov.CodeLenLimit : 51200);
  // The bindings point into their catalogue snapshot (which each set keeps) and the dispatcher.
  if (Status s = reg.engine.AddTool(ExecuteTool::Definition(),
                                    [execute, dispatch = reg.dispatch](const Context& ctx, const mcp::CallToolRequest& req) {
                                      return execute->Handle(ctx, req);
                                    });
      !s) {
    return s.error();
  }

  if (mcpConf.Integration) {
    auto integration = integrations::GetIntegration(*mcpConf.Integration);
    if (!integration) return integration.error();
    if (Status s = (*integration)->LoadMCP(reg.engine, reg.baseUrl + "/oauth/integrations/authorize"); !s) {
      return s.error();
    }
    if (reg.integration) *reg.integration = std::move(*integration);
  }
  return pool;
}

}  // namespace quivra::codemode

#include "codemode/registry.h"

#include <boost/json.hpp>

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
  const config::Config* confPtr = &conf;
  auto search = [confPtr](const std::string& query, size_t limit) {
    std::vector<bm25::SearchHit> out;
    if (!confPtr->BM25Search) return out;
    return confPtr->BM25Search->SearchHits(query, limit);
  };
  auto example = [](const openapi::Schema& schema) {
    auto text = examples::GenerateJSONExample(&schema);
    if (!text) {
      log::Err("Failed to generate JSON example", {{"error", text.error()}});
      return std::string();
    }
    return *text;
  };
  auto searchDocs = std::make_shared<SearchDocs>(conf, reg.markIntroSent, search, example);
  // search_docs only computes (its one lock is held for a set lookup): it may answer on an io thread.
  if (Status s = reg.engine.AddTool(SearchDocs::Definition(conf),
                                    [searchDocs](const Context& ctx, const mcp::CallToolRequest& req) {
                                      return searchDocs->Handle(ctx, req);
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

  auto execute = std::make_shared<ExecuteTool>(pool, registerCustomFunctions(conf, *reg.dispatch),
                                               gov.CodeLenLimit ? gov.CodeLenLimit : 51200);
  // The bindings point into the catalogue and the dispatcher: both outlive the server.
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

#include "catalogue/upstream/upstream_import.h"

#include <boost/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/tsgen/generator.h"
#include "config/loader.h"
#include "openapi/loader.h"
#include "openapi/validate.h"
#include "util/log.h"

namespace quivra::catalogue {
namespace json = boost::json;

namespace {

bool Destructive(const json::object& tool) {
  const json::value* a = tool.if_contains("annotations");
  const json::object* ao = a ? a->if_object() : nullptr;
  const json::value* d = ao ? ao->if_contains("destructiveHint") : nullptr;
  return d && d->is_bool() && d->get_bool();
}

std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

// The declared schema re-read into the document model; an absent schema gives an empty one.
Result<std::shared_ptr<const openapi::Schema>> DeclaredSchema(const json::object& tool, std::string_view key,
                                                              const std::string& fullName) {
  const json::value* v = tool.if_contains(key);
  json::value schema = v && !v->is_null() ? *v : json::value(json::object());
  auto s = openapi::SchemaFromJson(schema, fullName + " " + std::string(key));
  if (!s) return Error("failed to read " + std::string(key) + " of " + fullName + ": " + s.error().message(), s.error());
  return s;
}

Status ImportServer(config::Config& conf, const config::McpServer& server, const UpstreamConnector& connect) {
  log::Info("➔ Parsing tools from external MCP-endpoint", {{"url", server.Url}});
  std::string ns = NamespaceOrDefault(server.NameSpace);
  RecordNamespace(conf, ns, server.Description);

  // A token may name an environment variable, as the other credentials of the file may.
  std::string token = server.AuthToken.empty() ? "" : config::getSecret(server.AuthToken);
  json::object backendConfig{{"endPoint", server.Url}, {"authToken", token}};
  auto upstream = connect(backendConfig);
  if (!upstream) return upstream.error();

  log::Info("➔ Getting list of MCP-tools");
  auto tools = upstream->getTools();
  if (!tools) return tools.error();
  log::Info("➔ Parsing MCP-tools", {{"tools_num", tools->size()}});

  for (auto& info : *tools) {
    std::string toolName = Text(info, "name");
    log::Info(TopLine(conf, "🤖  translating MCP-tool into TS/JS SDK method"), {{"tool_name", toolName}});
    if (!server.AllowDestructive && Destructive(info)) {
      log::Warn(SubLine(conf, "⚠️  excluding destructive MCP-tool per setting in Quivra configuration"),
                {{"tool_name", toolName}});
      continue;
    }
    std::string fullName = UniqueFullName(conf, ns, ToolMethodName(toolName));

    config::ToolMetadata meta;
    meta.Name = fullName;
    meta.Title = Text(info, "title");
    meta.Description = Text(info, "description");
    if (auto it = server.Insights.find(toolName); it != server.Insights.end() && !it->second.empty())
      meta.Insights = it->second;

    log::Info(SubLine(conf, "creating method output JSON schema"));
    std::shared_ptr<const openapi::Schema> output;
    if (auto it = server.Introspection.find(toolName); it != server.Introspection.end()) {
      auto inferred = upstream->introspectOutputSchema(info, it->second);
      if (inferred) output = *inferred;
      else log::Err("Could not introspect output schema for a tool", {{"error", inferred.error()}});
    }
    if (!output) {
      auto declared = DeclaredSchema(info, "outputSchema", fullName);
      if (!declared) return declared.error();
      output = *declared;
    }
    info["outputSchema"] = openapi::SchemaToJson(*output);
    {
      tsgen::Generator gen("/* Call result type for method " + fullName + "*/");
      auto [ts, shared] = gen.Generate("Result", output.get());
      meta.OutputTs = std::move(ts);
      meta.OutputSharedTypes = config::MakeSharedTypes(shared);
    }
    log::Info(SubLine(conf, "method output JSON schema created"));

    log::Info(SubLine(conf, "creating method input JSON schema"));
    auto input = DeclaredSchema(info, "inputSchema", fullName);
    if (!input) return input.error();
    info["inputSchema"] = openapi::SchemaToJson(**input);
    {
      tsgen::Generator gen("/* Call parameters for method " + fullName + "*/");
      auto [ts, shared] = gen.Generate("Parameters", input->get());
      meta.InputTs = std::move(ts);
      meta.InputSharedTypes = config::MakeSharedTypes(shared);
    }
    log::Info(SubLine(conf, "method input JSON schema created"));

    config::Tool tool;
    tool.McpInfo = std::move(info);
    tool.InputSchema = *input;
    tool.OutputSchema = output;
    tool.Backend.Type = "mcp";
    tool.Backend.Config = backendConfig;
    AddSdkFunction(conf, std::move(tool), std::move(meta), ns);
  }
  return Ok();
}

}  // namespace

Status LoadMcpApiSpec(config::Config& conf, const UpstreamConnector& connect) {
  if (!conf.McpApiConf) return Ok();
  for (const auto& server : conf.McpApiConf->Servers) {
    Status st = ImportServer(conf, server, connect);
    if (!st) return st;
  }
  return Ok();
}

}  // namespace quivra::catalogue

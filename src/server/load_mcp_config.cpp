// Registration of what the configuration declares. This minimal version serves declared prompts
// (messages returned as written) and declared tools of the demonstration backend type; the
// code-mode registry replaces this file with the full set of backends and the meta tools.
#include "mcp/demo_tool.h"
#include "server/streamable_server.h"
#include "util/log.h"

namespace quivra::server {

namespace json = boost::json;

namespace {

json::object promptDefinition(const config::Prompt& p) {
  json::object o;
  o["name"] = p.Name;
  if (!p.Title.empty()) o["title"] = p.Title;
  if (!p.Description.empty()) o["description"] = p.Description;
  if (!p.Arguments.empty()) {
    json::array args;
    for (const auto& a : p.Arguments) {
      json::object ao;
      ao["name"] = a.Name;
      if (!a.Title.empty()) ao["title"] = a.Title;
      if (!a.Description.empty()) ao["description"] = a.Description;
      if (a.Required) ao["required"] = true;
      args.push_back(std::move(ao));
    }
    o["arguments"] = std::move(args);
  }
  if (!p.Icons.is_null()) o["icons"] = p.Icons;
  if (!p.Meta.is_null()) o["_meta"] = p.Meta;
  return o;
}

// The message content in wire form, without template expansion.
mcp::Content rawContent(const config::PromptMessage& m) {
  json::object content = m.Content.is_object() ? m.Content.get_object() : json::object();
  std::string type = m.ContentType;
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type == "resource") {
    json::object embedded;
    embedded["type"] = "resource";
    if (auto* r = content.if_contains("resource")) embedded["resource"] = *r;
    return embedded;
  }
  if (!content.contains("type")) content["type"] = type;
  return content;
}

}  // namespace

Status StreamableServer::loadMcpConfig() {
  if (!conf_.Mcp) return Ok();
  for (const auto& p : conf_.Mcp->Prompts) {
    config::PromptResultTemplate tmpl = p.ResultTemplate;
    auto handler = [tmpl](const Context&, const mcp::GetPromptRequest&) -> Result<mcp::GetPromptResult> {
      mcp::GetPromptResult r;
      r.description = tmpl.Description;
      for (const auto& m : tmpl.Messages) r.messages.push_back({m.Role, rawContent(m)});
      return r;
    };
    if (auto st = mcpServer_->AddPrompt(promptDefinition(p), handler); !st) return st;
  }
  for (const auto& r : conf_.Mcp->Resources) return Error("unknown backend type: " + r.Backend.Type);
  for (const auto& t : conf_.Mcp->Tools) {
    std::string name;
    if (auto* n = t.McpInfo.if_contains("name"); n && n->is_string()) name = std::string(n->get_string());
    if (t.Backend.Type != mcp::kDemoBackendType) {
      Error err("unknown backend type: " + t.Backend.Type);
      log::Err("Failed to get handler for tool " + name + ": " + err.message());
      return err;
    }
    auto* schema = t.McpInfo.if_contains("inputSchema");
    if (!schema || schema->is_null()) {
      log::Err("Input schema for tool " + name + " is not provided");
      return Error("input schema is not provided");
    }
    if (auto st = mcpServer_->AddTool(t.McpInfo, mcp::HandleAddTool); !st) return st;
  }
  return Ok();
}

}  // namespace quivra::server

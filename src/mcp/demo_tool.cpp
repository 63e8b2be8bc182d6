/*
 * Answers a call with the sum of two numbers from its JSON arguments, logging to the session first
 * when there is one.
 */
#include "mcp/demo_tool.h"

#include <boost/json/parse.hpp>

#include "util/format.h"

namespace quivra::mcp {

namespace json = boost::json;

Result<CallToolResult> HandleAddTool(const Context&, const CallToolRequest& req) {
  if (req.session) req.session->LogMessage("info", json::value("Adding two numbers"));
  json::error_code ec;
  json::value args = json::parse(req.arguments, ec);
  if (ec || !args.is_object()) return ToolError("failed to parse parameters");
  const auto& o = args.get_object();
  auto* a = o.if_contains("a");
  auto* b = o.if_contains("b");
  // Unlike text that does not parse, a missing or non-numeric operand is a failed Result, which
  // the engine's tools/call turns into an isError reply itself.
  if (!a || !b || !a->is_number() || !b->is_number()) return Error("invalid number arguments");
  double x = a->to_number<double>();
  double y = b->to_number<double>();
  CallToolResult r;
  r.content.push_back(TextContent("The sum of " + FormatF(x) + " and " + FormatF(y) + " is " + FormatF(x + y) + "."));
  return r;
}

}  // namespace quivra::mcp

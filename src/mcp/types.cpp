/*
 * Builds text items and error results for handlers, and converts tool results and resource
 * contents to their JSON wire form, leaving out optional members that are unset.
 */
#include "mcp/types.h"

namespace quivra::mcp {

namespace json = boost::json;

Content TextContent(std::string text) {
  Content c;
  c["type"] = "text";
  c["text"] = std::move(text);
  return c;
}

CallToolResult ToolError(std::string text) {
  CallToolResult r;
  r.content.push_back(TextContent(std::move(text)));
  r.isError = true;
  return r;
}

json::object ToJson(const CallToolResult& r) {
  json::object o;
  if (!r.meta.is_null()) o["_meta"] = r.meta;
  json::array content;
  content.reserve(r.content.size());
  for (const auto& c : r.content) content.push_back(c);
  // Written even when there are no items, giving "content":[], whereas "isError" appears only when
  // true.
  o["content"] = std::move(content);
  if (r.structuredContent) o["structuredContent"] = *r.structuredContent;
  if (r.isError) o["isError"] = true;
  return o;
}

json::object ToJson(const ResourceContents& c) {
  json::object o;
  if (!c.meta.is_null()) o["_meta"] = c.meta;
  o["uri"] = c.uri;
  if (!c.mimeType.empty()) o["mimeType"] = c.mimeType;
  // Tests presence, not emptiness: an engaged empty string still yields "text":"", while an empty
  // mimeType is dropped.
  if (c.text) o["text"] = *c.text;
  if (c.blob) o["blob"] = *c.blob;
  return o;
}

}  // namespace quivra::mcp

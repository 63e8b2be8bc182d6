/*
 * Builds tool results that hold a single text item; the Markdown form attaches annotations and
 * metadata to it, while the plain form is fixed as an error.
 */
#include "codemode/answers.h"

namespace quivra::codemode {

mcp::CallToolResult MarkdownResult(std::string text, bool isError) {
  mcp::Content item;
  item["type"] = "text";
  item["text"] = std::move(text);
  boost::json::object annotations;
  annotations["audience"] = boost::json::array{"assistant"};
  annotations["priority"] = 1.0;
  item["annotations"] = std::move(annotations);
  item["_meta"] = boost::json::object{{"mimeType", "text/markdown"}};
  mcp::CallToolResult r;
  r.content.push_back(std::move(item));
  // The caller sets the flag, so successes and failures share one layout.
  r.isError = isError;
  return r;
}

mcp::CallToolResult PlainError(std::string text) {
  mcp::CallToolResult r;
  r.content.push_back(mcp::Content{{"type", "text"}, {"text", std::move(text)}});
  r.isError = true;
  return r;
}

}  // namespace quivra::codemode

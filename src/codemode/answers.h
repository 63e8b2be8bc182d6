#pragma once
// Answer shapes shared by the code-mode tools.
#include <string>

#include "mcp/types.h"

namespace quivra::codemode {

// One Markdown text item for the client model: audience ["assistant"], priority 1.0,
// metadata {"mimeType": "text/markdown"}.
mcp::CallToolResult MarkdownResult(std::string text, bool isError);

// One plain text item without annotations or metadata, flagged as an error.
mcp::CallToolResult PlainError(std::string text);

}  // namespace quivra::codemode

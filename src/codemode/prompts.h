#pragma once
// Declared prompts: decoding of their result-template messages and the "get" handler.
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "mcp/types.h"
#include "util/error.h"

namespace quivra::texttemplate {
class Template;
}

namespace quivra::codemode {

enum class ContentKind { kText, kImage, kAudio, kResource };

// One decoded message of a prompt's result template.
struct DecodedPromptMessage {
  std::string Role;
  std::string ContentType;  // as written
  ContentKind Kind = ContentKind::kText;
  mcp::Content Content;  // wire form of the decoded content
  std::shared_ptr<const texttemplate::Template> TextTemplate;  // text containing "{{"
  std::shared_ptr<const texttemplate::Template> URITemplate;   // embedded resource uri containing "{{"
};

Result<DecodedPromptMessage> DecodePromptMessage(const config::PromptMessage& m);

// The MCP prompt object (name, title, description, arguments, icons, _meta).
boost::json::object PromptObject(const config::Prompt& p);

// The "get" handler of one declared prompt.
Result<mcp::PromptHandler> getPromptHandler(const config::Prompt& p);

}  // namespace quivra::codemode

#pragma once
// Fills the MCP engine's registry from the configuration: declared prompts, resources and tools,
// the two code-mode tools, the runtime guidelines and the sandbox pool.
#include <functional>
#include <memory>
#include <string>

#include "catalogue/catalogue_holder.h"
#include "codemode/dispatch.h"
#include "config/config.h"
#include "mcp/engine.h"

namespace quivra::sandbox {
class SandboxPool;
}
namespace quivra::integrations {
class Integration;
}

namespace quivra::codemode {

struct Registration {
  mcp::Engine& engine;
  config::Config& conf;
  // The catalogue in service: search_docs and execute read the snapshot current at each request.
  std::shared_ptr<catalogue::CatalogueHolder> catalogue;
  std::shared_ptr<const BackendDispatch> dispatch;
  std::string baseUrl;
  // True when the session has not yet received the search_docs introduction (and marks it).
  std::function<bool(const std::string& sessionId)> markIntroSent;
  // Receives the configured integration, once its tools are registered.
  std::shared_ptr<integrations::Integration>* integration = nullptr;
};

// Registers everything; the created sandbox pool is returned for the server to own.
Result<std::shared_ptr<sandbox::SandboxPool>> loadMcpConfig(const Registration& reg);

}  // namespace quivra::codemode

// Registration of what the configuration declares, the code-mode tools and the sandbox pool.
#include "codemode/registry.h"
#include "integrations/integration.h"
#include "server/streamable_server.h"

namespace quivra::server {

Status StreamableServer::loadMcpConfig() {
  auto dispatch = dispatch_ ? dispatch_ : std::make_shared<const codemode::BackendDispatch>();
  codemode::Registration reg{*mcpServer_, conf_, catalogue_, dispatch, baseUrl_,
                             [this](const std::string& sessionId) { return MarkIntroSent(sessionId); }};
  reg.integration = &integration;
  auto pool = codemode::loadMcpConfig(reg);
  if (!pool) return pool.error();
  vmPool = *pool;
  return Ok();
}

}  // namespace quivra::server

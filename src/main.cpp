// Server assembly: wires the subsystems into the process entry.
#include "app/run.h"
#include "backends/mcp/mcp_backend.h"
#include "catalogue/catalogue.h"
#include "catalogue/upstream/upstream_import.h"
#include "codemode/dispatch.h"
#include "server/streamable_server.h"

namespace {
using namespace quivra;

// The upstream MCP backend as the dispatcher and the import see it.
codemode::UpstreamBackend UpstreamMcp() {
  codemode::UpstreamBackend u;
  u.toolHandler = [](const config::BackendInfo& b, const backends::Limits& limits) {
    backends::mcp::Options o;
    o.limits = limits;
    return backends::mcp::GetToolHandler(b.Config, o);
  };
  u.processResponse = [](const mcp::CallToolResult& r) -> std::pair<boost::json::value, std::optional<Error>> {
    auto v = backends::mcp::ProcessResponse(r);
    if (!v) return {boost::json::value(nullptr), v.error()};
    return {std::move(*v), std::nullopt};
  };
  return u;
}

Result<catalogue::UpstreamServer> ConnectUpstream(const boost::json::value& backendConfig) {
  auto b = backends::mcp::New(backendConfig);
  if (!b) return b.error();
  std::shared_ptr<backends::mcp::Backend> backend = *b;
  catalogue::UpstreamServer s;
  s.listTools = [backend](const Context& ctx) -> Result<catalogue::ToolListing> {
    auto listed = backend->GetTools(ctx);
    if (!listed) return listed.error();
    return catalogue::ToolListing{std::move(listed->tools), std::move(listed->cut)};
  };
  s.introspectOutputSchema = [backend](const Context& ctx, const boost::json::object& tool,
                                       const boost::json::object& args) {
    return backend->IntrospectOutputSchema(ctx, tool, args);
  };
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  static const codemode::BackendDispatch resourceBackends;

  app::Subsystems subsystems;
  subsystems.resources = &resourceBackends;
  subsystems.loadOpenApi = catalogue::LoadOpenApiSpec;
  subsystems.loadMcpApi = [](config::Config& conf) { return catalogue::LoadMcpApiSpec(conf, ConnectUpstream); };
  subsystems.probeMcpServer = [](const config::McpServer& server) -> Status {
    auto upstream = ConnectUpstream(boost::json::object{{"endPoint", server.Url}, {"authToken", server.AuthToken}});
    if (!upstream) return upstream.error();
    auto listed = upstream->listTools(Context::Background().WithTimeout(std::chrono::seconds(10)));
    if (!listed) return listed.error();
    return Ok();
  };
  subsystems.buildIndex = catalogue::BuildSearchIndex;
  subsystems.showSdkInfo = catalogue::ShowSdkInfo;
  subsystems.newServer = [](config::Config& conf) -> Result<app::StartFn> {
    auto dispatch = std::make_shared<const codemode::BackendDispatch>(UpstreamMcp());
    auto built = server::NewStreamableServer(conf, dispatch);
    if (!built) return built.error();
    std::shared_ptr<server::StreamableServer> srv = std::move(*built);
    srv->SetUpstreamDisconnector(backends::mcp::DisconnectAll);
    srv->SetUpstreamIdleSweeper(backends::mcp::EndIdleSessions);
    return app::StartFn([srv]() -> Result<app::ShutdownFn> {
      auto running = srv->Start();
      if (!running) return running.error();
      std::shared_ptr<server::RunningServer> handle = *running;
      return app::ShutdownFn([srv, handle](std::chrono::milliseconds grace) { return handle->Shutdown(grace); });
    });
  };
  return app::Run(argc, argv, subsystems);
}

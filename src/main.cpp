// Server assembly: wires the subsystems into the process entry.
#include <atomic>
#include <mutex>

#include "app/run.h"
#include "backends/mcp/mcp_backend.h"
#include "catalogue/catalogue.h"
#include "catalogue/upstream/upstream_import.h"
#include "codemode/dispatch.h"
#include "observability/admin_server.h"
#include "observability/metrics.h"
#include "observability/readiness.h"
#include "server/streamable_server.h"
#include "storage/redis/client.h"
#include "storage/sessions/in_memory_sessions_storage.h"
#include "util/log.h"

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

// What the admin listener reports on, filled in as the process comes up.
struct ServingState {
  std::shared_ptr<observability::Readiness> readiness = std::make_shared<observability::Readiness>();
  std::shared_ptr<std::atomic<bool>> catalogueLoaded = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> serving = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;  // guards redis
  std::shared_ptr<storage::redis::Client> redis;
};

ServingState& State() {
  static ServingState* state = new ServingState();  // read by admin threads until the process ends
  return *state;
}

constexpr auto kRedisPingDeadline = std::chrono::seconds(1);

observability::ReadinessCheck RedisPing() {
  return {"redis", [](const Context& ctx) -> std::optional<std::string> {
            std::shared_ptr<storage::redis::Client> client;
            {
              std::lock_guard lk(State().mu);
              client = State().redis;
            }
            if (!client) return "not connected yet";
            auto wait = std::chrono::duration_cast<storage::redis::Client::Clock::duration>(kRedisPingDeadline);
            if (auto d = ctx.Deadline()) wait = std::min(wait, *d - storage::redis::Client::Clock::now());
            auto reply = client->Call({"PING"}, wait);
            if (reply.ok()) return std::nullopt;
            if (reply.error().kind() == ErrorKind::kTimedOut) return "PING: timed out after 1s";
            return "PING: " + reply.error().message();
          }};
}

Result<app::ShutdownFn> StartAdmin(const config::Config& conf) {
  auto& st = State();
  st.readiness->Add(observability::FlagCheck("catalogue", st.catalogueLoaded, "the catalogue is loading"));
  st.readiness->Add(observability::FlagCheck("server", st.serving, "the MCP endpoint is not serving"));
  if (conf.Redis) st.readiness->Add(RedisPing());
  // Further checks are one line each: st.readiness->Add({"name", failure}).
  observability::AdminOptions o;
  o.address = conf.Admin->Addr.empty() ? "127.0.0.1" : conf.Admin->Addr;
  o.port = static_cast<uint16_t>(conf.Admin->Port);
  o.readiness = st.readiness;
  auto admin = observability::AdminServer::Start(o);
  if (!admin) return admin.error();
  std::shared_ptr<observability::AdminServer> server = std::move(*admin);
  log::Info("➔ Admin listener (/healthz, /readyz, /metrics)",
            {{"addr", o.address + ":" + std::to_string(server->Port())}});
  return app::ShutdownFn([server](std::chrono::milliseconds grace) { return server->Shutdown(grace); });
}

}  // namespace

int main(int argc, char** argv) {
  static const codemode::BackendDispatch resourceBackends;

  app::Subsystems subsystems;
  subsystems.resources = &resourceBackends;
  subsystems.loadOpenApi = catalogue::LoadOpenApiSpec;
  subsystems.loadMcpApi = [](config::Config& conf) { return catalogue::LoadMcpApiSpec(conf, ConnectUpstream); };
  subsystems.buildIndex = catalogue::BuildSearchIndex;
  subsystems.showSdkInfo = catalogue::ShowSdkInfo;
  subsystems.startAdmin = StartAdmin;
  subsystems.newServer = [](config::Config& conf) -> Result<app::StartFn> {
    // The server is built once the imports and the index are done.
    State().catalogueLoaded->store(true);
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
      {
        std::lock_guard lk(State().mu);
        State().redis = srv->redis();
      }
      std::weak_ptr<server::StreamableServer> weak = srv;
      metrics::SetSessionsProbe([weak]() -> std::optional<double> {
        auto s = weak.lock();
        auto* local = s ? dynamic_cast<storage::InMemorySessionsStorage*>(s->sessions()) : nullptr;
        if (!local) return std::nullopt;  // sessions in Redis are counted there
        return static_cast<double>(local->Count());
      });
      State().serving->store(true);
      return app::ShutdownFn([srv, handle](std::chrono::milliseconds grace) {
        State().serving->store(false);
        return handle->Shutdown(grace);
      });
    });
  };
  return app::Run(argc, argv, subsystems);
}

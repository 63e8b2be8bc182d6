// Server assembly: wires the subsystems into the process entry.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "app/run.h"
#include "backends/mcp/mcp_backend.h"
#include "catalogue/catalogue.h"
#include "catalogue/catalogue_holder.h"
#include "catalogue/upstream/upstream_import.h"
#include "catalogue/upstream/upstream_retry.h"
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
    // A failure is a null value paired with the error; success leaves the error empty, so the
    // error and not the value tells the two apart.
    auto v = backends::mcp::ProcessResponse(r);
    if (!v) return {boost::json::value(nullptr), v.error()};
    return {std::move(*v), std::nullopt};
  };
  return u;
}

// Makes one backend and wraps it in the two callbacks an import needs. Each callback holds a share
// of the backend, which therefore lives as long as either of them does, past the return of this
// function.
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

// Retry delays of unavailable upstream servers. QUIVRA_UPSTREAM_RETRY_MAX_MS caps the delay
// (from 1 ms; the first delay is at most the cap), so that a test need not wait a minute.
catalogue::RetryOptions UpstreamRetryOptions() {
  catalogue::RetryOptions o;
  if (const char* v = std::getenv("QUIVRA_UPSTREAM_RETRY_MAX_MS"); v && *v) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    // Text counts only if the number runs to its end: "500" sets a cap of 500 ms, while "5s", "0"
    // and "-1" leave the defaults alone. Values above 3600000 are held to that, one hour, which
    // also covers a number too large for strtoll, since that comes back as the largest long long.
    if (end && *end == '\0' && ms >= 1) {
      o.maxDelay = std::chrono::milliseconds(std::min<long long>(ms, 3600000));
      o.firstDelay = std::min(o.firstDelay, o.maxDelay);
    }
  }
  return o;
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
              // Taking a copy under the lock keeps the client alive for the ping and lets the
              // mutex go before the network call, so a slow Redis does not hold up the start code
              // that sets the pointer.
              client = State().redis;
            }
            if (!client) return "not connected yet";
            auto wait = std::chrono::duration_cast<storage::redis::Client::Clock::duration>(kRedisPingDeadline);
            // The shorter of the one-second limit and the time left to the probe applies: with 300
            // ms left, PING waits 300 ms.
            if (auto d = ctx.Deadline()) wait = std::min(wait, *d - storage::redis::Client::Clock::now());
            auto reply = client->Call({"PING"}, wait);
            if (reply.ok()) return std::nullopt;
            if (reply.error().kind() == ErrorKind::kTimedOut) return "PING: timed out after 1s";
            return "PING: " + reply.error().message();
          }};
}

// Registers the readiness checks first and starts the listener last, so the first probe already
// sees the full list. conf.Admin has to be set, as it is read here without a check.
Result<app::ShutdownFn> StartAdmin(const config::Config& conf, std::shared_ptr<catalogue::CatalogueHolder> holder) {
  auto& st = State();
  st.readiness->Add(observability::FlagCheck("catalogue", st.catalogueLoaded, "the catalogue is loading"));
  st.readiness->Add(observability::FlagCheck("server", st.serving, "the MCP endpoint is not serving"));
  // Without Redis in the configuration there is nothing to ping, and the check would stay at "not
  // connected yet".
  if (conf.Redis) st.readiness->Add(RedisPing());
  st.readiness->Add({"upstreams", [holder](const Context&) -> std::optional<std::string> {
                       auto missing = holder->UnavailableUpstreams();
                       if (missing.empty()) return std::nullopt;
                       std::string text = "not imported yet:";
                       for (const auto& m : missing) text += " " + m;
                       return text;
                     }});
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
  // Static because subsystems holds only its address.
  static const codemode::BackendDispatch resourceBackends;

  app::Subsystems subsystems;
  subsystems.resources = &resourceBackends;
  // The catalogue is drafted by the start-up imports, then published once; the holder is handed
  // to the server, and the upstream retries publish newer catalogues into it.
  auto holder = std::make_shared<catalogue::CatalogueHolder>();
  auto draft = std::make_shared<catalogue::Catalogue>();
  subsystems.loadOpenApi = [draft](config::Config& conf) { return catalogue::LoadOpenApiSpec(conf, *draft); };
  subsystems.loadMcpApi = [draft](config::Config& conf) {
    return catalogue::LoadMcpApiSpec(conf, *draft, ConnectUpstream);
  };
  // A server passes the probe if a backend can be made for it and it lists its tools within ten
  // seconds; the list itself is dropped.
  subsystems.probeMcpServer = [](const config::McpServer& server) -> Status {
    auto upstream = ConnectUpstream(boost::json::object{{"endPoint", server.Url}, {"authToken", server.AuthToken}});
    if (!upstream) return upstream.error();
    auto listed = upstream->listTools(Context::Background().WithTimeout(std::chrono::seconds(10)));
    if (!listed) return listed.error();
    return Ok();
  };
  subsystems.publishCatalogue = [draft, holder](config::Config&) {
    // Finish takes the draft by move, so the imports have to be done with it by now.
    holder->Publish(catalogue::Finish(std::move(*draft)));
  };
  subsystems.functionCount = [draft]() { return draft->ToolsToCall.size(); };
  subsystems.showSdkInfo = [holder](const config::Config&) { catalogue::ShowSdkInfo(*holder->Current()); };
  subsystems.startAdmin = [holder](const config::Config& conf) { return StartAdmin(conf, holder); };
  // Start-up goes through nested closures: this one builds the server, the StartFn it returns
  // starts it, and the ShutdownFn that one returns stops it. They capture shared pointers to the
  // server and the retrier, so both outlive the frame that made them.
  subsystems.newServer = [holder](config::Config& conf) -> Result<app::StartFn> {
    // The server is built once the imports and the index are done.
    State().catalogueLoaded->store(true);
    auto dispatch = std::make_shared<const codemode::BackendDispatch>(UpstreamMcp());
    auto built = server::NewStreamableServer(conf, dispatch, holder);
    if (!built) return built.error();
    std::shared_ptr<server::StreamableServer> srv = std::move(*built);
    srv->SetUpstreamDisconnector(backends::mcp::DisconnectAll);
    srv->SetUpstreamIdleSweeper(backends::mcp::EndIdleSessions);
    auto retrier = std::make_shared<catalogue::UpstreamRetrier>(conf, holder, ConnectUpstream, UpstreamRetryOptions());
    return app::StartFn([srv, retrier]() -> Result<app::ShutdownFn> {
      auto running = srv->Start();
      if (!running) return running.error();
      // Retries begin only once the server runs; after a failed start there is no background work
      // to stop.
      retrier->Start();
      std::shared_ptr<server::RunningServer> handle = *running;
      {
        std::lock_guard lk(State().mu);
        State().redis = srv->redis();
      }
      // The metrics probe outlives this call, and a strong pointer in it would keep the server
      // from being destroyed. Once the server is gone, lock() gives null and no value is reported.
      std::weak_ptr<server::StreamableServer> weak = srv;
      metrics::SetSessionsProbe([weak]() -> std::optional<double> {
        auto s = weak.lock();
        auto* local = s ? dynamic_cast<storage::InMemorySessionsStorage*>(s->sessions()) : nullptr;
        if (!local) return std::nullopt;  // sessions in Redis are counted there
        return static_cast<double>(local->Count());
      });
      // Raised last, when the Redis client and the sessions probe are in place.
      State().serving->store(true);
      return app::ShutdownFn([srv, handle, retrier](std::chrono::milliseconds grace) {
        // Lowered before anything stops, so the readiness check fails while the server is still
        // winding down.
        State().serving->store(false);
        // Retries end first (a wait ends at once, an import in flight is cancelled) and take at
        // most a fifth of the grace.
        auto started = std::chrono::steady_clock::now();
        // With a grace of 10 s the retrier gets at most 2 s; if it ends after 500 ms, the server
        // has 9500 ms for its own shutdown.
        retrier->Stop(grace / 5);
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // If the grace is already used up, the server gets zero instead of a negative wait.
        return handle->Shutdown(grace > spent ? grace - spent : std::chrono::milliseconds(0));
      });
    });
  };
  return app::Run(argc, argv, subsystems);
}

#pragma once
// The front server: owns the MCP protocol engine, the storages, the table of standalone SSE streams
// and the HTTP listener; answers initialize, ping and the session handshake itself and hands every
// other MCP request to the engine.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/catalogue_holder.h"
#include "config/config.h"
#include "http/cross_origin.h"
#include "http/request.h"
#include "http/router.h"
#include "mcp/engine.h"
#include "auth/authorization_server.h"
#include "auth/token_check.h"
#include "integrations/integration.h"
#include "storage/auth/auth_storage.h"
#include "server/streams_storage.h"
#include "storage/events/storage.h"
#include "storage/sessions/sessions_storage.h"
#include "util/error.h"
#include "util/version.h"

namespace quivra::codemode {
class BackendDispatch;
}
namespace quivra::storage::redis {
class Client;
}

namespace quivra::server {

inline constexpr const char* kServerName = "Quivra";
inline const char* const kServerVersion = ::quivra::Version();
inline constexpr const char* kProtocolVersion = "2025-11-25";
// Context key of the session (std::shared_ptr<storage::Session>) a request answered on an io
// thread found at hand: the handler uses it instead of looking the session up again.
inline const std::string kPinnedSessionKey = "quivra.pinned_session";

// The HTTP server handle the process entry shuts down.
class RunningServer {
 public:
  virtual ~RunningServer() = default;
  // Stop accepting, close idle connections, wait for requests in progress up to `grace`; error when
  // the deadline passes.
  virtual Status Shutdown(std::chrono::milliseconds grace) = 0;
  // The bound port (useful when the configuration asked for port 0).
  virtual uint16_t Port() const { return 0; }
};

// Authorization-server metadata (served by the authorization server).
using MetaDataConf = auth::MetaDataConf;

class StreamableServer;

// Closes every upstream MCP connection held for a session (set by the MCP backend module).
using UpstreamDisconnector = std::function<void(const std::string& sessionId)>;
// Ends the upstream MCP sessions not used for `idleFor` (set by the MCP backend module).
using UpstreamIdleSweeper = std::function<void(std::chrono::seconds idleFor)>;

class StreamableServer {
 public:
  ~StreamableServer();
  StreamableServer(const StreamableServer&) = delete;
  StreamableServer& operator=(const StreamableServer&) = delete;

  // Creates the storages, mounts the routes and starts the listener. Listener failures are fatal
  // ("HTTP server error" / "HTTPS server error").
  Result<std::shared_ptr<RunningServer>> Start();

  config::Config& conf() { return conf_; }
  mcp::Engine& mcpServer() { return *mcpServer_; }
  const std::string& baseUrl() const { return baseUrl_; }
  const MetaDataConf& metaData() const { return metaData_; }
  StreamsStorage& streams() { return streams_; }
  // Set once Start has created them.
  storage::SessionsStorage* sessions() { return sessions_.get(); }
  storage::Storage* events() { return events_.get(); }
  // The shared Redis client, when the configuration has a redis section; set once Start has run.
  std::shared_ptr<storage::redis::Client> redis() const { return redis_; }

  // The set of sessions that received the search_docs introduction: true when `sessionId` was
  // not in it yet (and is now).
  bool MarkIntroSent(const std::string& sessionId);

  // Hooks for later modules; set before Start.
  void SetUpstreamDisconnector(UpstreamDisconnector fn) { upstreamDisconnector_ = std::move(fn); }
  void SetUpstreamIdleSweeper(UpstreamIdleSweeper fn) { upstreamIdleSweeper_ = std::move(fn); }
  // Sessions holding the search_docs introduction mark (tests).
  size_t IntroMarks();
  // Runs one round of the periodic clean-up now (tests): expired sessions end, idle upstream
  // sessions and old marks go.
  void SweepNow();
  // Objects owned for the life of the server (sandbox pool, integration).
  std::shared_ptr<void> vmPool;
  std::shared_ptr<integrations::Integration> integration;
  // Set once Start has created it.
  const std::shared_ptr<storage::AuthStorage>& authStorage() const { return authStorage_; }
  // The SDK functions in service (readiness: catalogue()->UnavailableUpstreams()).
  const std::shared_ptr<catalogue::CatalogueHolder>& catalogue() const { return catalogue_; }

  // The MCP endpoint after the CORS layer and the token check (exposed for in-process tests).
  void mainHandler(http::ResponseWriter& w, http::Request& r);

 private:
  friend Result<std::unique_ptr<StreamableServer>> NewStreamableServer(
      config::Config& conf, std::shared_ptr<const codemode::BackendDispatch> dispatch,
      std::shared_ptr<catalogue::CatalogueHolder> catalogue);
  explicit StreamableServer(config::Config& conf);

  // Registers the declared prompts, resources and tools with the engine (load_mcp_config.cpp).
  Status loadMcpConfig();
  void installLoggingLayer();
  // Opens the shared Redis client when the configuration has a redis section.
  Status connectRedis();
  Status createStorages();
  Result<http::Handler> endpointChain(http::Router& router);
  void corsLayer(http::ResponseWriter& w, http::Request& r, const http::Handler& next) const;
  // True for requests to the MCP endpoint whose whole handling is short and in memory; the
  // listener answers them on its io thread.
  // The token check runs here first when it never waits; its verdict stays on the request.
  bool answersInline(http::Request& r) const;
  // With sessions in a shared store: true, and the session pinned to `r`, when the request's
  // session is at hand; true too when the request names no single session (it is refused at once).
  bool pinSession(http::Request& r) const;

  void handlePostRequest(http::ResponseWriter& w, http::Request& r);
  void handleGetRequest(http::ResponseWriter& w, http::Request& r);
  void handleDeleteRequest(http::ResponseWriter& w, http::Request& r);
  void processInitializeRequest(http::ResponseWriter& w, http::Request& r);
  void processPingRequest(http::ResponseWriter& w, http::Request& r);
  void processClientInitializedRequest(http::ResponseWriter& w, http::Request& r);
  void processSingleRequest(http::ResponseWriter& w, http::Request& r, storage::Session& session,
                            const boost::json::value& requestId, const std::string& method);
  void processCancelledNotification(const std::string& sessionId, const boost::json::value& params);
  std::shared_ptr<storage::Session> validateSession(http::ResponseWriter& w, http::Request& r);
  // Opens the standalone stream's answer and hands it over to the stream (no thread is held);
  // true when the answer's end now runs the session's cleanup.
  bool openSSEStream(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<Stream>& stream,
                     const std::shared_ptr<storage::Session>& session);
  void shutdownSession(storage::Session& session);
  // Frees what this process holds for a session that ended (deleted here or elsewhere, expired, or
  // unused here for a whole lifetime): its calls, introduction mark, upstream sessions, and its
  // stored events unless it may live on in a shared store. Never waits.
  void releaseSession(const std::string& id, storage::SessionEnd why);
  // Who a request comes from, for the per-client caps: a key hash of the access token (or its
  // user) when the token names its holder, otherwise of the peer's address.
  std::string clientKey(const http::Request& r) const;
  // The periodic clean-up, every quarter of the session lifetime (at most 30 s, at least 1 s).
  void startJanitor();
  void stopJanitor();
  boost::json::object initializeResult() const;

  config::Config& conf_;
  std::unique_ptr<mcp::Engine> mcpServer_;
  std::shared_ptr<storage::redis::Client> redis_;  // shared by every storage of type "redis"
  std::shared_ptr<storage::SessionsStorage> sessions_;
  StreamsStorage streams_;
  std::shared_ptr<storage::Storage> events_;
  std::string baseUrl_;
  MetaDataConf metaData_;
  std::optional<http::CrossOriginChecker> crossOriginProtection_;
  std::string endpoint_;
  std::shared_ptr<storage::AuthStorage> authStorage_;
  // The token check never waits (none, or a static token): quick requests may be answered on
  // the io threads (events in Redis are stored without waiting for them).
  bool inlineCapable_ = false;
  // Sessions in a shared store: a quick request is answered on the io thread only when its
  // session is at hand (it is pinned to the request meanwhile) and nothing it does waits.
  bool sessionsAtHand_ = false;
  std::unique_ptr<auth::TokenCheck> tokenCheck_;       // with an auth method
  std::unique_ptr<auth::AuthorizationServer> authServer_;  // with the built-in method
  config::LimitsConfig limits_;   // with defaults, set by Start
  bool loopbackOnly_ = false;     // listening on a loopback address: Host must be a loopback name
  std::string hostNameLower_;     // the configured host name, lower case
  // Tool calls in progress, by session id and request id, for notifications/cancelled.
  std::mutex callsMu_;  // guards calls_
  std::map<std::pair<std::string, std::string>, Context> calls_;
  // Replays in progress per session and per client. Guarded by callsMu_.
  std::map<std::string, size_t> resumptions_;
  std::map<std::string, size_t> clientResumptions_;
  std::mutex introsMu_;  // guards introsSent_
  // Sessions that received the introduction, with when; at most maxSessions, the oldest go first.
  std::map<std::string, std::chrono::steady_clock::time_point> introsSent_;
  std::chrono::seconds sessionLifetime_{3600};
  UpstreamDisconnector upstreamDisconnector_;
  UpstreamIdleSweeper upstreamIdleSweeper_;
  // The storages' end hook reaches the server through this, cleared when the server goes.
  struct EndHookTarget {
    std::mutex mu;  // guards server; held while a hook runs
    StreamableServer* server = nullptr;
  };
  std::shared_ptr<EndHookTarget> endHookTarget_ = std::make_shared<EndHookTarget>();
  std::thread janitor_;
  std::mutex janitorMu_;  // guards janitorStop_
  std::condition_variable janitorCv_;
  bool janitorStop_ = false;
  std::shared_ptr<const codemode::BackendDispatch> dispatch_;  // null: the built-in backends only
  std::shared_ptr<catalogue::CatalogueHolder> catalogue_;      // the SDK functions in service
};

Result<std::unique_ptr<StreamableServer>> NewStreamableServer(config::Config& conf);
// The same with the backends `dispatch` provides (such as the upstream MCP backend).
Result<std::unique_ptr<StreamableServer>> NewStreamableServer(config::Config& conf,
                                                              std::shared_ptr<const codemode::BackendDispatch> dispatch);
// The same serving the SDK functions of `catalogue` (the two above serve an empty catalogue).
Result<std::unique_ptr<StreamableServer>> NewStreamableServer(config::Config& conf,
                                                              std::shared_ptr<const codemode::BackendDispatch> dispatch,
                                                              std::shared_ptr<catalogue::CatalogueHolder> catalogue);

// "http(s)://" + host name, then ":" + port unless the port is 80.
std::string BaseUrl(const config::Config& conf);

// A JSON-RPC error reply with "id" null: "Content-Type: application/json", the status, the JSON
// and a line end.
void writeJsonError(http::ResponseWriter& w, int code, std::string_view message, int status);

// Sets "Server: Quivra/1.2.1".
void addCommonHeaders(http::ResponseWriter& w);

// "localhost", a name under ".localhost", an address in 127.0.0.0/8 or ::1 (a port and IPv6
// brackets are allowed).
bool IsLoopbackHost(std::string_view host);
// Why a request carrying `origin` is refused, or nothing when it may pass. With a cors section
// (`allowedOrigins` non-null) only its origins pass; without one, this server's own origin and
// http(s) origins on loopback names.
std::optional<std::string> CheckOrigin(std::string_view origin, const std::vector<std::string>* allowedOrigins,
                                       std::string_view ownOrigin);

}  // namespace quivra::server

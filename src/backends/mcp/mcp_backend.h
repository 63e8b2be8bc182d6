#pragma once
// The "mcp" backend: forwards tool calls to an upstream MCP server over Streamable HTTP, with one
// upstream session per downstream session; lists the upstream's tools for the import; turns an
// upstream result into the plain value a script receives.
//
// Backends live in a process-wide registry keyed by endpoint and token, so every configuration
// naming the same upstream with the same credentials shares its connections and sessions, and a
// configuration with another token never uses someone else's.
//
// Thread-safe. Lock order: the backend's `mu_`, then a session slot's `mu`; the registry mutex is
// never held while a backend's locks are taken. No lock is held across network I/O: one call of a
// downstream session opens its upstream session while the session's other calls wait for it (up
// to their deadline), and other downstream sessions are not held up.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backends/http/client.h"
#include "backends/limits.h"
#include "backends/mcp/client.h"
#include "mcp/types.h"
#include "openapi/schema.h"
#include "util/context.h"
#include "util/error.h"

namespace quivra::backends::mcp {

// The context key under which calls carry the downstream session id (text).
inline constexpr const char* kSessionIdKey = "session_d";

struct Config {
  std::string EndPoint;
  std::string AuthToken;
};

// Bounds of the backend; the defaults are stated in the README.
struct Options {
  Limits limits;  // callTimeout bounds calls whose context has no deadline; maxResponseBytes an answer
  std::chrono::milliseconds connectTimeout{10000};  // the initialize handshake
  std::chrono::milliseconds closeTimeout{5000};     // the DELETE that ends an upstream session
  size_t maxSessions = 10000;  // open upstream sessions per backend; past it the least recently used ends
  size_t maxPages = 1000;                           // pages of one tools listing
  uint64_t maxListBytes = 8ull << 20;               // bytes of one tools listing, every page together
};

// The tools an upstream listed; `cut` says why the listing stopped before its last page (the
// tools of the pages before are kept).
struct ToolList {
  std::vector<boost::json::object> tools;
  std::optional<Error> cut;
};

class Backend {
 public:
  Backend(Config conf, Options options);
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Calls the upstream tool of the request's name with its arguments, in the upstream session of
  // the downstream session named by the context value kSessionIdKey ("Quivra session is not
  // present" without one). An upstream that answers 404 for its session (it restarted) gets a new
  // session and the call once more. The call ends at the context's deadline (or after
  // callTimeout) and when the context is cancelled.
  Result<quivra::mcp::CallToolResult> HandleToolCall(const Context& ctx, const quivra::mcp::CallToolRequest& req);

  // The tools the upstream lists, across pages, from a session of its own, within maxPages,
  // maxListBytes and the context. A failure before the first page is an error; a later one cuts
  // the list short.
  Result<ToolList> GetTools(const Context& ctx = Context::Background());

  // Calls `tool` once with `arguments` in a session of its own and infers a schema from the value
  // it returns. Ends with the context (and after callTimeout at the latest).
  Result<std::shared_ptr<const openapi::Schema>> IntrospectOutputSchema(const Context& ctx, const boost::json::object& tool,
                                                                       const boost::json::object& arguments);

  // Forgets the upstream session of a downstream session; it is ended in the background.
  void Disconnect(const std::string& sessionId);
  // Ends the upstream sessions not used for `idleFor` (their downstream sessions have ended, or
  // will open a new one when they call again).
  void EndIdle(std::chrono::steady_clock::duration idleFor);

  // The upstream session of a downstream session, opened when needed. Opening runs under the
  // context's cancellation and at most until its deadline or connectTimeout, whichever is first.
  // `stale`, when given and still stored, is replaced by a new session.
  Result<std::shared_ptr<ClientSession>> getSession(const Context& ctx, const std::string& sessionId,
                                                    const std::shared_ptr<ClientSession>& stale = nullptr);

  const Config& conf() const { return conf_; }
  // Upstream sessions currently held.
  size_t SessionCount() const;

 private:
  struct Slot {
    std::mutex mu;                     // guards opening and session
    std::condition_variable changed;   // an opening ended
    bool opening = false;              // a call is opening this downstream session's upstream session
    std::shared_ptr<ClientSession> session;
    // Last use, steady-clock ticks; written without the lock.
    std::atomic<std::chrono::steady_clock::rep> used{std::chrono::steady_clock::now().time_since_epoch().count()};
  };
  // Under mu_: removes slots idle since `before` into `ended` (none being opened or in a call).
  void takeIdle(std::chrono::steady_clock::time_point before, std::vector<std::shared_ptr<Slot>>& ended);
  // Under mu_: the least recently used slot not being opened and not in a call, removed into
  // `ended`; false when every slot is busy.
  bool takeLeastRecentlyUsed(std::vector<std::shared_ptr<Slot>>& ended);
  // Ends the upstream sessions of removed slots in the background.
  void endSlots(std::vector<std::shared_ptr<Slot>>& ended);
  Result<std::shared_ptr<ClientSession>> connect(const Context& ctx) const;
  ClientOptions clientOptions() const;

  Config conf_;
  Options options_;
  std::shared_ptr<http::RetryingClient> transport_;  // this upstream's own connection pool
  mutable std::mutex mu_;                            // guards sessions_
  std::map<std::string, std::shared_ptr<Slot>> sessions_;
};

// Decodes the backend's configuration ("endPoint", "authToken"; keys in any case).
Result<Config> DecodeConfig(const boost::json::value& config);

// The registered backend for the configuration's endpoint and token, created on first use with
// `options` (later options for the same key are not applied).
Result<std::shared_ptr<Backend>> New(const boost::json::value& config, const Options& options = {});

// The tool handler for a backend configuration: the registered backend's HandleToolCall. A call
// whose context carries no session id (a declared tool called directly, outside a script) uses
// the id of the session the engine hands over with the request.
Result<quivra::mcp::ToolHandler> GetToolHandler(const boost::json::value& config, const Options& options = {});

// Disconnects the downstream session from every registered backend.
void DisconnectAll(const std::string& sessionId);

// Ends, in every registered backend, the upstream sessions not used for `idleFor`.
void EndIdleSessions(std::chrono::seconds idleFor);

// The plain value a script receives for an upstream result: its structured content (with the
// "fastmcp" "_meta" wrap rules), else its content list; errors for unusable shapes.
Result<boost::json::value> ProcessResponse(const quivra::mcp::CallToolResult& result);

// Number of registered backends (tests).
size_t RegisteredBackends();

}  // namespace quivra::backends::mcp

#pragma once
// Process metrics, served in the Prometheus text format by the admin listener.
//
// Every hook below is one line at its call site. Until Enable() runs (only when an admin listener
// is configured) a hook costs one relaxed atomic load and nothing else. Once enabled, a hook finds
// its series through a table filled once per label set, so an event allocates nothing.
//
// Label values come only from fixed lists and from the catalogue (tool names, SDK namespaces),
// never from what a client sends: anything outside them is counted as "other", and the tables of
// catalogue names are capped.
//
// Thread-safe: every function may be called from any thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace quivra::metrics {

namespace detail {
extern std::atomic<bool> gEnabled;
}  // namespace detail

using Clock = std::chrono::steady_clock;

inline bool Enabled() { return detail::gEnabled.load(std::memory_order_relaxed); }

// Turns collection on for the life of the process (idempotent).
void Enable();

// The start of a timed event: the time now, or nothing worth reading when collection is off.
inline Clock::time_point Start() { return Enabled() ? Clock::now() : Clock::time_point{}; }

// The whole exposition in the Prometheus text format. Refreshes the process figures (/proc) and
// the probed gauges first.
std::string Scrape();

// The exposition's content type.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// ---- HTTP requests to the MCP endpoint --------------------------------------------------------

// Times one request to the MCP endpoint: `httpMethod` as received; the JSON-RPC method named by
// NoteRpcMethod on the same thread while the scope lives; the status read from `statusOf` when
// the scope ends.
class RequestScope {
 public:
  template <class Writer>
  RequestScope(std::string_view httpMethod, const Writer& w) {
    if (!Enabled()) return;
    begin(httpMethod);
    status_ = [](const void* p) { return static_cast<const Writer*>(p)->StatusCode(); };
    writer_ = &w;
  }
  ~RequestScope() {
    if (writer_) end(status_(writer_));
  }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  void begin(std::string_view httpMethod);
  void end(int status);
  const void* writer_ = nullptr;
  int (*status_)(const void*) = nullptr;
  Clock::time_point start_;
  int method_ = 0;
};

// The JSON-RPC method of the request being handled on this thread (a POST to the MCP endpoint).
void NoteRpcMethod(std::string_view method);

// ---- Tool calls -----------------------------------------------------------------------------

// A call of a registered tool (`tool` is the registry's name for it).
void RecordToolCall(std::string_view tool, bool ok, Clock::time_point start);

// ---- execute runs ----------------------------------------------------------------------------

enum class RunOutcome { kOk, kError, kTimeout, kBudget, kCancelled };
// The outcome of a finished run from its error text (empty: ok).
RunOutcome ClassifyRun(std::string_view errorText);
// The outcome of a run that did not finish, from its error's kind.
RunOutcome ClassifyRunFailure(ErrorKind kind);
void RecordExecute(RunOutcome outcome, Clock::time_point start);

// Observes the time spent waiting for a sandbox instance when the scope ends.
class SandboxWaitScope {
 public:
  SandboxWaitScope() : start_(Start()) {}
  ~SandboxWaitScope();
  SandboxWaitScope(const SandboxWaitScope&) = delete;
  SandboxWaitScope& operator=(const SandboxWaitScope&) = delete;

 private:
  Clock::time_point start_;
};

// Counts a sandbox instance as busy while the scope lives.
class SandboxBusyScope {
 public:
  SandboxBusyScope();
  ~SandboxBusyScope();
  SandboxBusyScope(const SandboxBusyScope&) = delete;
  SandboxBusyScope& operator=(const SandboxBusyScope&) = delete;

 private:
  bool counted_ = false;
};

// ---- SDK and upstream calls -------------------------------------------------------------------

// A call of the SDK function `fullName` ("namespace.method"); its namespace labels the series.
void RecordSdkCall(std::string_view fullName, bool ok, Clock::time_point start);

// A call to an upstream MCP server; `method` is one of initialize, tools/list, tools/call.
void RecordUpstreamCall(std::string_view method, bool ok, Clock::time_point start);

// Runs `call` (returning a Result) and records it as an upstream call of `method`.
template <class Fn>
auto TimedUpstreamCall(std::string_view method, Fn&& call) {
  auto start = Start();
  auto result = std::forward<Fn>(call)();
  RecordUpstreamCall(method, result.ok(), start);
  return result;
}

// ---- Sessions and streams ----------------------------------------------------------------------

// Read at each scrape: the number of sessions open, or nothing when it cannot be told cheaply.
void SetSessionsProbe(std::function<std::optional<double>()> probe);
// A standalone stream opened (+1) or ended (-1).
void StreamsOpen(int delta);

// ---- Redis -------------------------------------------------------------------------------------

void RedisConnected(bool connected);
// `n` commands handed to the client.
void RedisCommandsSent(size_t n);
// `n` commands answered (`ok`) or failed as a whole (timed out, refused, connection lost).
void RedisCommandsDone(size_t n, bool ok);

// Wraps a command callback so that its commands count as in flight until it runs. Only when
// collection is on: otherwise `done` comes back unchanged.
template <class Callback>
Callback TrackRedisCommands(Callback done, size_t n) {
  if (!Enabled()) return done;
  RedisCommandsSent(n);
  return [done = std::move(done), n](auto result) {
    RedisCommandsDone(n, result.ok());
    done(std::move(result));
  };
}

// ---- Token checks --------------------------------------------------------------------------------

// The verdict of one token check: `refusalStatus` 0 when the token was accepted, otherwise the
// refusal's HTTP status and its challenge error ("invalid_token", "insufficient_scope" or empty).
void RecordTokenCheck(int refusalStatus, std::string_view challengeError);

// ---- Label bounding (exposed for tests) ---------------------------------------------------------

// The label value of a request method: a JSON-RPC method or an HTTP method from the fixed lists,
// "none" for an empty one, "other" for the rest.
std::string_view RequestMethodLabel(std::string_view method);
// The label value of a response status: one of the statuses this server answers with, or "other".
std::string_view StatusLabel(int status);
// The namespace part of an SDK function's full name ("global" when it has none).
std::string_view NamespaceOf(std::string_view fullName);

// Figures of this process read from /proc/self/stat.
struct ProcStat {
  double cpuSeconds = 0;        // user and system time
  double residentBytes = 0;
};
std::optional<ProcStat> ParseProcStat(std::string_view text, long ticksPerSecond, long pageBytes);

}  // namespace quivra::metrics

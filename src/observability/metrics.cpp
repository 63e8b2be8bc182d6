/*
 * Collects the process's counters, gauges and histograms and writes them out as Prometheus text.
 * The hooks near the end record nothing until Enable has built the one Metrics object. A hook
 * reduces its input to a fixed index or a capped name, and Metrics finds the series for it, some
 * made at construction and others on first use. RequestScope and NoteRpcMethod meet in a
 * thread-local, so both must run on the same thread. Scrape first refreshes the figures that no
 * hook pushes, then serializes the registry.
 */
#include "observability/metrics.h"

#include "observability/trace.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

namespace quivra::metrics {

namespace detail {
// Outside the unnamed namespace because the inline Enabled() in the header reads it.
std::atomic<bool> gEnabled{false};
}  // namespace detail

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Request methods: the JSON-RPC methods of the protocol, then the HTTP methods of requests that
// carry none, then the two fallbacks.
constexpr std::string_view kMethods[] = {
    "initialize",
    "ping",
    "notifications/initialized",
    "notifications/cancelled",
    "notifications/progress",
    "notifications/roots/list_changed",
    "tools/list",
    "tools/call",
    "resources/list",
    "resources/read",
    "resources/templates/list",
    "resources/subscribe",
    "resources/unsubscribe",
    "prompts/list",
    "prompts/get",
    "logging/setLevel",
    "completion/complete",
    "GET",
    "DELETE",
    "OPTIONS",
    "none",
    "other",
};
// With 22 names, "GET" sits at index 17, "none" at 20 and "other" at 21. The positions are counted
// back from the end, so a JSON-RPC method can be added before "GET" without touching them. A
// further HTTP method after "OPTIONS" shifts the offset of "GET", which the assertion below
// catches.
constexpr int kMethodCount = static_cast<int>(std::size(kMethods));
constexpr int kMethodNone = kMethodCount - 2;
constexpr int kMethodOther = kMethodCount - 1;
constexpr int kMethodGet = kMethodCount - 5;  // the HTTP methods follow the JSON-RPC ones
static_assert(kMethods[kMethodGet] == "GET" && kMethods[kMethodNone] == "none");

// Runs parallel to kStatusNames: entry i there is the text of entry i here, so the two must change
// together.
constexpr int kStatuses[] = {200, 202, 204, 400, 401, 403, 404, 405, 406, 409, 413, 415, 429, 431, 500, 502, 503, 504};
constexpr std::string_view kStatusNames[] = {"200", "202", "204", "400", "401", "403", "404", "405", "406",
                                             "409", "413", "415", "429", "431", "500", "502", "503", "504"};
constexpr int kStatusCount = static_cast<int>(std::size(kStatuses)) + 1;  // and "other"

// In the order of the RunOutcome enumerators, whose values index this list.
constexpr std::string_view kRunOutcomes[] = {"ok", "error", "timeout", "budget", "cancelled"};
// "other" must stay last: Upstream falls back to the final entry.
constexpr std::string_view kUpstreamMethods[] = {"initialize", "tools/list", "tools/call", "other"};
// RecordTokenCheck picks from this list by literal index, so the order is fixed.
constexpr std::string_view kTokenOutcomes[] = {"ok", "missing", "invalid", "insufficient_scope", "unavailable",
                                               "error"};

// Catalogue names kept apart; further ones are counted as "other".
constexpr size_t kMaxTools = 1000;
constexpr size_t kMaxNamespaces = 256;

// Seconds, from half a millisecond (an answer from memory) to a minute (a long script).
const Histogram::BucketBoundaries& LatencyBuckets() {
  // Upper bounds, which must ascend. A time of 0.003 is counted in the bucket up to 0.005, and one
  // above 60 in the implicit infinite bucket.
  static const Histogram::BucketBoundaries b = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                0.25,   0.5,   1,      2.5,   5,    10,   30,    60};
  return b;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The scan stops before the two fallbacks, so a method literally named "none" counts as "other";
// an empty one gives "none".
int MethodIndex(std::string_view method) {
  if (method.empty()) return kMethodNone;
  for (int i = 0; i < kMethodNone; ++i)
    if (kMethods[i] == method) return i;
  return kMethodOther;
}

// 200 gives 0, 504 gives 17, and an unlisted 418 gives 18, the slot for "other".
int StatusIndex(int status) {
  for (int i = 0; i < kStatusCount - 1; ++i)
    if (kStatuses[i] == status) return i;
  return kStatusCount - 1;
}

std::string_view StatusName(int index) { return index < kStatusCount - 1 ? kStatusNames[index] : "other"; }

// A series created on first use: later uses read the pointer only.
template <class T>
class Lazy {
 public:
  // make runs under the lock and returns a reference whose address is kept, so the series must
  // live as long as the cell is used.
  template <class Make>
  T& Get(Make&& make) {
    // Pairs with the release store below: a thread that sees the pointer also sees the finished
    // series.
    T* p = cell_.load(std::memory_order_acquire);
    if (p) return *p;
    static std::mutex mu;  // per T; taken once per series
    std::lock_guard lk(mu);
    // Looks again, since another thread may have filled the cell while this one waited. Relaxed is
    // enough because the mutex gives the ordering.
    p = cell_.load(std::memory_order_relaxed);
    if (!p) {
      p = &make();
      cell_.store(p, std::memory_order_release);
    }
    return *p;
  }

 private:
  std::atomic<T*> cell_{nullptr};
};

// is_transparent, together with equal_to<> in the table, lets find take a string_view without
// building a std::string for each lookup.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Series keyed by a catalogue name (a tool, a namespace), with "ok" and "error" counters and a
// duration histogram. Read-mostly: the shared lock is taken for lookups, the exclusive one only
// to add a name, at most `cap` times.
class NamedSeries {
 public:
  // The families own the series; these are only pointers to them. The duration is not split by
  // outcome.
  struct Entry {
    Counter* ok;
    Counter* error;
    Histogram* seconds;
  };
  NamedSeries(Family<Counter>& count, Family<Histogram>& duration, std::string label, size_t cap)
      : count_(count), duration_(duration), label_(std::move(label)), cap_(cap) {}

  // The returned reference is used after the locks are released. That holds because unordered_map
  // leaves its elements in place when it rehashes, and entries are neither erased nor changed.
  // With a cap of 1000, the 1001st distinct name adds the entry "other" and later new names share
  // it, so the table can reach 1001 entries.
  const Entry& At(std::string_view name) {
    {
      std::shared_lock lk(mu_);
      if (auto it = table_.find(name); it != table_.end()) return it->second;
      // Once "other" exists, a name past the cap is settled under the shared lock, so a stream of
      // such names does not hold up other lookups.
      if (table_.size() >= cap_) {
        if (auto it = table_.find(std::string_view("other")); it != table_.end()) return it->second;
      }
    }
    std::unique_lock lk(mu_);
    // Needed even though the key is looked up again below. If another thread has just added this
    // name as the last one under the cap, the key would become "other" and the event would land in
    // the wrong series.
    if (auto it = table_.find(name); it != table_.end()) return it->second;
    std::string key = table_.size() >= cap_ ? std::string("other") : std::string(name);
    if (auto it = table_.find(key); it != table_.end()) return it->second;
    Entry e{&count_.Add({{label_, key}, {"outcome", "ok"}}), &count_.Add({{label_, key}, {"outcome", "error"}}),
            &duration_.Add({{label_, key}}, LatencyBuckets())};
    return table_.emplace(std::move(key), e).first->second;
  }

 private:
  Family<Counter>& count_;
  Family<Histogram>& duration_;
  const std::string label_;
  const size_t cap_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> table_;
};

// Registers the families at construction, so names and help texts sit in one place and the
// recording methods only deal with labelled series.
class Metrics {
 public:
  Metrics()
      : registry_(std::make_shared<prometheus::Registry>()),
        requests_(prometheus::BuildCounter()
                      .Name("quivra_requests_total")
                      .Help("Requests to the MCP endpoint by JSON-RPC method (or HTTP method) and status")
                      .Register(*registry_)),
        requestSecondsFamily_(prometheus::BuildHistogram()
                            .Name("quivra_request_duration_seconds")
                            .Help("Time to answer a request to the MCP endpoint")
                            .Register(*registry_)),
        toolCalls_(prometheus::BuildCounter()
                       .Name("quivra_tool_calls_total")
                       .Help("Tool calls by tool and outcome")
                       .Register(*registry_)),
        toolSeconds_(prometheus::BuildHistogram()
                         .Name("quivra_tool_call_duration_seconds")
                         .Help("Time to answer a tool call")
                         .Register(*registry_)),
        executeRuns_(prometheus::BuildCounter()
                         .Name("quivra_execute_runs_total")
                         .Help("Script runs of the execute tool by outcome")
                         .Register(*registry_)),
        executeSeconds_(prometheus::BuildHistogram()
                            .Name("quivra_execute_duration_seconds")
                            .Help("Time of a script run, its wait for a sandbox included")
                            .Register(*registry_)
                            .Add({}, LatencyBuckets())),
        queueSeconds_(prometheus::BuildHistogram()
                          .Name("quivra_execute_queue_wait_seconds")
                          .Help("Time a script waited for a free sandbox instance")
                          .Register(*registry_)
                          .Add({}, LatencyBuckets())),
        sandboxBusy_(prometheus::BuildGauge()
                         .Name("quivra_sandbox_instances_busy")
                         .Help("Sandbox instances running a script")
                         .Register(*registry_)
                         .Add({})),
        sdkCalls_(prometheus::BuildCounter()
                      .Name("quivra_sdk_calls_total")
                      .Help("SDK function calls made by scripts, by namespace and outcome")
                      .Register(*registry_)),
        sdkSeconds_(prometheus::BuildHistogram()
                        .Name("quivra_sdk_call_duration_seconds")
                        .Help("Time of an SDK function call")
                        .Register(*registry_)),
        upstreamCalls_(prometheus::BuildCounter()
                           .Name("quivra_upstream_calls_total")
                           .Help("Calls to upstream MCP servers by method and outcome")
                           .Register(*registry_)),
        upstreamSeconds_(prometheus::BuildHistogram()
                             .Name("quivra_upstream_call_duration_seconds")
                             .Help("Time of a call to an upstream MCP server")
                             .Register(*registry_)),
        sessions_(prometheus::BuildGauge()
                      .Name("quivra_sessions_open")
                      .Help("MCP sessions open")
                      .Register(*registry_)),
        streams_(prometheus::BuildGauge()
                     .Name("quivra_streams_open")
                     .Help("Standalone SSE streams open")
                     .Register(*registry_)
                     .Add({})),
        redisConnected_(prometheus::BuildGauge()
                            .Name("quivra_redis_connected")
                            .Help("1 while the Redis command connection is up")
                            .Register(*registry_)),
        redisInFlight_(prometheus::BuildGauge()
                           .Name("quivra_redis_commands_in_flight")
                           .Help("Redis commands sent and not yet answered")
                           .Register(*registry_)),
        redisErrors_(prometheus::BuildCounter()
                         .Name("quivra_redis_errors_total")
                         .Help("Redis commands that failed (timed out, refused or lost with the connection)")
                         .Register(*registry_)),
        tokenChecks_(prometheus::BuildCounter()
                         .Name("quivra_token_checks_total")
                         .Help("Bearer token checks by outcome")
                         .Register(*registry_)),
        residentBytes_(prometheus::BuildGauge()
                           .Name("process_resident_memory_bytes")
                           .Help("Resident memory size in bytes")
                           .Register(*registry_)
                           .Add({})),
        cpuSeconds_(prometheus::BuildCounter()
                        .Name("process_cpu_seconds_total")
                        .Help("User and system CPU time spent in seconds")
                        .Register(*registry_)
                        .Add({})),
        openFds_(prometheus::BuildGauge()
                     .Name("process_open_fds")
                     .Help("Number of open file descriptors")
                     .Register(*registry_)
                     .Add({})),
        maxFds_(prometheus::BuildGauge()
                    .Name("process_max_fds")
                    .Help("Maximum number of open file descriptors")
                    .Register(*registry_)
                    .Add({})),
        spansDropped_(prometheus::BuildCounter()
                          .Name("quivra_trace_spans_dropped_total")
                          .Help("Spans not exported: the export queue was full or the collector failed")
                          .Register(*registry_)
                          .Add({})),
        tools_(toolCalls_, toolSeconds_, "tool", kMaxTools),
        namespaces_(sdkCalls_, sdkSeconds_, "namespace", kMaxNamespaces) {
    // Run outcomes and upstream series are made up front, so they are exported at zero before the
    // first event and recording them is a plain array access.
    for (size_t i = 0; i < std::size(kRunOutcomes); ++i)
      runOutcome_[i] = &executeRuns_.Add({{"outcome", std::string(kRunOutcomes[i])}});
    for (size_t i = 0; i < std::size(kUpstreamMethods); ++i) {
      std::string m(kUpstreamMethods[i]);
      upstream_[i] = {&upstreamCalls_.Add({{"method", m}, {"outcome", "ok"}}),
                      &upstreamCalls_.Add({{"method", m}, {"outcome", "error"}}),
                      &upstreamSeconds_.Add({{"method", m}}, LatencyBuckets())};
    }
  }

  // method must be an index into kMethods, 0 to 21, and is not checked here; status is the raw
  // code. The count is split by method and status, the time by method alone. A "tools/call"
  // answered with 200 goes to cell [7][0].
  void Request(int method, int status, double seconds) {
    int s = StatusIndex(status);
    requestCount_[method][s]
        .Get([&]() -> Counter& {
          return requests_.Add({{"method", std::string(kMethods[method])}, {"status", std::string(StatusName(s))}});
        })
        .Increment();
    requestSeconds_[method]
        .Get([&]() -> Histogram& {
          return requestSecondsFamily_.Add({{"method", std::string(kMethods[method])}}, LatencyBuckets());
        })
        .Observe(seconds);
  }

  void Tool(std::string_view tool, bool ok, double seconds) {
    const auto& e = tools_.At(tool);
    (ok ? e.ok : e.error)->Increment();
    e.seconds->Observe(seconds);
  }

  void Execute(RunOutcome outcome, double seconds) {
    runOutcome_[static_cast<int>(outcome)]->Increment();
    executeSeconds_.Observe(seconds);
  }
  void QueueWait(double seconds) { queueSeconds_.Observe(seconds); }
  Gauge& sandboxBusy() { return sandboxBusy_; }

  void Sdk(std::string_view ns, bool ok, double seconds) {
    const auto& e = namespaces_.At(ns);
    (ok ? e.ok : e.error)->Increment();
    e.seconds->Observe(seconds);
  }

  void Upstream(std::string_view method, bool ok, double seconds) {
    // The search stops at the last entry without comparing it, so an unlisted method such as
    // "prompts/get" ends at index 3, "other".
    size_t i = 0;
    while (i + 1 < std::size(kUpstreamMethods) && kUpstreamMethods[i] != method) ++i;
    (ok ? upstream_[i].ok : upstream_[i].error)->Increment();
    upstream_[i].seconds->Observe(seconds);
  }

  Gauge& streams() { return streams_; }
  Gauge& redisConnected() {
    return redisConnectedChild_.Get([&]() -> Gauge& { return redisConnected_.Add({}); });
  }
  Gauge& redisInFlight() {
    return redisInFlightChild_.Get([&]() -> Gauge& { return redisInFlight_.Add({}); });
  }
  Counter& redisErrors() {
    return redisErrorsChild_.Get([&]() -> Counter& { return redisErrors_.Add({}); });
  }

  void Token(int outcome) {
    tokenChildren_[outcome]
        .Get([&]() -> Counter& { return tokenChecks_.Add({{"outcome", std::string(kTokenOutcomes[outcome])}}); })
        .Increment();
  }

  // Waits for a refresh in progress, since the lock is held while the old probe runs. After an
  // empty function is set, the gauge is no longer updated.
  void SetSessionsProbe(std::function<std::optional<double>()> probe) {
    std::lock_guard lk(scrapeMu_);
    sessionsProbe_ = std::move(probe);
  }

  std::string Scrape() {
    {
      // Held while the probe runs, so a probe must not call Scrape or SetSessionsProbe: the mutex
      // is not recursive. It is released before serializing, which needs none of the guarded
      // members.
      std::lock_guard lk(scrapeMu_);
      refreshProcess();
      // A counter takes increments, not totals, so only the growth is added: with 5 seen before
      // and 8 now, 3 go in.
      if (uint64_t dropped = trace::DroppedSpans(); dropped > lastDropped_) {
        spansDropped_.Increment(static_cast<double>(dropped - lastDropped_));
        lastDropped_ = dropped;
      }
      if (sessionsProbe_) {
        // When the probe gives no number, the gauge keeps its last value, or stays absent if it
        // never had one.
        if (auto n = sessionsProbe_()) sessionsChild_.Get([&]() -> Gauge& { return sessions_.Add({}); }).Set(*n);
      }
    }
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, registry_->Collect());
    return out.str();
  }

 private:
  // Under scrapeMu_.
  void refreshProcess() {
    // If the file cannot be read the text is empty, ParseProcStat gives nothing, and the previous
    // figures stand.
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (auto p = ParseProcStat(text, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE))) {
      residentBytes_.Set(p->residentBytes);
      // Again a total turned into a difference: 1.50 seconds at the last scrape and 1.75 now add
      // 0.25.
      if (p->cpuSeconds > lastCpuSeconds_) {
        cpuSeconds_.Increment(p->cpuSeconds - lastCpuSeconds_);
        lastCpuSeconds_ = p->cpuSeconds;
      }
    }
    if (DIR* d = opendir("/proc/self/fd")) {
      double n = 0;
      // Passes over "." and ".."; the remaining entries are named by descriptor number.
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
      closedir(d);
      openFds_.Set(n - 1);  // the directory's own descriptor
    }
    rlimit lim{};
    // The soft limit, which is the one that applies when the process opens a file.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) maxFds_.Set(static_cast<double>(lim.rlim_cur));
  }

  // Must stay first: members are initialised in declaration order, and the references below are
  // bound to families and series that this registry owns.
  std::shared_ptr<prometheus::Registry> registry_;
  Family<Counter>& requests_;
  Family<Histogram>& requestSecondsFamily_;
  Family<Counter>& toolCalls_;
  Family<Histogram>& toolSeconds_;
  Family<Counter>& executeRuns_;
  Histogram& executeSeconds_;
  Histogram& queueSeconds_;
  Gauge& sandboxBusy_;
  Family<Counter>& sdkCalls_;
  Family<Histogram>& sdkSeconds_;
  Family<Counter>& upstreamCalls_;
  Family<Histogram>& upstreamSeconds_;
  Family<Gauge>& sessions_;
  Gauge& streams_;
  Family<Gauge>& redisConnected_;
  Family<Gauge>& redisInFlight_;
  Family<Counter>& redisErrors_;
  Family<Counter>& tokenChecks_;
  Gauge& residentBytes_;
  Counter& cpuSeconds_;
  Gauge& openFds_;
  Gauge& maxFds_;
  Counter& spansDropped_;
  // These two keep references to the families above, so they must be declared after them.
  NamedSeries tools_;
  NamedSeries namespaces_;

  // 22 methods by 19 statuses make 418 cells, empty at first. Only pairs that have occurred get a
  // series, so the exposition is not padded with zeros.
  Lazy<Counter> requestCount_[kMethodCount][kStatusCount];
  Lazy<Histogram> requestSeconds_[kMethodCount];
  std::array<Counter*, std::size(kRunOutcomes)> runOutcome_{};
  Lazy<Counter> tokenChildren_[std::size(kTokenOutcomes)];
  NamedSeries::Entry upstream_[std::size(kUpstreamMethods)]{};
  // Redis and session series appear only once there is something to tell.
  Lazy<Gauge> redisConnectedChild_, redisInFlightChild_, sessionsChild_;
  Lazy<Counter> redisErrorsChild_;

  std::mutex scrapeMu_;  // guards the members below
  // This and lastDropped_ hold the totals already added to their counters, from which the next
  // scrape works out its increments.
  double lastCpuSeconds_ = 0;
  uint64_t lastDropped_ = 0;
  std::function<std::optional<double>()> sessionsProbe_;
};

// Made by Enable, never destroyed: hooks may run on threads that outlive main.
Metrics* gMetrics = nullptr;
std::once_flag gOnce;

// Lets a hook test one pointer instead of the flag and the object separately.
inline Metrics* On() { return Enabled() ? gMetrics : nullptr; }

// Index into kMethods of the JSON-RPC method noted on this thread, or -1 when a scope has begun or
// ended and none has been noted since. It carries the method to the end of the scope without
// handing the scope down the call chain.
thread_local int tRpcMethod = kMethodNone;

}  // namespace

void Enable() {
  std::call_once(gOnce, [] {
    // The object is made before the flag is set, because On() takes a true flag to mean that
    // gMetrics points to something.
    gMetrics = new Metrics();
    detail::gEnabled.store(true, std::memory_order_release);
  });
}

std::string Scrape() {
  if (!Enabled()) return "";
  return gMetrics->Scrape();
}

void RequestScope::begin(std::string_view httpMethod) {
  start_ = Clock::now();
  // A POST starts as "none" and gets its label when a JSON-RPC method is noted. Other HTTP methods
  // are compared with the three known names first, because MethodIndex knows the JSON-RPC names
  // too: an HTTP method spelled "ping" would otherwise be counted as the JSON-RPC one.
  method_ = httpMethod == "POST" ? kMethodNone : MethodIndex(httpMethod == "GET" || httpMethod == "DELETE" ||
                                                                     httpMethod == "OPTIONS"
                                                                 ? httpMethod
                                                                 : std::string_view("other"));
  // Drops a method left by earlier work on this thread, which would otherwise label this request.
  tRpcMethod = -1;
}

// A noted JSON-RPC method wins over the HTTP one. There is a single slot per thread, so a scope
// nested inside another would wipe the method noted for the outer one.
void RequestScope::end(int status) {
  int method = method_;
  if (tRpcMethod >= 0) method = tRpcMethod;
  tRpcMethod = -1;
  if (auto* m = On()) m->Request(method, status, SecondsSince(start_));
}

void NoteRpcMethod(std::string_view method) {
  if (!Enabled()) return;
  // "tools/call" gives 7 and is kept. "GET" gives 17, within the HTTP range of 17 to 19, and
  // becomes 21, "other". An empty method stays "none".
  int i = MethodIndex(method);
  // Only JSON-RPC methods: a body naming "GET" is not a GET request.
  tRpcMethod = i >= kMethodGet && i < kMethodNone ? kMethodOther : i;
}

void RecordToolCall(std::string_view tool, bool ok, Clock::time_point start) {
  if (auto* m = On()) m->Tool(tool, ok, SecondsSince(start));
}

// Searches for fixed phrases anywhere in the text, so words around them do not matter, but
// rewording one of those messages would move its runs to kError. The first match wins: a text
// holding both the timeout and the abort phrase counts as a timeout.
RunOutcome ClassifyRun(std::string_view errorText) {
  if (errorText.empty()) return RunOutcome::kOk;
  if (errorText.find("Script timeout exceeded") != std::string_view::npos) return RunOutcome::kTimeout;
  if (errorText.find("maximum execution memory exceeded") != std::string_view::npos) return RunOutcome::kBudget;
  if (errorText.find("Script aborted: ") != std::string_view::npos) return RunOutcome::kCancelled;
  return RunOutcome::kError;
}

// Kinds without a case of their own, including any added later, count as kError. kBudget is not
// returned here.
RunOutcome ClassifyRunFailure(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kTimedOut: return RunOutcome::kTimeout;
    case ErrorKind::kCancelled: return RunOutcome::kCancelled;
    default: return RunOutcome::kError;
  }
}

void RecordExecute(RunOutcome outcome, Clock::time_point start) {
  if (auto* m = On()) m->Execute(outcome, SecondsSince(start));
}

SandboxWaitScope::~SandboxWaitScope() {
  if (auto* m = On()) m->QueueWait(SecondsSince(start_));
}

// counted_ remembers whether this scope added to the gauge. If collection is turned on while the
// scope lives, the destructor must not take off what was never added.
SandboxBusyScope::SandboxBusyScope() {
  if (auto* m = On()) {
    m->sandboxBusy().Increment();
    counted_ = true;
  }
}

SandboxBusyScope::~SandboxBusyScope() {
  // Uses gMetrics without a check: counted_ is set only when the object existed, and it is never
  // destroyed.
  if (counted_) gMetrics->sandboxBusy().Decrement();
}

// "files.read" gives "files" and "a.b.c" gives "a", while "print" and ".read" give "global". Apart
// from "global" the result is a view into fullName and must not outlive it.
std::string_view NamespaceOf(std::string_view fullName) {
  auto dot = fullName.find('.');
  if (dot == std::string_view::npos || dot == 0) return "global";
  return fullName.substr(0, dot);
}

void RecordSdkCall(std::string_view fullName, bool ok, Clock::time_point start) {
  if (auto* m = On()) m->Sdk(NamespaceOf(fullName), ok, SecondsSince(start));
}

void RecordUpstreamCall(std::string_view method, bool ok, Clock::time_point start) {
  if (auto* m = On()) m->Upstream(method, ok, SecondsSince(start));
}

// While collection is off the probe is dropped, not kept for later, so Enable must come first.
void SetSessionsProbe(std::function<std::optional<double>()> probe) {
  if (auto* m = On()) m->SetSessionsProbe(std::move(probe));
}

void StreamsOpen(int delta) {
  if (auto* m = On()) m->streams().Increment(delta);
}

void RedisConnected(bool connected) {
  if (auto* m = On()) m->redisConnected().Set(connected ? 1 : 0);
}

void RedisCommandsSent(size_t n) {
  if (auto* m = On()) m->redisInFlight().Increment(static_cast<double>(n));
}

// n must equal the count given to RedisCommandsSent, or the in-flight gauge drifts. A failed batch
// of 3 takes 3 off the gauge and adds 3 errors.
void RedisCommandsDone(size_t n, bool ok) {
  auto* m = On();
  if (!m) return;
  m->redisInFlight().Decrement(static_cast<double>(n));
  if (!ok) m->redisErrors().Increment(static_cast<double>(n));
}

void RecordTokenCheck(int refusalStatus, std::string_view challengeError) {
  auto* m = On();
  if (!m) return;
  // The numbers index kTokenOutcomes. The challenge error is tested before the status because a
  // 401 can mean two things: with "invalid_token" it is 2, "invalid", and without a known
  // challenge error it is 1, "missing". A 500 with no known challenge error stays at 5.
  int outcome = 5;  // error
  if (refusalStatus == 0) outcome = 0;
  else if (challengeError == "invalid_token") outcome = 2;
  else if (challengeError == "insufficient_scope") outcome = 3;
  else if (refusalStatus == 503) outcome = 4;
  else if (refusalStatus == 401) outcome = 1;
  m->Token(outcome);
}

// Goes straight through MethodIndex, so unlike NoteRpcMethod it keeps "GET" as it is.
std::string_view RequestMethodLabel(std::string_view method) { return kMethods[MethodIndex(method)]; }

std::string_view StatusLabel(int status) { return StatusName(StatusIndex(status)); }

std::optional<ProcStat> ParseProcStat(std::string_view text, long ticksPerSecond, long pageBytes) {
  // "pid (comm) state ppid ...": the command may hold spaces and parentheses, so fields are
  // counted from the last ')'.
  auto close = text.rfind(')');
  // sysconf returns -1 on failure, so a tick rate or page size that is not positive is refused
  // before it is used below.
  if (close == std::string_view::npos || ticksPerSecond <= 0 || pageBytes <= 0) return std::nullopt;
  std::string rest(text.substr(close + 1));
  std::istringstream in(rest);
  // Fields 3.. of the line: state is field 3, utime 14, stime 15, rss 24.
  std::string field;
  double utime = 0, stime = 0, rss = 0;
  // The first word after the ')' is field 3, so the count starts there. Fields that are not needed
  // are read only to keep the count and need not be numbers; a line that ends before field 24
  // gives nothing.
  for (int n = 3; n <= 24; ++n) {
    if (!(in >> field)) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(field.c_str(), &end);
    // True when strtod used up the whole field, so "12x" does not pass as 12.
    bool number = end && *end == '\0';
    if (n == 14 || n == 15 || n == 24) {
      if (!number) return std::nullopt;
      (n == 14 ? utime : n == 15 ? stime : rss) = v;
    }
  }
  // With utime 150, stime 50 and 100 ticks a second, the CPU time is 2 seconds. An rss of 1000
  // pages of 4096 bytes is 4096000 bytes.
  return ProcStat{(utime + stime) / static_cast<double>(ticksPerSecond), rss * static_cast<double>(pageBytes)};
}

}  // namespace quivra::metrics

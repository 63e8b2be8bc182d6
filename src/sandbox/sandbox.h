#pragma once
// The script sandbox: a pool of ECMAScript engine instances that run client scripts under a time
// limit, a call-depth limit and an execution budget, with SDK functions bound as host functions.
//
// No engine type appears here: callers bind SDK functions as plain callbacks over JSON values.
//
// Example:
//
//   using namespace quivra::sandbox;
//   SandboxPool pool = NewSandboxPool(PoolConfig{.PoolSize = 4});
//   std::vector<SdkFunction> sdk;
//   sdk.push_back({"pets.get_pet", SdkFunction::Form::kPayload,
//                  [](const quivra::Context&, const std::optional<boost::json::value>& payload)
//                      -> SdkOutcome {
//                    if (!payload) return ThrownError{ThrowKind::kHost, "RuntimeError: no payload"};
//                    return boost::json::value{{"name", "Rex"}};
//                  }});
//   auto r = pool.Execute(quivra::Context::Background(),
//                         "async function __runner() { return await pets.get_pet({id: 1}); }", sdk);
//   // r->Value holds {"name":"Rex"}; r->Logs the console output; r->Error a failure text.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "util/context.h"
#include "util/error.h"

namespace quivra::sandbox {

class Instance;
class CallWorkers;
class OriginLimiter;

// Limits of the pool; fields below 1 get their defaults when the pool is created.
struct PoolConfig {
  int64_t PoolSize = 0;                     // default 25
  std::chrono::nanoseconds Timeout{0};      // default 60 s
  int64_t MaxCallStackSize = 0;             // script frames, default 500
  uint64_t MemoryDeltaCapBytes = 0;         // execution budget in units; 0 means no budget
  // Safety net beyond the budget: the most heap one instance may really allocate.
  uint64_t InstanceHeapLimitBytes = 0;      // default 256 MiB
  // C stack one run may use; the running thread or fiber must have at least this much.
  uint64_t NativeStackBytes = 0;            // default 4 MiB (thread stacks are 8 MiB by default)
  // Runs that may wait for a free instance at once; more are refused as busy at once.
  int64_t MaxWaiting = 0;                   // default 256
  // The longest wait for a free instance (the caller's deadline may end it sooner).
  std::chrono::nanoseconds QueueTimeout{0}; // default 30 s
  // SDK calls one run may have in flight at once; more wait in the run until one settles.
  int64_t MaxCallsInFlight = 0;             // default 8
  // SDK calls in flight to one backend origin across all runs of the pool.
  int64_t MaxCallsPerOrigin = 0;            // default 32
  // SDK calls one run may have started and not yet settled; more are refused with a RangeError.
  int64_t MaxPendingCalls = 0;              // default 1000
  // Adds structuredClone, atob/btoa, TextEncoder/TextDecoder, URL/URLSearchParams, crypto and
  // setTimeout/clearTimeout to every instance (off: only the standard built-ins).
  bool HostGlobals = false;
};

// What one run may be given besides its script. The observers are called on the run's thread
// while the script runs.
struct RunOptions {
  // After each SDK call settled; `done` counts the run's settled calls.
  std::function<void(const std::string& fullName, uint64_t done)> callDone;
  // Each console line kept in the logs, without its line break.
  std::function<void(std::string_view line)> logLine;
  // The client's own source and the line of the script where it begins: runtime errors then
  // name the line and column in it.
  std::string_view source;
  int sourceLine = 1;
};

// The outcome of one run.
struct ExecutionResult {
  std::optional<boost::json::value> Value;  // the script's result as plain data; absent if none
  std::string Error;                        // non-empty when the run failed
  std::string Logs;                         // captured console output
};

// How an SDK failure reaches the script.
enum class ThrowKind {
  // An error of the host-error class ("HostError"): the script reads `message` verbatim, and an
  // uncaught one is reported with `message` alone. Messages carry their own prefix, e.g.
  // "RuntimeError: external service error: ..." or "Uncaught TypeError: Failed to execute ...".
  kHost,
  kTypeError,       // a native TypeError with `message`
  kRangeError,
  kReferenceError,
  kSyntaxError,
};

struct ThrownError {
  ThrownError() = default;
  ThrownError(ThrowKind k, std::string m) : kind(k), message(std::move(m)) {}
  ThrownError(ThrowKind k, std::string m, std::string n, boost::json::object f)
      : kind(k), message(std::move(m)), name(std::move(n)), fields(std::move(f)) {}

  ThrowKind kind = ThrowKind::kHost;
  std::string message;
  // The error's `name` for kHost (empty: "HostError"); an uncaught error other than a HostError
  // is reported as "<name>: <message>".
  std::string name;
  // Own enumerable members of the error object (`e.status`, `e.code`), so a script can branch on
  // them and JSON.stringify(e) shows them.
  boost::json::object fields;
};

// A call's answer: a JSON value handed to the script, or an error thrown into it.
using SdkOutcome = std::variant<boost::json::value, ThrownError>;

// One SDK function bound into every run.
struct SdkFunction {
  enum class Form {
    // One argument, converted to JSON. A missing (or undefined) argument is passed as nullopt;
    // an argument that is not an object makes the script see a TypeError before the call.
    kPayload,
    // Arguments are ignored; the callback always receives nullopt.
    kNoArgument,
  };
  // "namespace.method" becomes method of the global object `namespace`; a name without "."
  // becomes a global function; more than one "." cannot be bound.
  std::string fullName;
  Form form = Form::kPayload;
  // Runs on the script's thread or on a worker of the pool with the run's context (its deadline is
  // the run's time limit); the script sees a promise that settles with the outcome. Calls a
  // script starts without awaiting them run concurrently.
  std::function<SdkOutcome(const Context& ctx, const std::optional<boost::json::value>& payload)>
      call;
  // The backend origin ("https://api.example.com:443"); calls to one origin share a cap. Empty:
  // not limited by origin.
  std::string origin;
  // The call waits only in ways a run loop carries (an HTTP backend's transfers and back-offs), so
  // a run on a loop makes it on a fiber of its own loop; other calls go to worker threads.
  bool waitsOnLoop = false;
};

// SDK functions bound once into each instance that runs with them and kept there between runs
// (binding a large catalogue anew for every run would cost more than the run). `id` tells sets
// apart; make sets with MakeSdkSet.
struct SdkSet {
  std::vector<SdkFunction> functions;
  uint64_t id = 0;
};
std::shared_ptr<const SdkSet> MakeSdkSet(std::vector<SdkFunction> functions);

// A fixed set of ready engine instances. Thread-safe: `mu_` guards the idle queue; an instance
// is used by one run at a time, on the calling thread.
class SandboxPool {
 public:
  explicit SandboxPool(PoolConfig cfg);
  ~SandboxPool();
  SandboxPool(SandboxPool&&) noexcept;
  SandboxPool& operator=(SandboxPool&&) noexcept;

  // Runs one transformed script (it defines `__runner`). An error means no run took place (the
  // caller's context ended while waiting for an instance, the wait queue was full or the wait
  // too long (kind unavailable / timed out, "server busy: ..."), or binding the SDK failed);
  // every run that started gives a result.
  Result<ExecutionResult> Execute(const Context& ctx, std::string_view code,
                                  const std::vector<SdkFunction>& sdk, const RunOptions* options = nullptr);
  // The same with a set that stays bound in the instances between runs. A script that changes
  // a bound function or namespace gets its instance replaced, as for any built-in.
  Result<ExecutionResult> ExecuteBound(const Context& ctx, std::string_view code, const SdkSet& sdk,
                                       const RunOptions* options = nullptr);

  // A new instance with this pool's limits.
  std::unique_ptr<Instance> createCleanVM() const;
  // Makes an instance ready for the next run: removes the globals bound for the last run
  // (`bound`) and checks that every built-in is pristine. False when the instance must be
  // replaced because the run changed something the next run would see.
  bool resetGlobalScope(Instance& vm, const std::vector<std::string>& bound) const;

  const PoolConfig& cfg() const { return cfg_; }
  size_t idle() const;
  // Instances made to replace used ones (a run changed a built-in or ended abnormally).
  uint64_t replaced() const { return replaced_.load(std::memory_order_relaxed); }

 private:
  Result<ExecutionResult> runTaken(std::unique_ptr<Instance> vm, const Context& ctx, std::string_view code,
                                   const std::vector<SdkFunction>& sdk, uint64_t setId,
                                   const RunOptions* options);
  Result<ExecutionResult> runWith(const Context& ctx, std::string_view code,
                                  const std::vector<SdkFunction>& sdk, uint64_t setId, const RunOptions* options);
  std::unique_ptr<Instance> take(const Context& ctx, Error* err);
  void giveBack(std::unique_ptr<Instance> vm, bool replace, const std::vector<std::string>& bound);

  PoolConfig cfg_;
  mutable std::mutex mu_;  // guards pool_
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Instance>> pool_;
  int64_t waiting_ = 0;  // guarded by mu_
  std::atomic<uint64_t> replaced_{0};
  // Shared with calls still in flight; moved with the pool.
  std::shared_ptr<CallWorkers> workers_;
  std::shared_ptr<OriginLimiter> limiter_;
};

// Applies the defaults and fills the pool.
SandboxPool NewSandboxPool(PoolConfig cfg);

// Renders captured console output for the tool answer; nullptr gives
// "Unknown error (result is null)".
std::string FormatLogsForLLM(const ExecutionResult* result);

}  // namespace quivra::sandbox

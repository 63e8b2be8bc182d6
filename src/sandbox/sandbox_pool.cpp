#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include <boost/json.hpp>

#include "runloop/run_loop.h"
#include "sandbox/console.h"
#include "sandbox/engine.h"
#include "sandbox/sandbox.h"
#include "observability/metrics.h"
#include "sandbox/script_errors.h"
#include "sandbox/sdk_calls.h"

namespace quivra::sandbox {

namespace {

constexpr int64_t kDefaultPoolSize = 25;
constexpr auto kDefaultTimeout = std::chrono::seconds(60);
constexpr int64_t kDefaultMaxCallStackSize = 500;
constexpr uint64_t kDefaultHeapLimit = 256ull << 20;
constexpr uint64_t kDefaultNativeStack = 4ull << 20;
constexpr uint64_t kPlainObjectUnits = 64;
// Host frames around the engine's own stack on a run's fiber, and the stack of a call's fiber
// (backend code and the HTTP client, no script).
constexpr uint64_t kFiberStackMargin = 1ull << 20;
constexpr size_t kCallFiberStack = 1ull << 20;

constexpr std::string_view kTimeoutMessage =
    "Script aborted: Script timeout exceeded. Safe abort triggered.";
constexpr std::string_view kCancelledMessage = "Script aborted: ";

PoolConfig withDefaults(PoolConfig cfg) {
  if (cfg.PoolSize < 1) cfg.PoolSize = kDefaultPoolSize;
  if (cfg.Timeout.count() < 1) cfg.Timeout = kDefaultTimeout;
  if (cfg.MaxCallStackSize < 1) cfg.MaxCallStackSize = kDefaultMaxCallStackSize;
  if (cfg.InstanceHeapLimitBytes < 1) cfg.InstanceHeapLimitBytes = kDefaultHeapLimit;
  if (cfg.NativeStackBytes < 1) cfg.NativeStackBytes = kDefaultNativeStack;
  if (cfg.MaxWaiting < 1) cfg.MaxWaiting = 256;
  if (cfg.QueueTimeout.count() < 1) cfg.QueueTimeout = std::chrono::seconds(30);
  if (cfg.MaxCallsInFlight < 1) cfg.MaxCallsInFlight = 8;
  if (cfg.MaxCallsPerOrigin < 1) cfg.MaxCallsPerOrigin = 32;
  if (cfg.MaxPendingCalls < 1) cfg.MaxPendingCalls = 1000;
  return cfg;
}

RunState* runOf(JSContext* ctx) { return static_cast<RunState*>(JS_GetContextOpaque(ctx)); }

// console.log: renders its arguments into the run's log buffer.
JSValue consoleLog(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  RunState* run = runOf(ctx);
  if (!run) return JS_UNDEFINED;
  std::string line;
  for (int i = 0; i < argc; i++) {
    if (i > 0) line += ' ';
    auto data = ToHostData(ctx, argv[i]);
    if (data) {
      line += RenderConsoleValue(*data);
    } else {
      if (JS_GetRunHalted(JS_GetRuntime(ctx))) return JS_Throw(ctx, JS_GetException(ctx));
      line += StringForm(ctx, argv[i]);
    }
  }
  line += '\n';
  size_t before = run->logs.size();
  AppendLogLine(run->logs, line);
  if (run->options && run->options->logLine && run->logs.size() == before + line.size() &&
      run->logs.compare(before, line.size(), line) == 0) {
    run->options->logLine(std::string_view(line).substr(0, line.size() - 1));
  }
  return JS_UNDEFINED;
}

// Sets `fields` as enumerable members of the error object `err`; false when the engine failed
// (the exception is pending).
bool setFields(JSContext* ctx, JSValueConst err, const boost::json::object& fields) {
  for (const auto& kv : fields) {
    JSValue v = FromHostData(ctx, kv.value());
    if (JS_IsException(v)) return false;
    std::string key(kv.key());
    if (JS_DefinePropertyValueStr(ctx, err, key.c_str(), v, JS_PROP_C_W_E) < 0) return false;
  }
  return true;
}

JSValue throwInto(JSContext* ctx, const ThrownError& e) {
  JSValue err = JS_UNDEFINED;
  switch (e.kind) {
    case ThrowKind::kTypeError:
      JS_ThrowTypeError(ctx, "%s", e.message.c_str());
      break;
    case ThrowKind::kRangeError:
      JS_ThrowRangeError(ctx, "%s", e.message.c_str());
      break;
    case ThrowKind::kReferenceError:
      JS_ThrowReferenceError(ctx, "%s", e.message.c_str());
      break;
    case ThrowKind::kSyntaxError:
      JS_ThrowSyntaxError(ctx, "%s", e.message.c_str());
      break;
    case ThrowKind::kHost: {
      err = JS_NewError(ctx);
      if (JS_IsException(err)) return err;
      const std::string& name = e.name.empty() ? std::string(kHostErrorName) : e.name;
      JS_DefinePropertyValueStr(ctx, err, "message",
                                JS_NewStringLen(ctx, e.message.data(), e.message.size()),
                                JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
      JS_DefinePropertyValueStr(ctx, err, "name", JS_NewStringLen(ctx, name.data(), name.size()),
                                JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
      break;
    }
  }
  if (e.fields.empty()) return JS_IsUndefined(err) ? JS_EXCEPTION : JS_Throw(ctx, err);
  if (JS_IsUndefined(err)) err = JS_GetException(ctx);
  if (!setFields(ctx, err, e.fields)) {
    JS_FreeValue(ctx, err);
    return JS_EXCEPTION;
  }
  return JS_Throw(ctx, err);
}

// The host side of every SDK function: checks the argument and queues the call; the script gets
// a promise that the run's loop settles. `data[0]` is the function's index in the run's list.
JSValue sdkCall(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int,
                JSValue* data) {
  RunState* run = runOf(ctx);
  int32_t index = 0;
  JS_ToInt32(ctx, &index, data[0]);
  if (!run || !run->sdk || index < 0 || static_cast<size_t>(index) >= run->sdk->size()) {
    return JS_ThrowReferenceError(ctx, "SDK function is not available");
  }
  const SdkFunction& fn = (*run->sdk)[index];
  std::optional<boost::json::value> payload;
  if (fn.form == SdkFunction::Form::kPayload && argc > 0 && !JS_IsUndefined(argv[0])) {
    if (!JS_IsObject(argv[0]) || JS_IsFunction(ctx, argv[0])) {
      return JS_ThrowTypeError(ctx, "%s: payload must be an object", fn.fullName.c_str());
    }
    auto converted = ToHostData(ctx, argv[0]);
    if (!converted) {
      if (JS_GetRunHalted(JS_GetRuntime(ctx))) return JS_Throw(ctx, JS_GetException(ctx));
      return JS_ThrowTypeError(ctx, "%s: %s", fn.fullName.c_str(),
                               converted.error().message().c_str());
    }
    payload = std::move(*converted);
  }
  if (run->calls.size() >= run->maxPending) {
    return JS_ThrowRangeError(ctx,
                              "%s: too many SDK calls started and not yet settled (at most %zu per "
                              "run); await some before starting more",
                              fn.fullName.c_str(), run->maxPending);
  }
  // The promise is an object the host makes for the script.
  if (JS_ChargeExecMemory(ctx, kPlainObjectUnits) < 0) return JS_EXCEPTION;
  JSValue funcs[2];
  JSValue promise = JS_NewPromiseCapability(ctx, funcs);
  if (JS_IsException(promise)) return promise;
  uint32_t id = ++run->nextCall;
  RunState::Call call;
  call.index = static_cast<uint32_t>(index);
  call.payload = std::move(payload);
  call.resolve = funcs[0];
  call.reject = funcs[1];
  call.line = JS_GetScriptLine(ctx);
  run->callPromises.emplace(JS_VALUE_GET_PTR(promise), id);
  run->calls.emplace(id, std::move(call));
  run->queued.push_back(id);
  return promise;
}

// Settles call `id` of the run with `outcome`, on the run's thread.
void settle(JSContext* ctx, RunState& run, uint32_t id, SdkOutcome outcome) {
  auto it = run.calls.find(id);
  if (it == run.calls.end()) return;
  RunState::Call call = std::move(it->second);
  run.calls.erase(it);
  JSValue arg = JS_UNDEFINED;
  bool ok = false;
  if (auto* thrown = std::get_if<ThrownError>(&outcome)) {
    throwInto(ctx, *thrown);
    arg = JS_GetException(ctx);
    // An uncaught failure is reported at the line of the call.
    if (JS_IsObject(arg) && call.line > 0) {
      std::string stack = "    at <sdk call> (:" + std::to_string(call.line) + ")\n";
      JS_DefinePropertyValueStr(ctx, arg, "stack", JS_NewStringLen(ctx, stack.data(), stack.size()),
                                JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
    }
  } else {
    arg = FromHostData(ctx, std::get<boost::json::value>(outcome));
    if (JS_IsException(arg)) {
      arg = JS_GetException(ctx);
    } else {
      ok = true;
    }
  }
  JSValue r = JS_Call(ctx, ok ? call.resolve : call.reject, JS_UNDEFINED, 1, &arg);
  if (JS_IsException(r)) JS_FreeValue(ctx, JS_GetException(ctx));
  JS_FreeValue(ctx, r);
  JS_FreeValue(ctx, arg);
  JS_FreeValue(ctx, call.resolve);
  JS_FreeValue(ctx, call.reject);
  run.settled++;
  if (run.options && run.options->callDone) run.options->callDone((*run.sdk)[call.index].fullName, run.settled);
}

// Lets go of what the script left unsettled: calls, timers.
void releaseRun(JSContext* ctx, RunState& run) {
  for (auto& [id, call] : run.calls) {
    JS_FreeValue(ctx, call.resolve);
    JS_FreeValue(ctx, call.reject);
  }
  run.calls.clear();
  run.queued.clear();
  for (auto& [key, reason] : run.unhandled) JS_FreeValue(ctx, reason);
  run.unhandled.clear();
  run.callPromises.clear();
  for (auto& [id, timer] : run.timers) JS_FreeValue(ctx, timer.fn);
  run.timers.clear();
}

// Fires the timers that are due, earliest first; true when one fired.
bool fireTimers(JSContext* ctx, RunState& run) {
  auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::chrono::steady_clock::time_point, uint32_t>> due;
  for (const auto& [id, t] : run.timers)
    if (t.due <= now) due.emplace_back(t.due, id);
  std::sort(due.begin(), due.end());
  for (const auto& [when, id] : due) {
    auto it = run.timers.find(id);
    if (it == run.timers.end()) continue;  // cleared by an earlier callback
    JSValue fn = it->second.fn;
    run.timers.erase(it);
    JSValue r = JS_Call(ctx, fn, JS_UNDEFINED, 0, nullptr);
    // A timer callback that throws does not end the run, as in a browser.
    if (JS_IsException(r)) JS_FreeValue(ctx, JS_GetException(ctx));
    JS_FreeValue(ctx, r);
    JS_FreeValue(ctx, fn);
    if (JS_GetRunHalted(JS_GetRuntime(ctx))) break;
  }
  return !due.empty();
}

// Makes every SDK function callable as namespace.method (or a global function); the names put on
// the global object are added to `bound`, and `namespaceCount` (when given) receives the number of
// namespace objects made. Each namespace object is charged to the run's budget when `charge` is
// set (an instance that keeps the set bound charges them at every run instead).
Status bindSdk(Instance& vm, const std::vector<SdkFunction>& sdk, std::vector<std::string>* bound,
               bool charge, size_t* namespaceCount = nullptr) {
  JSContext* ctx = vm.ctx();
  JSValue global = JS_GetGlobalObject(ctx);
  std::unordered_map<std::string, JSValue> namespaces;
  Status status = Ok();
  for (size_t i = 0; i < sdk.size() && status.ok(); i++) {
    const std::string& name = sdk[i].fullName;
    size_t dot = name.find('.');
    if (dot != std::string::npos && name.find('.', dot + 1) != std::string::npos) {
      status = Error("invalid namespace or function name");
      break;
    }
    JSValue target = global;
    std::string prop = name;
    if (dot != std::string::npos) {
      std::string ns = name.substr(0, dot);
      prop = name.substr(dot + 1);
      auto it = namespaces.find(ns);
      if (it == namespaces.end()) {
        if (auto charged = charge ? vm.CustomMemoryHook(kPlainObjectUnits) : Ok(); !charged.ok()) {
          status = charged;
          break;
        }
        JSValue obj = JS_NewObject(ctx);
        if (JS_IsException(obj) ||
            JS_DefinePropertyValueStr(ctx, global, ns.c_str(), JS_DupValue(ctx, obj),
                                      JS_PROP_C_W_E) < 0) {
          JS_FreeValue(ctx, obj);
          JSValue exc = JS_GetException(ctx);
          status = Error(StringForm(ctx, exc));
          JS_FreeValue(ctx, exc);
          break;
        }
        it = namespaces.emplace(ns, obj).first;
        bound->push_back(ns);
      }
      target = it->second;
    }
    if (dot == std::string::npos) bound->push_back(prop);
    JSValue index = JS_NewInt32(ctx, static_cast<int32_t>(i));
    JSValue fn = JS_NewCFunctionData(ctx, &sdkCall, 1, 0, 1, &index);
    if (JS_IsException(fn) ||
        JS_DefinePropertyValueStr(ctx, target, prop.c_str(), fn, JS_PROP_C_W_E) < 0) {
      JSValue exc = JS_GetException(ctx);
      status = Error(StringForm(ctx, exc));
      JS_FreeValue(ctx, exc);
    }
  }
  for (auto& [ns, obj] : namespaces) JS_FreeValue(ctx, obj);
  JS_FreeValue(ctx, global);
  if (namespaceCount) *namespaceCount = namespaces.size();
  return status;
}

Status bindConsole(Instance& vm, std::vector<std::string>* bound, bool charge) {
  JSContext* ctx = vm.ctx();
  if (charge) {
    if (auto charged = vm.CustomMemoryHook(kPlainObjectUnits); !charged.ok()) return charged;
  }
  JSValue console = JS_NewObject(ctx);
  if (JS_IsException(console)) return Error("failed to create console");
  JS_DefinePropertyValueStr(ctx, console, "log", JS_NewCFunction(ctx, &consoleLog, "log", 1),
                            JS_PROP_C_W_E);
  JSValue global = JS_GetGlobalObject(ctx);
  int rc = JS_DefinePropertyValueStr(ctx, global, "console", console, JS_PROP_C_W_E);
  JS_FreeValue(ctx, global);
  bound->push_back("console");
  if (rc < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return Error("failed to set console");
  }
  return Ok();
}

std::string stripAll(std::string text, std::string_view prefix) {
  size_t pos = 0;
  while ((pos = text.find(prefix, pos)) != std::string::npos) text.erase(pos, prefix.size());
  return text;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

SandboxPool::SandboxPool(PoolConfig cfg) : cfg_(withDefaults(cfg)) {
  // Enough workers for every run to have all its calls in flight at once.
  workers_ = std::make_shared<CallWorkers>(static_cast<size_t>(cfg_.PoolSize * cfg_.MaxCallsInFlight));
  limiter_ = std::make_shared<OriginLimiter>(static_cast<size_t>(cfg_.MaxCallsPerOrigin));
  for (int64_t i = 0; i < cfg_.PoolSize; i++) pool_.push_back(createCleanVM());
}

SandboxPool::~SandboxPool() = default;

SandboxPool::SandboxPool(SandboxPool&& o) noexcept : cfg_(o.cfg_) {
  std::lock_guard lock(o.mu_);
  pool_ = std::move(o.pool_);
  replaced_ = o.replaced_.load();
  workers_ = std::move(o.workers_);
  limiter_ = std::move(o.limiter_);
}

SandboxPool& SandboxPool::operator=(SandboxPool&& o) noexcept {
  if (this != &o) {
    std::scoped_lock lock(mu_, o.mu_);
    cfg_ = o.cfg_;
    pool_ = std::move(o.pool_);
    replaced_ = o.replaced_.load();
    workers_ = std::move(o.workers_);
    limiter_ = std::move(o.limiter_);
  }
  return *this;
}

SandboxPool NewSandboxPool(PoolConfig cfg) { return SandboxPool(cfg); }

std::unique_ptr<Instance> SandboxPool::createCleanVM() const {
  return std::make_unique<Instance>(cfg_.MemoryDeltaCapBytes,
                                    static_cast<int>(cfg_.MaxCallStackSize),
                                    cfg_.InstanceHeapLimitBytes, cfg_.NativeStackBytes, cfg_.HostGlobals);
}

bool SandboxPool::resetGlobalScope(Instance& vm, const std::vector<std::string>& bound) const {
  return vm.CleanAfterRun(bound);
}

size_t SandboxPool::idle() const {
  std::lock_guard lock(mu_);
  return pool_.size();
}

std::unique_ptr<Instance> SandboxPool::take(const Context& ctx, Error* err) {
  metrics::SandboxWaitScope waitMetric;
  // Cancellation fires a callback; a deadline does not, so the wait also wakes at it.
  uint64_t reg = ctx.OnCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (pool_.empty() && waiting_ >= cfg_.MaxWaiting) {
    lock.unlock();
    ctx.Unregister(reg);
    *err = Error(ErrorKind::kUnavailable, "server busy: " + std::to_string(cfg_.MaxWaiting) +
                                              " scripts are already waiting for a sandbox, try again shortly");
    return nullptr;
  }
  // The wait ends at the queue's limit or the caller's deadline, whichever comes first.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg_.QueueTimeout);
  bool queueLimit = true;
  if (auto d = ctx.Deadline(); d && *d < deadline) {
    deadline = *d;
    queueLimit = false;
  }
  ++waiting_;
  while (pool_.empty() && !ctx.Cancelled() && std::chrono::steady_clock::now() < deadline)
    cv_.wait_until(lock, deadline);
  --waiting_;
  std::unique_ptr<Instance> vm;
  if (!ctx.Cancelled() && !pool_.empty()) {
    vm = std::move(pool_.front());
    pool_.pop_front();
  }
  lock.unlock();
  ctx.Unregister(reg);
  if (!vm) {
    if (!ctx.Err().empty()) *err = Error(ErrorKind::kCancelled, ctx.Err());
    else if (queueLimit)
      *err = Error(ErrorKind::kTimedOut, "server busy: no sandbox became free within " +
                                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(cfg_.QueueTimeout).count()) +
                                             " s, try again shortly");
    else *err = Error(ErrorKind::kTimedOut, "context deadline exceeded");
  }
  return vm;
}

void SandboxPool::giveBack(std::unique_ptr<Instance> vm, bool replace,
                           const std::vector<std::string>& bound) {
  // A run that changed any built-in, or ended in a way that may leave engine state behind,
  // gets a brand-new instance: nothing of it reaches the next run.
  if (replace || !resetGlobalScope(*vm, bound)) {
    replaced_.fetch_add(1, std::memory_order_relaxed);
    vm.reset();
    vm = createCleanVM();
  }
  {
    std::lock_guard lock(mu_);
    pool_.push_back(std::move(vm));
  }
  cv_.notify_one();
}

std::shared_ptr<const SdkSet> MakeSdkSet(std::vector<SdkFunction> functions) {
  static std::atomic<uint64_t> lastId{0};
  auto set = std::make_shared<SdkSet>();
  set->functions = std::move(functions);
  set->id = ++lastId;
  return set;
}

Result<ExecutionResult> SandboxPool::Execute(const Context& ctx, std::string_view code,
                                             const std::vector<SdkFunction>& sdk, const RunOptions* options) {
  return runWith(ctx, code, sdk, 0, options);
}

Result<ExecutionResult> SandboxPool::ExecuteBound(const Context& ctx, std::string_view code,
                                                  const SdkSet& sdk, const RunOptions* options) {
  return runWith(ctx, code, sdk.functions, sdk.id, options);
}

// Binds `sdk` and the console into `vm` for good, and records the result as its pristine scope.
static Status keepBound(Instance& vm, const std::vector<SdkFunction>& sdk, uint64_t setId) {
  std::vector<std::string> names;
  size_t namespaces = 0;
  if (auto st = bindSdk(vm, sdk, &names, false, &namespaces); !st.ok()) return st;
  if (auto st = bindConsole(vm, &names, false); !st.ok()) return st;
  vm.Seal();
  vm.SetBoundSdk(setId, namespaces);
  return Ok();
}

Result<ExecutionResult> SandboxPool::runWith(const Context& ctx, std::string_view code,
                                             const std::vector<SdkFunction>& sdk, uint64_t setId,
                                             const RunOptions* options) {
  Error waitErr;
  std::unique_ptr<Instance> vm = take(ctx, &waitErr);
  if (!vm) return waitErr;
  // Runs are carried by the run loops, so a run waiting for SDK calls holds no thread.
  if (runloop::OnFiber()) return runTaken(std::move(vm), ctx, code, sdk, setId, options);
  // The run moves to a fiber; this thread waits for its end, which the run's own time limit bounds.
  // Meanwhile it passes the run's observations on to the caller's observers, which may wait (for a
  // slow client's socket, say): the loop must not.
  struct Handoff {
    std::mutex mu;  // guards observed and out
    std::vector<std::function<void()>> observed;
    std::optional<Result<ExecutionResult>> out;
    runloop::Event wake;
    void Push(std::function<void()> fn) {
      {
        std::lock_guard lock(mu);
        observed.push_back(std::move(fn));
      }
      wake.Notify();
    }
  } h;
  RunOptions relayed;
  if (options) {
    relayed.source = options->source;
    relayed.sourceLine = options->sourceLine;
    if (options->callDone)
      relayed.callDone = [&h, options](const std::string& name, uint64_t done) {
        h.Push([options, name, done] { options->callDone(name, done); });
      };
    if (options->logLine)
      relayed.logLine = [&h, options](std::string_view line) {
        h.Push([options, text = std::string(line)] { options->logLine(text); });
      };
  }
  const RunOptions* runOptions = options ? &relayed : nullptr;
  bool spawned = runloop::Spawn(
      [&] {
        std::optional<Result<ExecutionResult>> out;
        try {
          out.emplace(runTaken(std::move(vm), ctx, code, sdk, setId, runOptions));
        } catch (const std::exception& e) {
          out.emplace(Error(std::string("script run failed: ") + e.what()));
        } catch (...) {
          out.emplace(Error("script run failed"));
        }
        // Notified under the lock: once the waiter sees the outcome, nothing here touches `h`.
        std::lock_guard lock(h.mu);
        h.out = std::move(out);
        h.wake.Notify();
      },
      cfg_.NativeStackBytes + kFiberStackMargin);
  // No fiber to be had: the run keeps this thread.
  if (!spawned) return runTaken(std::move(vm), ctx, code, sdk, setId, options);
  for (;;) {
    h.wake.WaitUntil(std::chrono::steady_clock::time_point::max());
    std::vector<std::function<void()>> observed;
    bool finished = false;
    {
      std::lock_guard lock(h.mu);
      observed.swap(h.observed);
      finished = h.out.has_value();
    }
    for (auto& fn : observed) fn();
    if (finished) break;
  }
  return std::move(*h.out);
}

Result<ExecutionResult> SandboxPool::runTaken(std::unique_ptr<Instance> vm, const Context& ctx,
                                              std::string_view code, const std::vector<SdkFunction>& sdk,
                                              uint64_t setId, const RunOptions* options) {
  metrics::SandboxBusyScope busyMetric;
  if (vm->boundSdk() != 0 && vm->boundSdk() != setId) {
    // Another set is bound: start from a clean instance.
    replaced_.fetch_add(1, std::memory_order_relaxed);
    vm = createCleanVM();
  }

  RunState run;
  run.deadline = std::chrono::steady_clock::now() + cfg_.Timeout;
  // SDK calls get the run's remaining time as their deadline, and what they started ends with the run.
  const Context runCtx = ctx.WithDeadline(run.deadline);
  struct CancelAtEnd {
    const Context& c;
    ~CancelAtEnd() { c.Cancel(); }
  } cancelAtEnd{runCtx};
  run.caller = &runCtx;
  run.sdk = &sdk;
  run.options = options;
  run.maxPending = static_cast<size_t>(cfg_.MaxPendingCalls);
  vm->BeginRun(&run);
  // Every run starts with a full budget.
  vm->SetMemoryLimit(vm->budget());
  bool replace = false;
  std::vector<std::string> boundNames;
  struct Return {
    SandboxPool* pool;
    std::unique_ptr<Instance>* vm;
    bool* replace;
    std::vector<std::string>* bound;
    RunState* run;
    ~Return() {
      releaseRun((*vm)->ctx(), *run);
      (*vm)->EndRun();
      pool->giveBack(std::move(*vm), *replace, *bound);
    }
  } giveBackOnExit{this, &vm, &replace, &boundNames, &run};

  if (setId != 0 && vm->boundSdk() != setId) {
    if (auto st = keepBound(*vm, sdk, setId); !st.ok()) {
      replace = true;
      return Error("failed to bind runtime functions: " + st.error().message(), st.error());
    }
  }

  const bool kept = setId != 0;
  if (kept) {
    // The bound namespaces are charged as if they were made for this run.
    if (auto charged = vm->CustomMemoryHook(kPlainObjectUnits * vm->boundNamespaces()); !charged.ok()) {
      return Error("failed to bind runtime functions: " + charged.error().message(), charged.error());
    }
  } else if (auto bound = bindSdk(*vm, sdk, &boundNames, true); !bound.ok()) {
    return Error("failed to bind runtime functions: " + bound.error().message(), bound.error());
  }

  ExecutionResult result;
  auto console = kept ? vm->CustomMemoryHook(kPlainObjectUnits) : bindConsole(*vm, &boundNames, true);
  if (!console.ok()) {
    // The budget cannot even pay for the console: the run ends before the script starts.
    replace = contains(console.error().message(), kMemoryLimitExceeded);
    result.Error = "Runtime Exception: " + console.error().message();
    return result;
  }

  std::string wrapped;
  wrapped.reserve(code.size() + 96);
  wrapped += "(async () => {\n\t\t\t\"use strict\";\n\t\t\t";
  wrapped += code;
  wrapped += "\n\t\t\treturn __runner();\n\t\t})()";

  JSContext* jctx = vm->ctx();
  JSRuntime* jrt = vm->rt();
  JSValue completion = JS_Eval(jctx, wrapped.c_str(), wrapped.size(), "", JS_EVAL_TYPE_GLOBAL);
  // Promise jobs run until none is left or the run was halted.
  auto pump = [&] {
    while (!JS_GetRunHalted(jrt)) {
      JSContext* job_ctx = nullptr;
      int rc = JS_ExecutePendingJob(jrt, &job_ctx);
      if (rc <= 0) {
        if (rc < 0) JS_FreeValue(job_ctx, JS_GetException(job_ctx));
        if (rc == 0) break;
      }
    }
  };
  pump();

  // The script waits for SDK calls or timers: start the queued calls, settle what completes and
  // run the jobs that follow, until the script's promise settles and every call it started has
  // settled too (a call the script did not await is still made, as if it had been awaited).
  // Timers are waited for only while the script's promise is pending.
  // A lone call is made in place (a script that awaits each call in turn pays no hand-over);
  // calls started together go to fibers of this loop or to the workers, at most MaxCallsInFlight at
  // once. On a loop, only calls that wait through it are made in place or on fibers: any other
  // would hold the loop's thread.
  const bool onLoop = runloop::OnFiber();
  std::shared_ptr<CallInbox> inbox;
  uint64_t cancelReg = 0;
  bool waitHalted = false;
  size_t inFlight = 0;
  const size_t maxInFlight = static_cast<size_t>(cfg_.MaxCallsInFlight);
  auto waiting = [&] {
    if (JS_IsException(completion) || JS_GetRunHalted(jrt)) return false;
    if (!run.calls.empty()) return true;
    return !run.timers.empty() && JS_PromiseState(jctx, completion) == 0;
  };
  while (waiting()) {
    bool ranHere = false;
    while (!run.queued.empty() && inFlight < maxInFlight) {
      uint32_t id = run.queued.front();
      run.queued.pop_front();
      RunState::Call& call = run.calls[id];
      const SdkFunction& fn = sdk[call.index];
      const bool loopCall = onLoop && fn.waitsOnLoop;
      if (run.queued.empty() && inFlight == 0 && (!onLoop || loopCall)) {
        settle(jctx, run, id, CallWithinLimits(fn, runCtx, call.payload, limiter_.get()));
        ranHere = true;
        break;
      }
      if (!inbox) {
        inbox = std::make_shared<CallInbox>();
        cancelReg = runCtx.OnCancel([inbox] { inbox->Wake(); });
      }
      auto job = [inbox, id, fn, c = runCtx, payload = std::move(call.payload), limiter = limiter_] {
        inbox->Put(id, CallWithinLimits(fn, c, payload, limiter.get()));
      };
      if (!(loopCall ? workers_->SpawnOnLoop(std::move(job), kCallFiberStack) : workers_->Submit(std::move(job)))) {
        settle(jctx, run, id,
               ThrownError(ThrowKind::kHost, "RuntimeError: " + fn.fullName + ": server busy, no worker free for the call",
                           "", boost::json::object{{"code", "BUSY"}}));
        ranHere = true;
        break;
      }
      inFlight++;
    }
    if (ranHere || (JS_PromiseState(jctx, completion) == 0 && fireTimers(jctx, run))) {
      pump();
      continue;
    }
    const bool timersCount = JS_PromiseState(jctx, completion) == 0;
    if (inFlight == 0 && (run.timers.empty() || !timersCount)) break;
    auto until = run.deadline;
    if (timersCount)
      for (const auto& [tid, t] : run.timers) until = std::min(until, t.due);
    if (!inbox) {
      inbox = std::make_shared<CallInbox>();
      cancelReg = runCtx.OnCancel([inbox] { inbox->Wake(); });
    }
    auto done = inbox->Take(until);
    for (auto& d : done) {
      inFlight--;
      settle(jctx, run, d.id, std::move(d.outcome));
    }
    if (done.empty()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= run.deadline) {
        run.timedOut = true;
        waitHalted = true;
        break;
      }
      if (runCtx.Cancelled()) {
        run.cancelled = true;
        waitHalted = true;
        break;
      }
    }
    pump();
  }
  if (cancelReg) runCtx.Unregister(cancelReg);

  auto haltedError = [&]() -> std::string {
    if (waitHalted) {
      if (run.timedOut) return std::string(kTimeoutMessage);
      return std::string(kCancelledMessage) + (ctx.Err().empty() ? "context canceled" : ctx.Err());
    }
    int halted = JS_GetRunHalted(jrt);
    if (halted == JS_HALT_BUDGET) return std::string(kMemoryLimitExceeded);
    if (halted == JS_HALT_CALL_DEPTH) return "RangeError: Maximum call stack size exceeded";
    if (halted == JS_HALT_INTERRUPT) {
      if (run.timedOut) return std::string(kTimeoutMessage);
      return std::string(kCancelledMessage) + (ctx.Err().empty() ? "context canceled" : ctx.Err());
    }
    return "";
  };

  auto finish = [&](std::string error) {
    result.Error = std::move(error);
    result.Logs = run.logs;
  };

  if (std::string halted = haltedError(); !halted.empty()) {
    JS_FreeValue(jctx, completion);
    JS_FreeValue(jctx, JS_GetException(jctx));
    // Too deep a call chain leaves a sound instance; a budget or time stop replaces it.
    replace = waitHalted || JS_GetRunHalted(jrt) != JS_HALT_CALL_DEPTH;
    finish("Runtime Exception: " + halted);
    return result;
  }
  const std::string exampleCall = sdk.empty() ? "" : sdk.front().fullName;
  // The client's line of a script line of the wrapped source ("(:12)" in a stack); 0 if none.
  auto clientLine = [&](const std::string& stack) {
    if (!options || options->source.empty()) return 0;
    // The script's line 1 is the wrapper's; the code starts on its line 3.
    int line = StackLine(stack) - 2 - (options->sourceLine - 1);
    return line >= 1 && SourceLine(options->source, line).data() != nullptr ? line : 0;
  };
  if (JS_IsException(completion)) {
    JSValue exc = JS_GetException(jctx);
    std::string text = ExceptionText(jctx, exc);
    // A syntax error the engine found (the parser before it lets some through): named at the
    // client's line, without the wrapper's stack.
    if (text.rfind("SyntaxError: ", 0) == 0) {
      if (int line = clientLine(text)) {
        std::string_view lineText = SourceLine(options->source, line);
        std::string hint = FixHint(lineText, text, exampleCall, true);
        text = LocateError(text.substr(0, text.find('\n')), line, lineText);
        if (!hint.empty()) text += "\n" + hint;
      }
    }
    JS_FreeValue(jctx, exc);
    replace = contains(text, kMemoryLimitExceeded) ||
              contains(text, "Excessive runtime object allocation") ||
              contains(text, "out of memory");
    finish("Runtime Exception: " + text);
    return result;
  }

  JSValue value = completion;
  int state = JS_PromiseState(jctx, completion);
  if (state == 0) {
    JS_FreeValue(jctx, completion);
    finish("RuntimeError: script execution left pending");
    return result;
  }
  // A failed SDK call the script never looked at fails the run as if it had been awaited.
  if (state == 1 && !run.unhandled.empty()) {
    JS_FreeValue(jctx, completion);
    completion = JS_UNDEFINED;
    state = 2;
  }
  if (state == 2) {
    JSValue reason = JS_IsUndefined(completion) ? JS_DupValue(jctx, run.unhandled.front().second)
                                                : JS_PromiseResult(jctx, completion);
    JS_FreeValue(jctx, completion);
    std::string text = stripAll(StringForm(jctx, reason), std::string(kHostErrorName) + ": ");
    if (options && !options->source.empty() && JS_IsObject(reason)) {
      JSValue stack = JS_GetPropertyStr(jctx, reason, "stack");
      if (JS_IsException(stack)) JS_FreeValue(jctx, JS_GetException(jctx));
      else if (JS_IsString(stack)) {
        if (int line = clientLine(StringForm(jctx, stack))) {
          std::string_view lineText = SourceLine(options->source, line);
          std::string hint = FixHint(lineText, text, exampleCall);
          text = LocateError(std::move(text), line, lineText);
          if (!hint.empty()) text += "\n" + hint;
        }
      }
      JS_FreeValue(jctx, stack);
    }
    JS_FreeValue(jctx, reason);
    replace = contains(text, "out of memory");
    finish("RuntimeError: script execution promise rejected: " + text);
    return result;
  }
  if (state == 1) {
    value = JS_PromiseResult(jctx, completion);
    JS_FreeValue(jctx, completion);
  }
  if (JS_IsUndefined(value) || JS_IsNull(value)) {
    JS_FreeValue(jctx, value);
    finish("");
    return result;
  }
  auto data = ToHostData(jctx, value);
  JS_FreeValue(jctx, value);
  if (std::string halted = haltedError(); !halted.empty()) {
    replace = JS_GetRunHalted(jrt) != JS_HALT_CALL_DEPTH;
    finish("Runtime Exception: " + halted);
    return result;
  }
  if (!data) {
    finish("RuntimeError: script result cannot be converted: " + data.error().message());
    return result;
  }
  result.Value = std::move(*data);
  finish("");
  return result;
}

std::string FormatLogsForLLM(const ExecutionResult* result) {
  if (!result) return "Unknown error (result is null)";
  const std::string& logs = result->Logs;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = logs.size();
  while (b < e && blank(logs[b])) b++;
  while (e > b && blank(logs[e - 1])) e--;
  if (b == e) return "";
  std::string out = "\n\n### Execution System Logs: ###\n\n```text\n";
  out.append(logs, b, e - b);
  out += "\n```\n";
  return out;
}

}  // namespace quivra::sandbox

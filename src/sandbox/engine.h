#pragma once
// One engine instance (runtime + global scope) and the conversions between script values and
// JSON. Internal to the sandbox: only sandbox sources and its tests include this header.
#include <chrono>
#include <deque>
#include <unordered_map>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "quickjs.h"
#include "sandbox/sandbox.h"
#include "util/context.h"
#include "util/error.h"

namespace quivra::sandbox {

// Text of the budget error; its presence in a run error marks the instance for replacement.
inline constexpr const char* kMemoryLimitExceeded = "maximum execution memory exceeded";
// Class name of errors raised by host functions; uncaught ones are reported without it.
inline constexpr const char* kHostErrorName = "HostError";

// What the host functions and the interrupt handler of one run need. Lives on the run's stack.
// How long a run computes before it lets the other runs of its loop go on.
inline constexpr std::chrono::milliseconds kRunSlice{2};

struct RunState {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::time_point sliceStart;  // when the run last let others go on
  const Context* caller = nullptr;
  const std::vector<SdkFunction>* sdk = nullptr;
  const RunOptions* options = nullptr;
  std::string logs;
  bool timedOut = false;
  bool cancelled = false;

  // SDK calls started by the script and not yet settled, by id.
  struct Call {
    uint32_t index = 0;  // into *sdk
    std::optional<boost::json::value> payload;
    JSValue resolve = JS_UNDEFINED;
    JSValue reject = JS_UNDEFINED;
    int line = -1;  // script line of the call
  };
  std::unordered_map<uint32_t, Call> calls;
  std::deque<uint32_t> queued;  // not yet started, in call order
  uint32_t nextCall = 0;
  size_t maxPending = 1000;
  uint64_t settled = 0;
  // Promises of SDK calls, and the failures of those the script never handled (reason values),
  // in the order they failed: an unhandled failure fails the run as a thrown error would.
  std::unordered_map<void*, uint32_t> callPromises;
  std::vector<std::pair<void*, JSValue>> unhandled;
  // Timers (setTimeout) of the run, by id: when due, and the callback with its arguments.
  struct Timer {
    std::chrono::steady_clock::time_point due;
    JSValue fn = JS_UNDEFINED;
  };
  std::unordered_map<uint32_t, Timer> timers;
  uint32_t nextTimer = 0;
  size_t maxTimers = 1000;
};

class Instance {
 public:
  // `hostGlobals` adds the web-style globals to the standard built-ins.
  Instance(uint64_t budget, int max_frames, uint64_t heap_limit, uint64_t stack_bytes,
           bool hostGlobals = false);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Sets maxMemoryBytes and restarts allocatedBytes at 0.
  void SetMemoryLimit(uint64_t limit);
  // Charges the embedder's own allocations; fails with kMemoryLimitExceeded past the limit
  // (the run is then halted, as for a script's own charge).
  Status CustomMemoryHook(uint64_t units);
  uint64_t maxMemoryBytes() const { return JS_GetExecMemoryLimit(rt_); }
  uint64_t allocatedBytes() const { return JS_GetExecMemoryUsed(rt_); }

  // After a run: removes the globals the host bound for it (`names`), then tells whether every
  // built-in is as it was when the instance was made. When it is, the instance can serve the next
  // run as it is; when not (or when the check was not available), it must be replaced.
  bool CleanAfterRun(const std::vector<std::string>& names);
  // Records the current global scope as the pristine one (after binding what stays between
  // runs). False when it could not be recorded; the instance is then replaced after every run.
  bool Seal();

  // The SDK set kept bound in this instance (0: none) and its namespace count.
  uint64_t boundSdk() const { return boundSdk_; }
  size_t boundNamespaces() const { return boundNamespaces_; }
  void SetBoundSdk(uint64_t id, size_t namespaces) {
    boundSdk_ = id;
    boundNamespaces_ = namespaces;
  }
  // Prepares the runtime for a run on the calling thread.
  void BeginRun(RunState* run);
  void EndRun();

  // Empty, or why the prelude could not be installed (the instance then lacks those built-ins).
  const std::string& preludeError() const { return preludeError_; }

  JSRuntime* rt() const { return rt_; }
  JSContext* ctx() const { return ctx_; }
  RunState* run() const { return run_; }
  uint64_t budget() const { return budget_; }

 private:
  static int interruptHandler(JSRuntime* rt, void* opaque);

  JSRuntime* rt_ = nullptr;
  JSContext* ctx_ = nullptr;
  RunState* run_ = nullptr;
  uint64_t budget_ = 0;
  uint64_t stack_bytes_ = 0;
  bool sealed_ = false;  // the engine recorded the pristine scope
  std::string preludeError_;
  uint64_t boundSdk_ = 0;
  size_t boundNamespaces_ = 0;
};

// Script value → plain data (null, bool, number, text, array, object). Functions, symbols and
// undefined members of objects are left out (null inside arrays), as JSON does; getters run
// under the run's limits. Fails on a cycle or a pending exception.
Result<boost::json::value> ToHostData(JSContext* ctx, JSValueConst v);
// Plain data → script value (JS_EXCEPTION when the engine refuses).
JSValue FromHostData(JSContext* ctx, const boost::json::value& v);
// A value's string form, as String(v) gives it ("" when even that throws).
std::string StringForm(JSContext* ctx, JSValueConst v);
// The text of a thrown value: its string form, and its script stack on the next line when it
// has one.
std::string ExceptionText(JSContext* ctx, JSValueConst exc);

}  // namespace quivra::sandbox

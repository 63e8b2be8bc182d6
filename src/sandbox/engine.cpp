/*
 * Wraps one script runtime with its global scope and moves values between scripts and JSON. The
 * constructor installs the built-ins and records the scope; BeginRun then attaches a RunState,
 * EndRun detaches it, and CleanAfterRun tells whether the instance can serve another run. During a
 * run the engine calls back into the interrupt handler, the missing-method hook and the rejection
 * tracker, which work on that RunState. Exceptions that are turned into text or errors are taken
 * off the context.
 */
#include "sandbox/engine.h"

#include <cmath>
#include <unordered_set>

#include <boost/json.hpp>

#include "runloop/run_loop.h"
#include "sandbox/prelude.h"
#include "sandbox/script_errors.h"

namespace quivra::sandbox {

namespace {

// Nesting beyond this in a result is refused rather than risking the host stack.
constexpr int kMaxConvertDepth = 1000;

// Walks a script value recursively: convert picks by tag, object guards against cycles, and
// objectInner calls convert one level deeper. The caller keeps ownership of the value passed in;
// values fetched on the way are freed here.
struct Converter {
  JSContext* ctx;
  std::unordered_set<void*> path;  // objects being converted, to refuse cycles

  Result<boost::json::value> convert(JSValueConst v, int depth) {
    if (depth > kMaxConvertDepth) return Error("value nested too deeply");
    switch (JS_VALUE_GET_NORM_TAG(v)) {
      case JS_TAG_NULL:
      case JS_TAG_UNDEFINED:
        return boost::json::value(nullptr);
      case JS_TAG_BOOL:
        return boost::json::value(static_cast<bool>(JS_VALUE_GET_BOOL(v)));
      case JS_TAG_INT:
        return boost::json::value(static_cast<int64_t>(JS_VALUE_GET_INT(v)));
      case JS_TAG_FLOAT64:
        return number(JS_VALUE_GET_FLOAT64(v));
      case JS_TAG_STRING:
        return boost::json::value(StringForm(ctx, v));
      case JS_TAG_BIG_INT: {
        double d = 0;
        JS_ToFloat64(ctx, &d, v);
        return number(d);
      }
      case JS_TAG_OBJECT:
        return object(v, depth);
      default:
        return boost::json::value(nullptr);
    }
  }

  // Whole numbers below 2^53 in size become int64, so 3.0 gives 3 and -0.0 gives 0. From 2^53 on,
  // doubles cannot tell all neighbouring integers apart, so those stay doubles, as do fractions,
  // NaN and infinities.
  static boost::json::value number(double d) {
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9007199254740992.0) {
      return boost::json::value(static_cast<int64_t>(d));
    }
    return boost::json::value(d);
  }

  // An object is on the path only while its own members are converted, so [a, a] converts a twice,
  // but an a that holds itself is refused. The early returns of objectInner all come back through
  // the erase.
  Result<boost::json::value> object(JSValueConst v, int depth) {
    void* key = JS_VALUE_GET_PTR(v);
    if (path.count(key)) return Error("value contains a cycle");
    path.insert(key);
    auto r = objectInner(v, depth);
    path.erase(key);
    return r;
  }

  Result<boost::json::value> objectInner(JSValueConst v, int depth) {
    if (JS_IsFunction(ctx, v)) return boost::json::value(nullptr);
    int is_array = JS_IsArray(ctx, v);
    if (is_array < 0) return pending();
    if (is_array) {
      int64_t len = 0;
      JSValue lv = JS_GetPropertyStr(ctx, v, "length");
      if (JS_IsException(lv) || JS_ToInt64(ctx, &len, lv) < 0) {
        JS_FreeValue(ctx, lv);
        return pending();
      }
      JS_FreeValue(ctx, lv);
      boost::json::array out;
      // The script controls the length: new Array(4000000000) is huge without holding any element.
      // At most 65536 slots are therefore reserved ahead, and the array grows from there.
      out.reserve(static_cast<size_t>(std::min<int64_t>(len, 1 << 16)));
      for (int64_t i = 0; i < len; i++) {
        JSValue el = JS_GetPropertyUint32(ctx, v, static_cast<uint32_t>(i));
        if (JS_IsException(el)) return pending();
        auto c = JS_IsFunction(ctx, el) || JS_IsSymbol(el) ? Result<boost::json::value>(nullptr)
                                                            : convert(el, depth + 1);
        JS_FreeValue(ctx, el);
        if (!c) return c.error();
        out.push_back(std::move(*c));
      }
      return boost::json::value(std::move(out));
    }
    // Dates read as their ISO text, as JSON gives them.
    JSValue to_json = JS_GetPropertyStr(ctx, v, "toJSON");
    if (JS_IsException(to_json)) return pending();
    // toJSON is script code, called with the object as this and no arguments. Only a primitive
    // result is accepted, so the convert call below cannot lead into another toJSON.
    if (JS_IsFunction(ctx, to_json)) {
      JSValue r = JS_Call(ctx, to_json, v, 0, nullptr);
      JS_FreeValue(ctx, to_json);
      if (JS_IsException(r)) return pending();
      auto c = JS_IsObject(r) ? Result<boost::json::value>(Error("toJSON returned an object"))
                              : convert(r, depth + 1);
      JS_FreeValue(ctx, r);
      return c;
    }
    JS_FreeValue(ctx, to_json);

    JSPropertyEnum* props = nullptr;
    uint32_t count = 0;
    if (JS_GetOwnPropertyNames(ctx, &props, &count, v, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) {
      return pending();
    }
    boost::json::object out;
    out.reserve(count);
    // Errors in the loop are kept here instead of returned at once, so that the atoms and the
    // property table are freed below in either case.
    Result<boost::json::value> failure = boost::json::value(nullptr);
    bool failed = false;
    for (uint32_t i = 0; i < count && !failed; i++) {
      JSValue el = JS_GetProperty(ctx, v, props[i].atom);
      if (JS_IsException(el)) {
        failure = pending();
        failed = true;
        break;
      }
      if (JS_IsUndefined(el) || JS_IsFunction(ctx, el) || JS_IsSymbol(el)) {
        JS_FreeValue(ctx, el);
        continue;
      }
      auto c = convert(el, depth + 1);
      JS_FreeValue(ctx, el);
      if (!c) {
        failure = c;
        failed = true;
        break;
      }
      const char* name = JS_AtomToCString(ctx, props[i].atom);
      out[name ? name : ""] = std::move(*c);
      JS_FreeCString(ctx, name);
    }
    for (uint32_t i = 0; i < count; i++) JS_FreeAtom(ctx, props[i].atom);
    js_free(ctx, props);
    if (failed) return failure;
    return boost::json::value(std::move(out));
  }

  Result<boost::json::value> pending() {
    JSValue exc = JS_GetException(ctx);
    std::string text = ExceptionText(ctx, exc);
    JS_FreeValue(ctx, exc);
    return Error(text);
  }
};

// obj.name() where obj has no function `name`: for a namespace of SDK functions and for the
// console, a message that names the fix.
int missingMethodHook(JSContext* ctx, JSValueConst obj, JSAtom atom, void*) {
  auto* run = static_cast<RunState*>(JS_GetContextOpaque(ctx));
  if (!run) return 0;
  const char* cname = JS_AtomToCString(ctx, atom);
  if (!cname) return 0;
  std::string name(cname);
  JS_FreeCString(ctx, cname);
  JSValue global = JS_GetGlobalObject(ctx);
  // Compares by identity with what the global holds now, so an alias such as c = console matches
  // too. An exception from reading the global is dropped, and the name then counts as no match.
  auto globalIs = [&](const std::string& prop) {
    JSValue v = JS_GetPropertyStr(ctx, global, prop.c_str());
    if (JS_IsException(v)) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      return false;
    }
    bool same = JS_IsObject(v) && JS_VALUE_GET_PTR(v) == JS_VALUE_GET_PTR(obj);
    JS_FreeValue(ctx, v);
    return same;
  };
  int thrown = 0;
  if (globalIs("console")) {
    JS_ThrowTypeError(ctx, "%s", MissingConsoleMessage(name).c_str());
    thrown = 1;
  } else if (run->sdk) {
    std::unordered_set<std::string> checked;
    for (const auto& fn : *run->sdk) {
      size_t dot = fn.fullName.find('.');
      if (dot == std::string::npos) continue;
      std::string ns = fn.fullName.substr(0, dot);
      if (!checked.insert(ns).second || !globalIs(ns)) continue;
      std::vector<std::string> members;
      for (const auto& f : *run->sdk) {
        // The dot belongs to the prefix: for the namespace user, the function users.get is not
        // taken for a member.
        if (f.fullName.size() > ns.size() && f.fullName.compare(0, ns.size() + 1, ns + ".") == 0)
          members.push_back(f.fullName.substr(ns.size() + 1));
      }
      JS_ThrowTypeError(ctx, "%s", MissingFunctionMessage(ns, name, ClosestNames(name, members)).c_str());
      thrown = 1;
      break;
    }
  }
  JS_FreeValue(ctx, global);
  return thrown;
}

// Records failed SDK calls the script has not handled (yet), and forgets them once it does.
void rejectionTracker(JSContext* ctx, JSValueConst promise, JSValueConst reason, JS_BOOL handled, void*) {
  auto* run = static_cast<RunState*>(JS_GetContextOpaque(ctx));
  if (!run || !JS_IsObject(promise)) return;
  void* key = JS_VALUE_GET_PTR(promise);
  if (!run->callPromises.count(key)) return;
  if (!handled) {
    // The list outlives this callback, so it holds its own reference to the reason; that reference
    // is released below if the failure is handled later.
    run->unhandled.emplace_back(key, JS_DupValue(ctx, reason));
    return;
  }
  for (auto it = run->unhandled.begin(); it != run->unhandled.end(); ++it) {
    if (it->first == key) {
      JS_FreeValue(ctx, it->second);
      run->unhandled.erase(it);
      break;
    }
  }
}

}  // namespace

// The interrupt handler is set while run_ is still null, so it does not stop the prelude. Without
// a context both the prelude and the seal are skipped; a prelude failure is kept as text, since a
// constructor returns no status.
Instance::Instance(uint64_t budget, int max_frames, uint64_t heap_limit, uint64_t stack_bytes,
                   bool hostGlobals)
    : budget_(budget), stack_bytes_(stack_bytes) {
  rt_ = JS_NewRuntime();
  JS_SetMemoryLimit(rt_, heap_limit);
  JS_SetMaxStackSize(rt_, stack_bytes_);
  JS_SetMaxCallDepth(rt_, max_frames);
  JS_SetInterruptHandler(rt_, &Instance::interruptHandler, this);
  JS_SetMissingMethodHook(rt_, &missingMethodHook, nullptr);
  JS_SetHostPromiseRejectionTracker(rt_, &rejectionTracker, nullptr);
  ctx_ = JS_NewContext(rt_);
  // The prelude is part of the built-ins: installed before the budget counts anything.
  if (ctx_) {
    if (auto st = InstallPrelude(ctx_, hostGlobals); !st.ok()) preludeError_ = st.error().message();
  }
  JS_SetExecMemoryLimit(rt_, budget_);
  // The prelude's own garbage must not join the record.
  JS_RunGC(rt_);
  sealed_ = ctx_ && JS_SealPristineScope(ctx_) == 0;
}

// Takes things down from the inside out: the recorded scope needs its context, and the context
// needs its runtime.
Instance::~Instance() {
  if (ctx_) {
    JS_DropPristineScope(ctx_);
    JS_FreeContext(ctx_);
  }
  if (rt_) JS_FreeRuntime(rt_);
}

void Instance::SetMemoryLimit(uint64_t limit) { JS_SetExecMemoryLimit(rt_, limit); }

Status Instance::CustomMemoryHook(uint64_t units) {
  if (JS_ChargeExecMemory(ctx_, units) < 0) {
    // The engine threw its uncatchable budget error; the host reports it as a value instead.
    JS_FreeValue(ctx_, JS_GetException(ctx_));
    return Error(kMemoryLimitExceeded);
  }
  return Ok();
}

bool Instance::Seal() {
  // Garbage of earlier runs must not join the record.
  JS_RunGC(rt_);
  sealed_ = JS_SealPristineScope(ctx_) == 0;
  return sealed_;
}

bool Instance::CleanAfterRun(const std::vector<std::string>& names) {
  // Jobs left by a halted run would run inside the next one.
  if (!sealed_ || JS_IsJobPending(rt_)) return false;
  JSValue global = JS_GetGlobalObject(ctx_);
  bool removed = true;
  for (const auto& name : names) {
    // Deleting an absent name also gives 1, so a name the run never bound does not count as a
    // failure. After a failure the loop goes on, so the remaining names are still removed.
    JSAtom atom = JS_NewAtomLen(ctx_, name.data(), name.size());
    // A script may have made the binding non-configurable: then the scope is not clean.
    if (atom == JS_ATOM_NULL || JS_DeleteProperty(ctx_, global, atom, 0) != 1) removed = false;
    JS_FreeAtom(ctx_, atom);
  }
  JS_FreeValue(ctx_, global);
  JS_FreeValue(ctx_, JS_GetException(ctx_));
  return removed && JS_IsScopePristine(ctx_) == 1;
}

// The run is attached in two places: run_ for the interrupt handler, and the context opaque for
// the hooks, which receive only a context. It is borrowed and must stay alive until EndRun.
void Instance::BeginRun(RunState* run) {
  run->sliceStart = std::chrono::steady_clock::now();
  // The runtime remembers the stack of the thread that last used it.
  JS_UpdateStackTop(rt_);
  JS_ResetRunState(rt_);
  run_ = run;
  JS_SetContextOpaque(ctx_, run);
}

// Both pointers are cleared because the RunState may be gone soon after; later callbacks find null
// and leave at once.
void Instance::EndRun() {
  run_ = nullptr;
  JS_SetContextOpaque(ctx_, nullptr);
}

// Returning 1 halts the script and 0 lets it go on. The deadline is tested before the caller's
// cancellation, so a run that meets both counts as timed out.
int Instance::interruptHandler(JSRuntime*, void* opaque) {
  auto* self = static_cast<Instance*>(opaque);
  RunState* run = self->run_;
  // Outside a run nothing is interrupted: a deadline that passes between runs cannot reach the
  // next run on this instance.
  if (!run) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (now >= run->deadline) {
    run->timedOut = true;
    return 1;
  }
  // A run on a loop shares its thread: after a slice of computing it lets the others run.
  if (now - run->sliceStart >= kRunSlice) {
    runloop::Yield();
    // The clock is read anew because other fibers may have run meanwhile, and their time must not
    // use up this run's slice. A slice begun at 10 ms that yields from 12 to 30 ms is next due at
    // 32 ms.
    run->sliceStart = std::chrono::steady_clock::now();
  }
  if (run->caller && run->caller->Cancelled()) {
    // The caller's context may carry the run's own deadline: past it, this is the time limit.
    if (std::chrono::steady_clock::now() >= run->deadline) run->timedOut = true;
    else run->cancelled = true;
    return 1;
  }
  return 0;
}

// The value itself is at depth 0, so a number inside 1000 nested arrays still converts, while one
// inside 1001 is refused.
Result<boost::json::value> ToHostData(JSContext* ctx, JSValueConst v) {
  Converter c{ctx, {}};
  return c.convert(v, 0);
}

JSValue FromHostData(JSContext* ctx, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return JS_NULL;
    case boost::json::kind::bool_:
      return JS_NewBool(ctx, v.get_bool());
    case boost::json::kind::int64:
      return JS_NewInt64(ctx, v.get_int64());
    case boost::json::kind::uint64:
      return JS_NewFloat64(ctx, static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_:
      return JS_NewFloat64(ctx, v.get_double());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return JS_NewStringLen(ctx, s.data(), s.size());
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      if (JS_ChargeExecMemory(ctx, 16 * a.size()) < 0) return JS_EXCEPTION;
      JSValue arr = JS_NewArray(ctx);
      if (JS_IsException(arr)) return arr;
      uint32_t i = 0;
      for (const auto& el : a) {
        JSValue e = FromHostData(ctx, el);
        // JS_SetPropertyUint32 takes over e even when it fails, so only arr is left to free, and
        // that releases the elements already set.
        if (JS_IsException(e) || JS_SetPropertyUint32(ctx, arr, i++, e) < 0) {
          JS_FreeValue(ctx, arr);
          return JS_EXCEPTION;
        }
      }
      return arr;
    }
    case boost::json::kind::object: {
      if (JS_ChargeExecMemory(ctx, 64) < 0) return JS_EXCEPTION;
      JSValue obj = JS_NewObject(ctx);
      if (JS_IsException(obj)) return obj;
      for (const auto& kv : v.get_object()) {
        JSValue e = FromHostData(ctx, kv.value());
        std::string key(kv.key());
        // Defining instead of assigning makes the key an own property, so __proto__ becomes plain
        // data and leaves the prototype alone. As above, e is taken over even on failure.
        if (JS_IsException(e) ||
            JS_DefinePropertyValueStr(ctx, obj, key.c_str(), e, JS_PROP_C_W_E) < 0) {
          JS_FreeValue(ctx, obj);
          return JS_EXCEPTION;
        }
      }
      return obj;
    }
  }
  return JS_UNDEFINED;
}

// The conversion may run the script's own toString, which can throw; that exception is cleared
// here. Using the length keeps text with zero characters inside whole.
std::string StringForm(JSContext* ctx, JSValueConst v) {
  size_t len = 0;
  const char* s = JS_ToCStringLen(ctx, &len, v);
  if (!s) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return "";
  }
  std::string out(s, len);
  JS_FreeCString(ctx, s);
  return out;
}

// The stack is an ordinary property that a script can replace, so one that throws when read or is
// not a string is left out, and the string form alone is returned.
std::string ExceptionText(JSContext* ctx, JSValueConst exc) {
  std::string text = StringForm(ctx, exc);
  if (JS_IsObject(exc)) {
    JSValue stack = JS_GetPropertyStr(ctx, exc, "stack");
    if (JS_IsException(stack)) {
      JS_FreeValue(ctx, JS_GetException(ctx));
    } else {
      if (JS_IsString(stack)) {
        std::string s = StringForm(ctx, stack);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        if (!s.empty()) text += "\n" + s;
      }
      JS_FreeValue(ctx, stack);
    }
  }
  return text;
}

}  // namespace quivra::sandbox

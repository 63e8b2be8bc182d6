/*
 * Prepares a new script context by running one or two embedded JavaScript sources in it. Each
 * source is compiled to bytecode on first use and kept in a function-local static, and load() then
 * evaluates that bytecode in the given context. The host-globals source evaluates to an installer
 * function, which InstallPrelude calls with an object of native helpers for random bytes, URL
 * parsing and timers. The timer helpers work on the RunState found through the context, so they
 * share its timer map with the pool's run loop, which fires the entries.
 */
#include "sandbox/prelude.h"

#include <sys/random.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/url.hpp>

#include "sandbox/engine.h"

namespace quivra::sandbox {
namespace {

constexpr char kBuiltinsJs[] =
#include "sandbox_builtins_js.inc"
    ;
constexpr char kHostGlobalsJs[] =
#include "sandbox_host_globals_js.inc"
    ;

// Either `error` is set or `bytes` holds the bytecode; load() tests `error` first and reads
// `bytes` only when it is empty.
struct Compiled {
  std::vector<uint8_t> bytes;
  std::string error;
};

// Bytecode of `source`, compiled once in a runtime of its own.
Compiled compile(const char* source, const char* name) {
  Compiled out;
  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = rt ? JS_NewContext(rt) : nullptr;
  if (!ctx) {
    out.error = "cannot create a compiler instance";
    if (rt) JS_FreeRuntime(rt);
    return out;
  }
  // Compile-only evaluation yields the function without running it, so the source has no effects
  // in this throwaway context.
  JSValue fn = JS_Eval(ctx, source, std::char_traits<char>::length(source), name,
                       JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
  if (JS_IsException(fn)) {
    JSValue exc = JS_GetException(ctx);
    out.error = ExceptionText(ctx, exc);
    JS_FreeValue(ctx, exc);
  } else {
    size_t len = 0;
    uint8_t* buf = JS_WriteObject(ctx, &len, fn, JS_WRITE_OBJ_BYTECODE);
    if (buf) {
      // The buffer belongs to this runtime's allocator, so the bytes are copied out before the
      // runtime is freed.
      out.bytes.assign(buf, buf + len);
      js_free(ctx, buf);
    } else {
      out.error = "cannot write bytecode";
    }
    JS_FreeValue(ctx, fn);
  }
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
  return out;
}

// Initialization of a local static is thread-safe: threads making their first instances at once
// wait for one compile. A failed compile is kept too, so later loads report the same error.
const Compiled& builtins() {
  static const Compiled c = compile(kBuiltinsJs, "builtins");
  return c;
}
const Compiled& hostGlobals() {
  static const Compiled c = compile(kHostGlobalsJs, "host_globals");
  return c;
}

// Evaluates the bytecode in `ctx` and returns its value, which the caller must free.
// JS_EvalFunction takes over `fn`, so it is not freed here; failures of reading and of running
// both end at the exception code below.
Result<JSValue> load(JSContext* ctx, const Compiled& c) {
  if (!c.error.empty()) return Error("prelude does not compile: " + c.error);
  JSValue fn = JS_ReadObject(ctx, c.bytes.data(), c.bytes.size(), JS_READ_OBJ_BYTECODE);
  if (!JS_IsException(fn)) {
    JSValue v = JS_EvalFunction(ctx, fn);
    if (!JS_IsException(v)) return v;
  }
  JSValue exc = JS_GetException(ctx);
  std::string text = ExceptionText(ctx, exc);
  JS_FreeValue(ctx, exc);
  return Error("prelude failed: " + text);
}

RunState* runOf(JSContext* ctx) { return static_cast<RunState*>(JS_GetContextOpaque(ctx)); }

// fillRandom(typedArray): fills the array's bytes from the system's random source.
JSValue fillRandom(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1) return JS_ThrowTypeError(ctx, "an array is required");
  size_t offset = 0, length = 0, perElement = 0;
  JSValue buffer = JS_GetTypedArrayBuffer(ctx, argv[0], &offset, &length, &perElement);
  if (JS_IsException(buffer)) return buffer;
  size_t size = 0;
  uint8_t* data = JS_GetArrayBuffer(ctx, &size, buffer);
  // Dropping this reference leaves `data` valid, since the array in argv[0] still holds its
  // buffer.
  JS_FreeValue(ctx, buffer);
  if (!data || offset + length > size) return JS_ThrowTypeError(ctx, "the array has no bytes to fill");
  // getrandom may deliver fewer bytes than asked for, so the loop goes on from where it stopped.
  // Offset and length are in bytes: a view of 8 bytes at offset 16 fills bytes 16 to 23 of the
  // buffer.
  for (size_t done = 0; done < length;) {
    ssize_t n = getrandom(data + offset + done, length - done, 0);
    if (n <= 0) return JS_ThrowInternalError(ctx, "no random bytes available");
    done += static_cast<size_t>(n);
  }
  return JS_DupValue(ctx, argv[0]);
}

bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string_view defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return "";
}

void setStr(JSContext* ctx, JSValue obj, const char* name, std::string_view v) {
  JS_DefinePropertyValueStr(ctx, obj, name, JS_NewStringLen(ctx, v.data(), v.size()), JS_PROP_C_W_E);
}

// parseUrl(text, base): the parts of an absolute URL (resolved against `base` when given), or
// the error text.
JSValue parseUrl(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  std::string text = argc > 0 ? StringForm(ctx, argv[0]) : "";
  // An explicit undefined counts as no base.
  bool hasBase = argc > 1 && !JS_IsUndefined(argv[1]);
  std::string baseText = hasBase ? StringForm(ctx, argv[1]) : "";
  auto invalid = [&] { return JS_NewString(ctx, ("Invalid URL: " + text).c_str()); };
  // Leading and trailing blanks are not part of a URL.
  auto trim = [](std::string& s) {
    size_t b = s.find_first_not_of(" \t\n\r\f");
    size_t e = s.find_last_not_of(" \t\n\r\f");
    s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  };
  trim(text);
  trim(baseText);
  boost::urls::url u;
  auto absolute = boost::urls::parse_uri(text);
  if (absolute) {
    u = *absolute;
  } else {
    if (!hasBase) return invalid();
    auto base = boost::urls::parse_uri(baseText);
    auto ref = boost::urls::parse_uri_reference(text);
    if (!base || !ref) return invalid();
    auto r = boost::urls::resolve(*base, *ref, u);
    if (!r) return invalid();
  }
  // Lowercases the scheme, which special() and defaultPort() need because they compare with
  // lowercase names.
  u.normalize_scheme();
  std::string scheme(u.scheme());
  if (special(scheme)) {
    if (scheme != "file" && (!u.has_authority() || u.host().empty())) return invalid();
    u.normalize_authority();
    if (u.port() == defaultPort(scheme)) u.remove_port();
    if (u.path().empty()) u.set_path("/");
  }
  u.normalize_path();
  JSValue o = JS_NewObject(ctx);
  if (JS_IsException(o)) return o;
  std::string protocol = scheme + ":";
  std::string host(u.encoded_host());
  if (u.has_port()) host += ":" + std::string(u.port());
  // A bare "?" or "#" with nothing after it gives an empty string, while href keeps the character.
  std::string search = u.has_query() && !u.encoded_query().empty() ? "?" + std::string(u.encoded_query()) : "";
  std::string hash = u.has_fragment() && !u.encoded_fragment().empty() ? "#" + std::string(u.encoded_fragment()) : "";
  // For "file" and schemes outside special() the origin is the text "null", not a JavaScript null.
  std::string origin = special(scheme) && scheme != "file" ? protocol + "//" + host : "null";
  setStr(ctx, o, "href", u.buffer());
  setStr(ctx, o, "origin", origin);
  setStr(ctx, o, "protocol", protocol);
  setStr(ctx, o, "username", u.encoded_user());
  setStr(ctx, o, "password", u.encoded_password());
  setStr(ctx, o, "host", host);
  setStr(ctx, o, "hostname", u.encoded_host());
  setStr(ctx, o, "port", u.port());
  setStr(ctx, o, "pathname", u.encoded_path());
  setStr(ctx, o, "search", search);
  setStr(ctx, o, "hash", hash);
  return o;
}

// setTimer(fn, ms): a timer of the run, fired by the run's loop; its id.
JSValue setTimer(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  RunState* run = runOf(ctx);
  if (!run) return JS_ThrowTypeError(ctx, "timers are only available while a script runs");
  if (argc < 1 || !JS_IsFunction(ctx, argv[0])) return JS_ThrowTypeError(ctx, "the callback must be a function");
  if (run->timers.size() >= run->maxTimers) {
    return JS_ThrowRangeError(ctx, "too many timers pending (at most %zu per run)", run->maxTimers);
  }
  double ms = 0;
  if (argc > 1 && JS_ToFloat64(ctx, &ms, argv[1]) < 0) return JS_EXCEPTION;
  // Written as a negation so that NaN, for which each comparison is false, becomes 0 along with
  // negative delays.
  if (!(ms > 0)) ms = 0;
  // Past the run's time limit a timer is as good as never: the run ends first.
  ms = std::min(ms, 86400000.0);
  uint32_t id = ++run->nextTimer;
  RunState::Timer t;
  // The cap above also keeps this conversion in range: a huge or infinite delay would not fit the
  // clock's integer ticks.
  t.due = std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double, std::milli>(ms));
  // The map owns this reference. It is released by clearTimer, by the run loop after firing, or at
  // the end of the run for timers still pending.
  t.fn = JS_DupValue(ctx, argv[0]);
  run->timers.emplace(id, t);
  return JS_NewUint32(ctx, id);
}

JSValue clearTimer(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  RunState* run = runOf(ctx);
  uint32_t id = 0;
  if (!run || argc < 1 || JS_ToUint32(ctx, &id, argv[0]) < 0) return JS_UNDEFINED;
  // An unknown id is ignored. The run loop erases a timer before calling it, so a callback that
  // clears its own timer finds nothing here and its function is not freed twice.
  if (auto it = run->timers.find(id); it != run->timers.end()) {
    JS_FreeValue(ctx, it->second.fn);
    run->timers.erase(it);
  }
  return JS_UNDEFINED;
}

}  // namespace

// Built-ins go in first, and their script's value is discarded. There is no rollback: if the host
// globals fail, the built-ins stay in `ctx`.
Status InstallPrelude(JSContext* ctx, bool withHostGlobals) {
  auto b = load(ctx, builtins());
  if (!b) return b.error();
  JS_FreeValue(ctx, *b);
  if (!withHostGlobals) return Ok();
  auto installer = load(ctx, hostGlobals());
  if (!installer) return installer.error();
  JSValue native = JS_NewObject(ctx);
  JS_SetPropertyStr(ctx, native, "fillRandom", JS_NewCFunction(ctx, &fillRandom, "fillRandom", 1));
  JS_SetPropertyStr(ctx, native, "parseUrl", JS_NewCFunction(ctx, &parseUrl, "parseUrl", 2));
  JS_SetPropertyStr(ctx, native, "setTimer", JS_NewCFunction(ctx, &setTimer, "setTimer", 2));
  JS_SetPropertyStr(ctx, native, "clearTimer", JS_NewCFunction(ctx, &clearTimer, "clearTimer", 1));
  // The helpers reach the installer only as its argument; nothing here puts them on the global
  // object. JS_Call borrows its arguments, so both references are freed afterwards, before the
  // result is checked, which covers the failure path too.
  JSValue r = JS_Call(ctx, *installer, JS_UNDEFINED, 1, &native);
  JS_FreeValue(ctx, native);
  JS_FreeValue(ctx, *installer);
  if (JS_IsException(r)) {
    JSValue exc = JS_GetException(ctx);
    std::string text = ExceptionText(ctx, exc);
    JS_FreeValue(ctx, exc);
    return Error("host globals failed: " + text);
  }
  JS_FreeValue(ctx, r);
  return Ok();
}

}  // namespace quivra::sandbox

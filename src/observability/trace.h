#pragma once
// Trace context (W3C "traceparent"/"tracestate") and spans.
//
// A request continues the trace its client sent or starts one; its `Context` carries the current
// span, so every outgoing call can name its caller. Spans are recorded only while a sink is
// installed (OTLP export configured); otherwise a span costs a few random bytes at most and
// nothing is allocated for it.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "util/context.h"
#include "util/log.h"

namespace quivra::trace {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

// One span's identity, as it travels in headers.
struct SpanContext {
  TraceId traceId{};
  SpanId spanId{};
  uint8_t flags = 0;
  std::string traceState;  // passed on unchanged

  std::string TraceIdHex() const;
  std::string SpanIdHex() const;
};

// Parses "version-traceid-parentid-flags". Accepted: version 00 with exactly four fields, and a
// later version (not ff) with at least four; lower-case hex only; trace and parent ids not all
// zero. The parent id lands in `spanId`.
std::optional<SpanContext> ParseTraceparent(std::string_view header);
// "00-<trace id>-<span id>-<flags>".
std::string FormatTraceparent(const TraceId& traceId, const SpanId& spanId, uint8_t flags);
std::string FormatTraceparent(const SpanContext& sc);

TraceId NewTraceId();
SpanId NewSpanId();

// The "traceparent" member of a JSON-RPC request's params._meta, or empty.
std::string_view MetaTraceparent(const boost::json::value* params);
std::string_view MetaTracestate(const boost::json::value* params);

// The current span of a request, if it carries one.
const SpanContext* Current(const Context& ctx);

// Tags the calling thread's log lines with the trace of `ctx` (if any) while it lives: for work
// of a request handed to another thread.
log::TraceScope LogScope(const Context& ctx);

// What a finished span leaves for export: ids, names and attributes from fixed lists or the
// catalogue only, never arguments, results or credentials.
enum class Kind : int { kInternal = 1, kServer = 2, kClient = 3 };
enum class StatusCode : int { kUnset = 0, kOk = 1, kError = 2 };

struct Attribute {
  std::string key;
  std::variant<std::string, int64_t> value;
};

struct SpanData {
  TraceId traceId{};
  SpanId spanId{};
  std::optional<SpanId> parentSpanId;
  std::string name;
  Kind kind = Kind::kInternal;
  uint64_t startUnixNano = 0;
  uint64_t endUnixNano = 0;
  std::vector<Attribute> attributes;
  StatusCode status = StatusCode::kUnset;
};

// Where finished spans go. Export must never block its caller: a sink that cannot keep up drops
// spans and counts them (CountDropped).
class SpanSink {
 public:
  virtual ~SpanSink() = default;
  virtual void Export(SpanData span) = 0;
};

// Installs the process-wide sink (nullptr: spans are not recorded). The sink must outlive every
// span started while it was installed; uninstall it only once requests have ended.
void SetSink(SpanSink* sink);
bool Recording();

// Spans dropped because the export queue was full or an export failed, since the process started.
uint64_t DroppedSpans();
void CountDropped(uint64_t n);

// One unit of work. Without a trace on the parent context the span is inert; without a sink it
// only makes the ids outgoing calls need. A span ends when it is destroyed.
class Span {
 public:
  // A child of the current span of `parent`.
  Span(const Context& parent, std::string_view name, Kind kind);
  // The span of a request served here: it continues the client's trace when `traceparent` is a
  // valid header value, and starts a new trace otherwise. Always puts a trace on its context.
  static Span Serve(const Context& parent, std::string_view traceparent, std::string_view tracestate,
                    std::string_view name);
  ~Span();
  Span(Span&& other) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  Span& operator=(Span&&) = delete;

  // The context for work inside the span: the parent's, with this span current while recording.
  const Context& Ctx() const { return ctx_; }
  bool HasTrace() const { return hasTrace_; }
  const SpanContext& Ids() const { return ids_; }
  // The header value for a call made from within this span (empty without a trace).
  std::string Traceparent() const;
  const std::string& Tracestate() const { return ids_.traceState; }

  void SetAttribute(std::string_view key, std::string_view value);
  void SetAttribute(std::string_view key, int64_t value);
  void SetError();
  void SetOk();

 private:
  explicit Span(const Context& parent) : ctx_(parent) {}
  void start(std::string_view name, Kind kind, const std::optional<SpanId>& parentId);

  Context ctx_;
  SpanContext ids_;
  bool hasTrace_ = false;
  std::unique_ptr<SpanData> data_;  // set while recording
};

// The span of a JSON-RPC request served here: the trace comes from the HTTP "traceparent" header
// when it is valid, else from params._meta.traceparent, else a new one starts. Named after the
// method (MethodSpanName), which is also its "rpc.method" attribute.
Span ServeRpc(const Context& parent, std::string_view headerTraceparent, std::string_view headerTracestate,
              const boost::json::value* params, std::string_view method);

// The span name of a JSON-RPC method: the method itself when it is one this server knows,
// "other" for anything a client made up.
std::string_view MethodSpanName(std::string_view method);

}  // namespace quivra::trace

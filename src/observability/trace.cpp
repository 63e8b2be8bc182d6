/*
 * Reads and writes trace headers, makes random ids and records spans. Span::Serve takes up a
 * client's trace or begins one and puts it on the request's Context; child spans find it there
 * through Current and copy its trace id, flags and state. start decides whether a span is
 * recorded, which takes both an installed sink and the sampled bit, and allocates SpanData only
 * then. The destructor stamps the end time and hands the data to the sink in g_sink.
 */
#include "observability/trace.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <chrono>
#include <random>

namespace quivra::trace {
namespace {

// Short enough to be stored without an allocation.
const std::string kSpanKey = "trace.span";

// Not owned here. The release store and acquire loads make sure that a thread which sees the
// pointer also sees the sink as it was built.
std::atomic<SpanSink*> g_sink{nullptr};
std::atomic<uint64_t> g_dropped{0};

uint64_t RandomWord() {
  // Each thread has its own generator, seeded on first use from two random_device draws, so no
  // lock is needed.
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }()};
  return rng();
}

template <size_t N>
void FillRandom(std::array<uint8_t, N>& out) {
  // Ids are never all zero: that value means "invalid".
  do {
    // One random word fills up to eight bytes: a 16-byte trace id takes two words, an 8-byte span
    // id one.
    for (size_t i = 0; i < N; i += 8) {
      uint64_t w = RandomWord();
      for (size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = static_cast<uint8_t>(w >> (8 * j));
    }
  } while (std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed in a traceparent
}

// Wants exactly 2 * N digits. On failure out may already be partly written, so a caller has to
// discard it, as ParseTraceparent does.
template <size_t N>
bool ParseHex(std::string_view text, std::array<uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  bool nonZero = false;
  for (size_t i = 0; i < N; ++i) {
    int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For the digits 4f, hi is 4 and lo is 15, which gives 4 * 16 + 15 = 79.
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
    nonZero = nonZero || out[i] != 0;
  }
  return nonZero;
}

template <size_t N>
void AppendHex(std::string& out, const std::array<uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
}

uint64_t NowUnixNano() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Gives an empty view when a step on the way is missing or has the wrong type. Otherwise the view
// points into params, which has to outlive it.
std::string_view MetaMember(const boost::json::value* params, std::string_view key) {
  if (!params || !params->is_object()) return {};
  const auto* meta = params->get_object().if_contains("_meta");
  if (!meta || !meta->is_object()) return {};
  const auto* v = meta->get_object().if_contains(key);
  if (!v || !v->is_string()) return {};
  return v->get_string();
}

// A tracestate longer than the standard's 32 members of at most 256 bytes each is not passed on.
constexpr size_t kMaxTraceState = 512;

}  // namespace

std::string SpanContext::TraceIdHex() const {
  std::string out;
  AppendHex(out, traceId);
  return out;
}

std::string SpanContext::SpanIdHex() const {
  std::string out;
  AppendHex(out, spanId);
  return out;
}

std::optional<SpanContext> ParseTraceparent(std::string_view h) {
  // version(2) - trace id(32) - parent id(16) - flags(2), then fields of later versions.
  if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
  int v1 = HexValue(h[0]), v0 = HexValue(h[1]);
  if (v1 < 0 || v0 < 0 || (v1 == 15 && v0 == 15)) return std::nullopt;
  const bool version00 = v1 == 0 && v0 == 0;
  // The four fields and three dashes make 2 + 32 + 16 + 2 + 3 = 55 characters. Version 00 must end
  // there; a later one may go on if a dash follows at index 55.
  if (version00 ? h.size() != 55 : h.size() > 55 && h[55] != '-') return std::nullopt;
  SpanContext sc;
  if (!ParseHex(h.substr(3, 32), sc.traceId) || !ParseHex(h.substr(36, 16), sc.spanId)) return std::nullopt;
  // Both digits must be valid hex although just the lowest bit is kept: flags 03 are accepted and
  // become 01.
  int f1 = HexValue(h[53]), f0 = HexValue(h[54]);
  if (f1 < 0 || f0 < 0) return std::nullopt;
  // Only the sampled bit is known to this version; the others are not passed on.
  sc.flags = static_cast<uint8_t>((f1 * 16 + f0) & 0x01);
  return sc;
}

std::string FormatTraceparent(const TraceId& traceId, const SpanId& spanId, uint8_t flags) {
  std::string out;
  out.reserve(55);
  // A trace that arrived with a later version goes out as version 00, which is the layout written
  // here.
  out += "00-";
  AppendHex(out, traceId);
  out += '-';
  AppendHex(out, spanId);
  out += '-';
  AppendHex(out, std::array<uint8_t, 1>{flags});
  return out;
}

std::string FormatTraceparent(const SpanContext& sc) { return FormatTraceparent(sc.traceId, sc.spanId, sc.flags); }

TraceId NewTraceId() {
  TraceId id;
  FillRandom(id);
  return id;
}

SpanId NewSpanId() {
  SpanId id;
  FillRandom(id);
  return id;
}

std::string_view MetaTraceparent(const boost::json::value* params) { return MetaMember(params, "traceparent"); }
std::string_view MetaTracestate(const boost::json::value* params) { return MetaMember(params, "tracestate"); }

const SpanContext* Current(const Context& ctx) { return ctx.Value<SpanContext>(kSpanKey); }

log::TraceScope LogScope(const Context& ctx) {
  const SpanContext* sc = Current(ctx);
  if (!sc) return log::TraceScope("");
  char hex[32];
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < sc->traceId.size(); ++i) {
    hex[2 * i] = kDigits[sc->traceId[i] >> 4];
    hex[2 * i + 1] = kDigits[sc->traceId[i] & 15];
  }
  // The 16 bytes fill hex exactly and leave no room for a terminating zero, hence the explicit
  // length.
  return log::TraceScope(std::string_view(hex, sizeof hex));
}

void SetSink(SpanSink* sink) { g_sink.store(sink, std::memory_order_release); }
bool Recording() { return g_sink.load(std::memory_order_acquire) != nullptr; }
uint64_t DroppedSpans() { return g_dropped.load(std::memory_order_relaxed); }
// The count guards no other data, so relaxed order is enough.
void CountDropped(uint64_t n) { g_dropped.fetch_add(n, std::memory_order_relaxed); }

Span::Span(const Context& parent, std::string_view name, Kind kind) : ctx_(parent) {
  const SpanContext* up = Current(parent);
  // hasTrace_ stays false and data_ null, so Traceparent gives an empty string and the setters and
  // the destructor do nothing.
  if (!up) return;
  ids_.traceId = up->traceId;
  ids_.flags = up->flags;
  ids_.traceState = up->traceState;
  start(name, kind, up->spanId);
}

Span Span::Serve(const Context& parent, std::string_view traceparent, std::string_view tracestate,
                 std::string_view name) {
  Span s(parent);
  std::optional<SpanId> remoteParent;
  if (auto remote = ParseTraceparent(traceparent)) {
    s.ids_.traceId = remote->traceId;
    s.ids_.flags = remote->flags;
    // A longer tracestate is left out whole, not cut; the trace id and flags are still taken over.
    if (tracestate.size() <= kMaxTraceState) s.ids_.traceState = std::string(tracestate);
    remoteParent = remote->spanId;
  } else {
    s.ids_.traceId = NewTraceId();
    // A new trace is marked as sampled, so its spans are recorded whenever a sink is installed.
    s.ids_.flags = 0x01;
  }
  // Has to follow the id and flag assignments: start tests ids_.flags and copies ids_ into the
  // span data and the context.
  s.start(name, Kind::kServer, remoteParent);
  // A request always carries its trace: its log lines and outgoing calls need it.
  if (!s.data_) s.ctx_ = parent.WithValue(kSpanKey, s.ids_);
  return s;
}

void Span::start(std::string_view name, Kind kind, const std::optional<SpanId>& parentId) {
  hasTrace_ = true;
  // A caller that did not sample its trace (flag 01 unset) is followed: its spans are not recorded.
  if (!Recording() || !(ids_.flags & 0x01)) {
    // Unrecorded spans need an id only where it leaves the process, in an outgoing call's header.
    if (kind == Kind::kClient) ids_.spanId = NewSpanId();
    // Leaves ctx_ as it was, so work below sees the same current span as before; Serve adds its
    // ids to the context itself.
    return;
  }
  ids_.spanId = NewSpanId();
  data_ = std::make_unique<SpanData>();
  data_->traceId = ids_.traceId;
  data_->spanId = ids_.spanId;
  // Empty when the trace begins here, which makes this a root span.
  data_->parentSpanId = parentId;
  data_->name = std::string(name);
  data_->kind = kind;
  data_->startUnixNano = NowUnixNano();
  // Comes after the new span id is set, so that children started from Ctx() name this span as
  // their parent.
  ctx_ = ctx_.WithValue(kSpanKey, ids_);
}

// data_ moves over and leaves the source null, so just one of the two destructors exports the
// span. ctx_ is copied and stays usable in the source.
Span::Span(Span&& o) noexcept
    : ctx_(o.ctx_), ids_(std::move(o.ids_)), hasTrace_(o.hasTrace_), data_(std::move(o.data_)) {
  o.hasTrace_ = false;
}

Span::~Span() {
  if (!data_) return;
  data_->endUnixNano = NowUnixNano();
  // The sink is looked up again at the end of the span, so one that was uninstalled in the
  // meantime is not called.
  if (SpanSink* sink = g_sink.load(std::memory_order_acquire)) sink->Export(std::move(*data_));
}

std::string Span::Traceparent() const { return hasTrace_ ? FormatTraceparent(ids_) : std::string(); }

void Span::SetAttribute(std::string_view key, std::string_view value) {
  if (data_) data_->attributes.push_back({std::string(key), std::string(value)});
}

void Span::SetAttribute(std::string_view key, int64_t value) {
  if (data_) data_->attributes.push_back({std::string(key), value});
}

void Span::SetError() {
  if (data_) data_->status = StatusCode::kError;
}

void Span::SetOk() {
  // An error stays whatever the order of calls: SetOk does not replace kError, while SetError does
  // replace kOk.
  if (data_ && data_->status == StatusCode::kUnset) data_->status = StatusCode::kOk;
}

Span ServeRpc(const Context& parent, std::string_view headerTraceparent, std::string_view headerTracestate,
              const boost::json::value* params, std::string_view method) {
  const std::string_view name = MethodSpanName(method);
  // Decides the source for both values: a valid header brings its own tracestate, otherwise both
  // come from _meta, so the ids of one trace are not paired with the state of another.
  const bool fromHeader = ParseTraceparent(headerTraceparent).has_value();
  Span s = Span::Serve(parent, fromHeader ? headerTraceparent : MetaTraceparent(params),
                       fromHeader ? headerTracestate : MetaTracestate(params), name);
  s.SetAttribute("rpc.system", "jsonrpc");
  s.SetAttribute("rpc.method", name);
  return s;
}

std::string_view MethodSpanName(std::string_view method) {
  static constexpr std::string_view kKnown[] = {
      "initialize",     "ping",           "tools/list",  "tools/call",       "resources/list",
      "resources/read", "resources/templates/list",      "prompts/list",     "prompts/get",
      "logging/setLevel", "completion/complete"};
  // Returns the entry from the table and not the argument, so the view stays valid after the
  // caller's text is gone.
  for (auto k : kKnown)
    if (k == method) return k;
  return "other";
}

}  // namespace quivra::trace

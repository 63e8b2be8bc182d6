/*
 * Turns finished spans into JSON and posts them to a collector from one background thread. Export
 * queues a span under the lock and wakes the thread when a full batch is ready; run moves batches
 * out of the queue, releases the lock and hands each one to post, which encodes and sends it.
 * Shutdown sets the stop flag and a final timeout under the same lock and then joins the thread,
 * so spans exported afterwards are counted as dropped.
 */
#include "observability/otlp_exporter.h"

#include <boost/url/parse.hpp>

#include "backends/http/client.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace quivra::trace {
namespace {

template <size_t N>
void AppendHexString(std::string& out, const std::array<uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += '"';
  for (uint8_t b : bytes) {
    // The high half of the byte goes first, so 0x4f becomes 4f.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  out += '"';
}

void AppendAttribute(std::string& out, std::string_view key, const std::variant<std::string, int64_t>& value) {
  out += "{\"key\":";
  AppendJsonString(out, key, false);
  out += ",\"value\":{";
  if (const auto* s = std::get_if<std::string>(&value)) {
    out += "\"stringValue\":";
    AppendJsonString(out, *s, false);
  } else {
    // 64-bit integers travel as strings in the JSON form of the protocol.
    out += "\"intValue\":\"" + std::to_string(std::get<int64_t>(value)) + "\"";
  }
  out += "}}";
}

}  // namespace

std::string EncodeOtlpJson(const std::vector<SpanData>& spans, std::string_view serviceName) {
  std::string out;
  // A size guess that saves regrowth; a longer body still fits, since the string grows on demand.
  out.reserve(256 + spans.size() * 320);
  out += R"({"resourceSpans":[{"resource":{"attributes":[)";
  AppendAttribute(out, "service.name", std::string(serviceName));
  out += R"(]},"scopeSpans":[{"scope":{"name":"quivra"},"spans":[)";
  bool first = true;
  for (const auto& s : spans) {
    if (!first) out += ',';
    first = false;
    out += "{\"traceId\":";
    AppendHexString(out, s.traceId);
    out += ",\"spanId\":";
    AppendHexString(out, s.spanId);
    out += ",\"parentSpanId\":";
    if (s.parentSpanId) AppendHexString(out, *s.parentSpanId);
    else out += "\"\"";
    out += ",\"name\":";
    AppendJsonString(out, s.name, false);
    out += ",\"kind\":" + std::to_string(static_cast<int>(s.kind));
    out += ",\"startTimeUnixNano\":\"" + std::to_string(s.startUnixNano) + "\"";
    out += ",\"endTimeUnixNano\":\"" + std::to_string(s.endUnixNano) + "\"";
    out += ",\"attributes\":[";
    for (size_t i = 0; i < s.attributes.size(); ++i) {
      if (i) out += ',';
      AppendAttribute(out, s.attributes[i].key, s.attributes[i].value);
    }
    out += "],\"status\":{\"code\":" + std::to_string(static_cast<int>(s.status)) + "}}";
  }
  out += "]}]}]}";
  return out;
}

Result<std::unique_ptr<OtlpExporter>> OtlpExporter::Start(OtlpOptions options) {
  auto u = boost::urls::parse_absolute_uri(options.endpoint);
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || u->host().empty())
    return Error(ErrorKind::kInvalidInput, "tracing.otlpEndpoint must be an http or https URL");
  // With a zero maxBatch, run would take batches of no spans and never empty the queue; with a
  // zero maxQueue, Export would drop every span.
  if (options.maxBatch == 0 || options.maxQueue == 0)
    return Error(ErrorKind::kInvalidInput, "tracing queue and batch sizes must be positive");
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<OtlpExporter>(new OtlpExporter(std::move(options)));
}

OtlpExporter::OtlpExporter(OtlpOptions options) : options_(std::move(options)) {
  url_ = options_.endpoint;
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
  url_ += "/v1/traces";
  // A collector that is down is not retried: the next batch follows soon anyway.
  client_ = backends::http::RetryingClient::Standard(backends::http::RetrySettings{});
  // Started last because run uses url_ and client_. thread_ is also the last member declared, so
  // the mutex, queue and flags exist before the thread touches them.
  thread_ = std::thread([this] { run(); });
}

OtlpExporter::~OtlpExporter() { Shutdown(options_.postTimeout); }

void OtlpExporter::Export(SpanData span) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    // Spans are refused after the stop too: the thread may have left its loop, and nothing would
    // take them from the queue.
    if (stop_ || queue_.size() >= options_.maxQueue) {
      CountDropped(1);
      return;
    }
    queue_.push_back(std::move(span));
    // Equality wakes the thread once, as the queue reaches a full batch, and not again for each
    // span above it. run checks the size before it sleeps, so a longer queue does not wait for
    // another wake-up.
    wake = queue_.size() == options_.maxBatch;
  }
  if (wake) wake_.notify_one();
}

void OtlpExporter::Shutdown(std::chrono::milliseconds deadline) {
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    stop_ = true;
    finalTimeout_ = deadline;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void OtlpExporter::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    // Comes back with the lock held. On a timeout the round goes on with whatever is queued, even
    // a partial batch or nothing.
    wake_.wait_for(lk, options_.interval, [&] { return stop_ || queue_.size() >= options_.maxBatch; });
    // Read once per round: a stop that arrives during a POST is seen in the next round, which then
    // works out its own deadline.
    const bool stopping = stop_;
    // At the end everything queued goes, in batches, within one deadline.
    const auto until = std::chrono::steady_clock::now() + finalTimeout_;
    while (!queue_.empty()) {
      std::vector<SpanData> batch;
      const size_t n = std::min(queue_.size(), options_.maxBatch);
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      lk.unlock();
      auto timeout = options_.postTimeout;
      if (stopping) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // With 300 ms left and a postTimeout of 5000 ms the POST gets 300 ms; a used-up deadline
        // still gives 1 ms, so the timeout is never zero or negative.
        timeout = std::max(std::chrono::milliseconds(1), std::min(timeout, left));
      }
      post(batch, timeout);
      lk.lock();
      // Full batches go out back to back and the rest waits: of 1100 spans with a maxBatch of 512,
      // two batches are sent and 76 stay for a later round.
      if (!stopping && queue_.size() < options_.maxBatch) break;
      if (stopping && std::chrono::steady_clock::now() >= until) {
        CountDropped(queue_.size());
        queue_.clear();
      }
    }
    if (stopping) return;
  }
}

void OtlpExporter::post(const std::vector<SpanData>& batch, std::chrono::milliseconds timeout) {
  backends::http::Request req;
  req.method = "POST";
  req.url = url_;
  req.body = EncodeOtlpJson(batch, options_.serviceName);
  req.headers.Set("Content-Type", "application/json");
  req.ctx = Context::Background().WithTimeout(timeout);
  req.limits.maxBodyBytes = 64 << 10;
  req.limits.maxRedirects = 0;
  auto resp = client_->Do(req);
  // The status is read only when a response came at all; one outside 200 to 299 fails the whole
  // batch.
  if (resp && resp->status >= 200 && resp->status < 300) {
    sent_ += batch.size();
    return;
  }
  CountDropped(batch.size());
  // One line per failed batch at most: a collector that is down must not flood the log.
  log::Warn("Sending spans failed", {{"spans", batch.size()},
                                     {"error", resp ? "status " + std::to_string(resp->status) : resp.error().message()}});
}

}  // namespace quivra::trace

#pragma once
// Export of finished spans as OTLP over HTTP with JSON encoding (POST {endpoint}/v1/traces).
// Spans are queued without waiting and sent in batches by one background thread; when the queue
// is full a span is dropped and counted (trace::DroppedSpans), so a slow or absent collector never
// slows a request.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "observability/trace.h"
#include "util/error.h"

namespace quivra::backends::http {
class RetryingClient;
}

namespace quivra::trace {

struct OtlpOptions {
  std::string endpoint;  // "http://127.0.0.1:4318"; "/v1/traces" is appended
  std::string serviceName = "quivra";
  size_t maxQueue = 4096;
  size_t maxBatch = 512;
  std::chrono::milliseconds interval{1000};     // the longest a span waits before it is sent
  std::chrono::milliseconds postTimeout{5000};  // deadline of one POST
};

// The request body for a batch: resourceSpans → scopeSpans → spans, ids in hex, times as decimal
// strings of nanoseconds since the epoch.
std::string EncodeOtlpJson(const std::vector<SpanData>& spans, std::string_view serviceName);

// Thread-safe: `mu_` guards the queue and the stop flag; it is never held during a POST.
class OtlpExporter final : public SpanSink {
 public:
  // Checks the endpoint (an http or https URL) and starts the sending thread.
  static Result<std::unique_ptr<OtlpExporter>> Start(OtlpOptions options);
  ~OtlpExporter() override;

  void Export(SpanData span) override;
  // Sends what is queued and stops the thread, waiting at most `deadline` for the last POST.
  void Shutdown(std::chrono::milliseconds deadline);

  uint64_t Sent() const { return sent_.load(); }

 private:
  explicit OtlpExporter(OtlpOptions options);
  void run();
  void post(const std::vector<SpanData>& batch, std::chrono::milliseconds timeout);

  OtlpOptions options_;
  std::string url_;
  std::shared_ptr<backends::http::RetryingClient> client_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<SpanData> queue_;
  bool stop_ = false;
  std::chrono::milliseconds finalTimeout_{0};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

}  // namespace quivra::trace

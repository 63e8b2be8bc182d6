/*
 * Checks trace header parsing and formatting, span creation, the trace ids on log lines and the
 * OTLP exporter. Span tests feed a header or params._meta into a request span, build child spans
 * from its context and compare the ids. Recorded spans reach a sink as they end, so their order
 * there is part of what is tested. Exporter tests run a local HTTP server as the collector. They
 * read the shared count of dropped spans beforehand and compare differences, because other
 * exporters add to the same count.
 */
#include "observability/trace.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "backends/support/test_http_server.h"
#include "observability/otlp_exporter.h"
#include "runloop/run_loop.h"
#include "util/log.h"

namespace quivra::trace {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// 32 hex digits for 16 bytes. The text log format is expected to print just the first eight,
// 4bf92f35.
constexpr const char* kTraceId = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kParentId = "00f067aa0ba902b7";

TEST(Traceparent, Parsing) {
  struct Case {
    const char* name;
    std::string header;
    // When false, the row checks only that no result comes back.
    bool valid;
  };
  const std::string good = std::string("00-") + kTraceId + "-" + kParentId + "-01";
  // The accepted rows share the same two ids, so one pair of expectations below serves them all. A
  // fifth field is refused under version 00 but accepted under cc.
  const Case cases[] = {
      {"version 00", good, true},
      {"not sampled", std::string("00-") + kTraceId + "-" + kParentId + "-00", true},
      {"later version with more fields", std::string("cc-") + kTraceId + "-" + kParentId + "-01-what-next", true},
      {"later version, four fields", std::string("01-") + kTraceId + "-" + kParentId + "-01", true},
      {"version 00 with more fields", good + "-x", false},
      {"version ff", std::string("ff-") + kTraceId + "-" + kParentId + "-01", false},
      {"later version glued field", good + "x", false},
      {"upper-case hex", std::string("00-4BF92F3577B34DA6A3CE929D0E0E4736-") + kParentId + "-01", false},
      {"zero trace id", std::string("00-00000000000000000000000000000000-") + kParentId + "-01", false},
      {"zero parent id", std::string("00-") + kTraceId + "-0000000000000000-01", false},
      {"short trace id", std::string("00-") + std::string(kTraceId).substr(1) + "-" + kParentId + "-01", false},
      {"bad flags", std::string("00-") + kTraceId + "-" + kParentId + "-0g", false},
      {"wrong separator", std::string("00_") + kTraceId + "-" + kParentId + "-01", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sc = ParseTraceparent(c.header);
    // Has to stop the test on a mismatch, since the lines below dereference sc.
    ASSERT_EQ(sc.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(sc->TraceIdHex(), kTraceId);
    EXPECT_EQ(sc->SpanIdHex(), kParentId);
  }
  // Formatting must reproduce the whole header, including the 01 flags that the loop does not look
  // at.
  auto sc = ParseTraceparent(good);
  EXPECT_EQ(FormatTraceparent(*sc), good);
}

TEST(Span, RequestContinuesOrStartsATraceAndChildrenGetNewIds) {
  const std::string header = std::string("00-") + kTraceId + "-" + kParentId + "-01";
  // The ids and tracestate here differ from those of the header, so the outcome shows which of the
  // two sources was used.
  const json::value meta = json::parse(R"({"_meta":{"traceparent":"00-11111111111111111111111111111111-2222222222222222-01","tracestate":"m=1"}})");
  struct Case {
    const char* name;
    std::string header;
    const json::value* params;
    std::string wantTrace;  // empty: a new trace
    // Tracestate follows the source that won: v=1 goes in with each row but comes out only where
    // the header was accepted.
    std::string wantState;
  };
  const Case cases[] = {
      {"header", header, &meta, kTraceId, "v=1"},
      {"params._meta when the header is absent", "", &meta, "11111111111111111111111111111111", "m=1"},
      {"params._meta when the header is malformed", "00-zz", &meta, "11111111111111111111111111111111", "m=1"},
      {"nothing", "", nullptr, "", ""},
      {"malformed header only", "00-" + std::string(kTraceId) + "-0000000000000000-01", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Span request = ServeRpc(Context::Background(), c.header, "v=1", c.params, "tools/call");
    // Holds for the rows without a usable parent too, because a request then starts a trace of its
    // own.
    ASSERT_TRUE(request.HasTrace());
    const SpanContext* current = Current(request.Ctx());
    ASSERT_NE(current, nullptr);
    if (c.wantTrace.empty()) {
      // The last row carries kTraceId in a header with a zero parent id; rejecting the header must
      // reject its trace id as well.
      EXPECT_NE(current->TraceIdHex(), kTraceId);
      EXPECT_EQ(current->TraceIdHex().size(), 32u);
    } else {
      EXPECT_EQ(current->TraceIdHex(), c.wantTrace);
    }
    // The caller's span id may only become the parent; the request span needs a new one.
    EXPECT_NE(current->SpanIdHex(), kParentId);

    // An outgoing call: same trace, a span id of its own, tracestate passed on.
    Span call(request.Ctx(), "GET", Kind::kClient);
    auto sent = ParseTraceparent(call.Traceparent());
    ASSERT_TRUE(sent.has_value()) << call.Traceparent();
    EXPECT_EQ(sent->TraceIdHex(), current->TraceIdHex());
    EXPECT_NE(sent->SpanIdHex(), current->SpanIdHex());
    EXPECT_EQ(call.Tracestate(), c.wantState);
  }

  // Without a trace on the context a span is inert.
  Span none(Context::Background(), "GET", Kind::kClient);
  EXPECT_FALSE(none.HasTrace());
  EXPECT_EQ(none.Traceparent(), "");
}

// A method outside the known set maps to one fixed word, which keeps the set of span names bounded
// whatever a client sends.
TEST(Span, UnknownMethodsAreNotNamedAfterTheClientsText) {
  EXPECT_EQ(MethodSpanName("tools/call"), "tools/call");
  EXPECT_EQ(MethodSpanName("secret-token-in-a-method-name"), "other");
}

// Collects spans in memory.
class Collect final : public SpanSink {
 public:
  // Takes ownership of the span and appends it under the lock, so spans keeps the order of
  // arrival.
  void Export(SpanData span) override {
    std::lock_guard lk(mu);
    spans.push_back(std::move(span));
  }
  std::mutex mu;
  std::vector<SpanData> spans;
};

// Installs a span sink for one scope. The pointer is not owned, so the sink must outlive this
// object. Leaving the scope sets the sink to null, not to an earlier one, so these scopes do not
// nest.
struct SinkInstalled {
  explicit SinkInstalled(SpanSink* s) { SetSink(s); }
  ~SinkInstalled() { SetSink(nullptr); }
};

TEST(Span, RecordedSpansFormATree) {
  Collect sink;
  {
    // Declared before the spans and therefore destroyed after them: the sink is still installed
    // when request, the last span to end, is exported.
    SinkInstalled installed(&sink);
    Span request = Span::Serve(Context::Background(), "", "", "tools/call");
    {
      Span tool(request.Ctx(), "tools/call", Kind::kInternal);
      tool.SetAttribute("mcp.tool.name", "execute");
      Span call(tool.Ctx(), "GET", Kind::kClient);
      call.SetAttribute("http.response.status_code", int64_t{503});
      call.SetError();
      // The header names the recorded client span as the parent.
      EXPECT_EQ(ParseTraceparent(call.Traceparent())->spanId, call.Ids().spanId);
    }
  }
  // A trace its client did not sample is continued but not recorded.
  {
    SinkInstalled installed(&sink);
    Span unsampled = Span::Serve(Context::Background(), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", "",
                                 "tools/call");
    Span call(unsampled.Ctx(), "GET", Kind::kClient);
    // "00-" plus 32 digits plus a dash makes 36 characters, so this covers the version and the
    // trace id.
    EXPECT_EQ(call.Traceparent().substr(0, 36), "00-4bf92f3577b34da6a3ce929d0e0e4736-");
    // The span id takes 16 characters from offset 36, so offset 52 is the dash before the flags.
    // The unsampled flag travels on to the next service.
    EXPECT_EQ(call.Traceparent().substr(52), "-00");
  }
  // The two spans of the unsampled trace add nothing to the three from the first block.
  ASSERT_EQ(sink.spans.size(), 3u);
  // Spans arrive as they end, and the scopes above end innermost first: call, tool, request.
  const SpanData& call = sink.spans[0];
  const SpanData& tool = sink.spans[1];
  const SpanData& request = sink.spans[2];
  EXPECT_FALSE(request.parentSpanId.has_value());
  EXPECT_EQ(tool.parentSpanId, request.spanId);
  EXPECT_EQ(call.parentSpanId, tool.spanId);
  EXPECT_EQ(call.traceId, request.traceId);
  EXPECT_EQ(call.kind, Kind::kClient);
  EXPECT_EQ(call.status, StatusCode::kError);
  // The client span lies within the request in time. Equality is allowed, as two clock readings
  // can give the same value.
  EXPECT_LE(request.startUnixNano, call.startUnixNano);
  EXPECT_GE(request.endUnixNano, call.endUnixNano);
}

TEST(TraceLogs, LinesCarryTheTraceIdOfTheirRequest) {
  std::vector<std::string> lines;
  std::mutex mu;
  // Takes a lock because the fiber's line may come from a different thread.
  log::SetSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  log::SetFormat(log::Format::kJson);
  {
    log::TraceScope scope(kTraceId);
    log::Info("inside", {{"n", 1}});
    // It sits inside the first scope, so it must hide the outer id rather than inherit it.
    log::TraceScope untraced("");  // a scope without an id leaves lines untagged
    log::Info("untagged");
  }
  log::Info("outside");
  log::SetFormat(log::Format::kText);
  {
    log::TraceScope scope(kTraceId);
    log::Info("text line", {{"n", 2}});
  }
  // A fiber keeps the trace of the code that started it, whatever else its loop runs meanwhile.
  runloop::Event done;
  {
    // This scope may end before the fiber logs, so the fiber has to carry the id itself.
    log::TraceScope scope(kTraceId);
    ASSERT_TRUE(runloop::Spawn(
        [&] {
          // Gives up the loop once before logging, so the id must survive a switch between fibers.
          runloop::Yield();
          log::Info("on a fiber");
          done.Notify();
        },
        64 * 1024));
  }
  // The fiber uses done on this stack and writes the fifth line, so the wait comes before the sink
  // is removed.
  ASSERT_TRUE(done.WaitUntil(std::chrono::steady_clock::now() + 10s));
  log::SetSink(nullptr);

  ASSERT_EQ(lines.size(), 5u);
  // JSON lines carry the full id, placed after the line's own fields and before the message.
  EXPECT_NE(lines[0].find(std::string(R"("n":1,"trace_id":")") + kTraceId + R"(","message":"inside"})"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1].find("trace_id"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].find("trace_id"), std::string::npos) << lines[2];
  // Text lines shorten the id to its first eight digits.
  EXPECT_NE(lines[3].find("INF text line n=2 trace=4bf92f35\n"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("on a fiber trace=4bf92f35\n"), std::string::npos) << lines[4];
}

// Builds a finished client span without a parent. The argument fills all eight bytes of the span
// id, so Sample(1) has the id 0101010101010101.
SpanData Sample(uint8_t n) {
  SpanData s;
  s.traceId.fill(0xab);
  s.spanId.fill(n);
  s.name = "GET";
  s.kind = Kind::kClient;
  s.startUnixNano = 1700000000000000000ull;
  // A double holds 53 bits and would lose the final 123, so the expected JSON has the times as
  // strings.
  s.endUnixNano = 1700000000000000123ull;
  s.attributes.push_back({"http.response.status_code", int64_t{200}});
  // The quotes make the encoder escape an attribute value.
  s.attributes.push_back({"mcp.tool.name", std::string("say \"hi\"")});
  return s;
}

TEST(Otlp, JsonEncoding) {
  SpanData child = Sample(2);
  child.parentSpanId = SpanId{1, 2, 3, 4, 5, 6, 7, 8};
  child.status = StatusCode::kError;
  // Comparing parsed values instead of text leaves member order and spacing free.
  auto doc = json::parse(EncodeOtlpJson({Sample(1), child}, "svc"));
  const auto& rs = doc.at("resourceSpans").at(0);
  EXPECT_EQ(rs.at("resource").at("attributes").at(0),
            json::parse(R"({"key":"service.name","value":{"stringValue":"svc"}})"));
  const auto& spans = rs.at("scopeSpans").at(0).at("spans").as_array();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], json::parse(R"({"traceId":"abababababababababababababababab","spanId":"0101010101010101",
    "parentSpanId":"","name":"GET","kind":3,"startTimeUnixNano":"1700000000000000000",
    "endTimeUnixNano":"1700000000000000123","attributes":[
      {"key":"http.response.status_code","value":{"intValue":"200"}},
      {"key":"mcp.tool.name","value":{"stringValue":"say \"hi\""}}],"status":{"code":0}})"));
  EXPECT_EQ(spans[1].at("parentSpanId"), "0102030405060708");
  EXPECT_EQ(spans[1].at("status").at("code"), 2);
}

// Spans reach a collector in batches: a full batch at once, the rest after the interval or at
// shutdown; a collector that fails loses only its batch, counted as dropped.
TEST(Otlp, ExportToACollector) {
  testing::TestHttpServer collector;
  std::mutex mu;
  std::vector<size_t> batches;
  // Atomic because the test changes it while the server's handler may read it.
  std::atomic<int> status{200};
  // The endpoint below ends in a slash, and the traces path must be joined to it without doubling
  // that slash.
  collector.Handle("/base/v1/traces", [&](const testing::HttpRequest& r) {
    auto doc = json::parse(r.body);
    std::lock_guard lk(mu);
    batches.push_back(doc.at("resourceSpans").at(0).at("scopeSpans").at(0).at("spans").as_array().size());
    return testing::HttpResponse::Json("{}", status.load());
  });
  // Polls every 5 ms for up to 10 s and returns false on timeout. The predicate runs with mu held,
  // so it must not lock mu itself.
  auto waitFor = [&](auto pred) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };

  // An unsupported scheme or a malformed URL is refused at Start, before there is a span to lose.
  EXPECT_FALSE(OtlpExporter::Start({.endpoint = "ftp://x"}).ok());
  EXPECT_FALSE(OtlpExporter::Start({.endpoint = "not a url"}).ok());

  OtlpOptions o;
  o.endpoint = collector.Url("/base/");
  o.maxBatch = 4;
  o.maxQueue = 6;
  o.interval = std::chrono::hours(1);  // only a full batch or the shutdown sends
  auto started = OtlpExporter::Start(o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& exporter = **started;
  const uint64_t droppedBefore = DroppedSpans();
  // Five spans against a batch size of four: four go at once, and the fifth stays queued because
  // the interval is an hour.
  for (uint8_t i = 0; i < 5; ++i) exporter.Export(Sample(i));
  ASSERT_TRUE(waitFor([&] { return batches.size() == 1; }));
  EXPECT_EQ(batches[0], 4u);
  exporter.Shutdown(5s);  // the rest goes before the thread ends
  EXPECT_EQ(batches, (std::vector<size_t>{4, 1}));
  EXPECT_EQ(exporter.Sent(), 5u);
  EXPECT_EQ(DroppedSpans(), droppedBefore);
  exporter.Export(Sample(1));  // after shutdown: counted, never sent or waited for
  EXPECT_EQ(DroppedSpans(), droppedBefore + 1);

  o.interval = 20ms;
  status = 500;
  auto failing = OtlpExporter::Start(o);
  ASSERT_TRUE(failing.ok());
  (*failing)->Export(Sample(7));  // a part batch goes after the interval, and is refused
  // The handler records a batch before it answers 500, so a third entry proves arrival only. The
  // drop count is read after Shutdown, when the answer has been dealt with.
  ASSERT_TRUE(waitFor([&] { return batches.size() == 3; }));
  (*failing)->Shutdown(5s);
  // One from the export after shutdown above, one from the refused batch.
  EXPECT_EQ(DroppedSpans(), droppedBefore + 2);
  EXPECT_EQ((*failing)->Sent(), 0u);
}

TEST(Otlp, AFullQueueDropsInsteadOfWaiting) {
  // A collector that never answers keeps the sender busy; producers must not notice.
  testing::TestHttpServer collector;
  std::atomic<bool> release{false};
  collector.Handle("/v1/traces", [&](const testing::HttpRequest&) {
    while (!release) std::this_thread::sleep_for(2ms);
    return testing::HttpResponse::Json("{}");
  });
  OtlpOptions o;
  o.endpoint = collector.Url("");
  o.maxBatch = 2;
  // Bounds the spans waiting to be sent; those already handed to a running request do not count.
  o.maxQueue = 3;
  o.interval = std::chrono::hours(1);
  o.postTimeout = 2s;
  auto started = OtlpExporter::Start(o);
  ASSERT_TRUE(started.ok());
  auto& exporter = **started;
  exporter.Export(Sample(1));
  exporter.Export(Sample(2));  // this batch holds the sender
  // Waits until the request has reached the collector. Only then have the first two spans left the
  // queue, and the number dropped below no longer depends on timing.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (collector.Count("/v1/traces") == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  const uint64_t before = DroppedSpans();
  for (uint8_t i = 0; i < 10; ++i) exporter.Export(Sample(i));
  EXPECT_EQ(DroppedSpans(), before + 7);  // three queued, seven dropped
  // Must come before Shutdown, so that the blocked handler can answer and the sender can finish.
  release = true;
  exporter.Shutdown(5s);
}

}  // namespace
}  // namespace quivra::trace

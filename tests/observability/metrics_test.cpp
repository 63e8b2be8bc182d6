/*
 * Tests the metrics by recording events and reading them back from the text that Scrape returns.
 * The first tests cover pure functions that reduce client input, run messages and process
 * statistics to a small set of labels or numbers. The others use the MetricsText fixture, which
 * turns collection on for the whole process. Counters are never reset between tests, so assertions
 * compare with an earlier scrape, use lower bounds or rely on names no other test records.
 */
#include "observability/metrics.h"
#include "observability/trace.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quivra::metrics {
namespace {

// The value of the one series of `text` whose name and labels are exactly `series`; -1 if absent.
double Value(const std::string& text, const std::string& series) {
  size_t at = 0;
  // The trailing space demands that the series name ends here and the value follows.
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    // Accepts only a match at the start of a line. Looking for "b_total" would otherwise also hit
    // the end of "a_b_total 5". stod stops at the line end, so it reads just this value.
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
    at += series.size();
  }
  return -1;
}

size_t CountLines(const std::string& text, const std::string& prefix) {
  size_t n = 0;
  // Counts a prefix only after a line break, so a match on the very first line is not included.
  // Stepping by one moves past the break just found.
  for (size_t at = 0; (at = text.find("\n" + prefix, at)) != std::string::npos; ++at) ++n;
  return n;
}

// Supplies the StatusCode() from which RequestScope takes the status label.
struct FakeWriter {
  int status = 200;
  int StatusCode() const { return status; }
};

// Client text must not create new series, or a client could grow the metrics without limit. Names
// match exactly, including case; an empty one becomes "none" and an unknown one "other".
TEST(MetricsLabels, ClientValuesAreBounded) {
  struct Case {
    const char* name;
    std::string_view method;
    std::string_view label;
  } cases[] = {
      {"known JSON-RPC method", "tools/call", "tools/call"},
      {"notification", "notifications/initialized", "notifications/initialized"},
      {"HTTP method of a stream", "GET", "GET"},
      {"empty", "", "none"},
      {"unknown method", "tools/evil", "other"},
      {"case differs", "Tools/List", "other"},
      {"long junk", std::string_view("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RequestMethodLabel(c.method), c.label);
  }
  EXPECT_EQ(StatusLabel(200), "200");
  EXPECT_EQ(StatusLabel(503), "503");
  // Being in the 2xx range is not enough: a status outside the known set is folded into "other".
  EXPECT_EQ(StatusLabel(299), "other");
  EXPECT_EQ(StatusLabel(-1), "other");
  // The namespace is the text before the first dot. Without a dot, or with nothing before it, the
  // name counts as "global".
  EXPECT_EQ(NamespaceOf("shop.listBooks"), "shop");
  EXPECT_EQ(NamespaceOf("a.b.c"), "a");
  EXPECT_EQ(NamespaceOf("plain"), "global");
  EXPECT_EQ(NamespaceOf(".odd"), "global");
}

// A finished run is classified by its error text alone: empty is kOk, and text that matches no
// known cause is kError. Rewording one of these messages where it is produced would therefore
// change the metric.
TEST(MetricsLabels, RunOutcomes) {
  struct Case {
    const char* name;
    std::string text;
    RunOutcome want;
  } cases[] = {
      {"ok", "", RunOutcome::kOk},
      {"timeout", "Runtime Exception: Script aborted: Script timeout exceeded. Safe abort triggered.", RunOutcome::kTimeout},
      {"cancelled", "Runtime Exception: Script aborted: context canceled", RunOutcome::kCancelled},
      {"budget", "Runtime Exception: RangeError: maximum execution memory exceeded", RunOutcome::kBudget},
      {"script error", "RuntimeError: script execution promise rejected: boom", RunOutcome::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyRun(c.text), c.want);
  }
  // A run that failed with an error kind instead of a text maps by that kind, and kinds without an
  // outcome of their own become kError.
  EXPECT_EQ(ClassifyRunFailure(ErrorKind::kTimedOut), RunOutcome::kTimeout);
  EXPECT_EQ(ClassifyRunFailure(ErrorKind::kCancelled), RunOutcome::kCancelled);
  EXPECT_EQ(ClassifyRunFailure(ErrorKind::kUnavailable), RunOutcome::kError);
}

TEST(MetricsLabels, ProcStat) {
  // A command name with spaces and parentheses; utime 250 and stime 150 ticks, rss 1000 pages.
  std::string line = "42 (a (b) c) S 1 42 42 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 5 0 1000 123456 1000 "
                     "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0";
  // At 100 ticks per second, (250 + 150) / 100 gives 4.0 seconds; 1000 pages of 4096 bytes give
  // 4096000 bytes.
  auto p = ParseProcStat(line, 100, 4096);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->cpuSeconds, 4.0);
  EXPECT_DOUBLE_EQ(p->residentBytes, 1000.0 * 4096);
  // A line with too few fields, one without a parenthesis and a tick rate of zero, which could not
  // be divided by, each give no value.
  EXPECT_FALSE(ParseProcStat("42 (x) S 1 2", 100, 4096));
  EXPECT_FALSE(ParseProcStat("no parenthesis", 100, 4096));
  EXPECT_FALSE(ParseProcStat(line, 0, 4096));
}

// Collection is process-wide once on: the tests below use names of their own.
class MetricsText : public ::testing::Test {
 protected:
  void SetUp() override { Enable(); }
};

TEST_F(MetricsText, RequestsByMethodAndStatus) {
  auto before = Scrape();
  // Value returns -1 for a series that does not exist yet; raising that to 0 keeps the "plus one"
  // comparison below correct.
  double okBefore = std::max(0.0, Value(before, R"(quivra_requests_total{method="tools/list",status="200"})"));
  {
    // The writer is declared before the scope, so it is still alive when the scope ends.
    // NoteRpcMethod is given no scope and has to be called while the right one is open.
    FakeWriter w;
    RequestScope scope("POST", w);
    NoteRpcMethod("tools/list");
  }
  {
    FakeWriter w{404};
    RequestScope scope("POST", w);
    NoteRpcMethod("no/such/method");  // from the client's body
  }
  {
    FakeWriter w{400};
    RequestScope scope("POST", w);  // a body naming no method
  }
  {
    FakeWriter w{405};
    RequestScope scope("PATCH", w);
    NoteRpcMethod("GET");  // a body cannot pose as an HTTP method
  }
  auto text = Scrape();
  EXPECT_EQ(Value(text, R"(quivra_requests_total{method="tools/list",status="200"})"), okBefore + 1);
  EXPECT_GE(Value(text, R"(quivra_requests_total{method="other",status="404"})"), 1);
  EXPECT_GE(Value(text, R"(quivra_requests_total{method="none",status="400"})"), 1);
  EXPECT_GE(Value(text, R"(quivra_requests_total{method="other",status="405"})"), 1);
  // Neither the client's method name nor its unknown HTTP method may appear anywhere in the
  // output.
  EXPECT_EQ(text.find("no/such/method"), std::string::npos);
  EXPECT_EQ(text.find("PATCH"), std::string::npos);
  EXPECT_NE(text.find("# TYPE quivra_request_duration_seconds histogram"), std::string::npos);
  EXPECT_GE(Value(text, R"(quivra_request_duration_seconds_count{method="tools/list"})"), 1);
  EXPECT_GE(Value(text, R"(quivra_request_duration_seconds_bucket{method="tools/list",le="+Inf"})"), 1);
}

TEST_F(MetricsText, ToolsAndNamespacesAreCapped) {
  auto start = Start();
  // Recorded before the flood below, so that this name gets a series of its own while there is
  // still room.
  RecordToolCall("t_first", true, start);
  RecordToolCall("t_first", false, start);
  for (int i = 0; i < 1100; ++i) RecordToolCall("t_many_" + std::to_string(i), true, start);
  // 300 namespaces exceed the limit of 256. Even numbers are recorded as ok, so ns0 has an ok
  // series.
  for (int i = 0; i < 300; ++i) RecordSdkCall("ns" + std::to_string(i) + ".call", i % 2 == 0, start);
  auto text = Scrape();
  EXPECT_EQ(Value(text, R"(quivra_tool_calls_total{outcome="ok",tool="t_first"})"), 1);
  EXPECT_EQ(Value(text, R"(quivra_tool_calls_total{outcome="error",tool="t_first"})"), 1);
  // The duration has no outcome label, so the success and the failure add up to 2.
  EXPECT_EQ(Value(text, R"(quivra_tool_call_duration_seconds_count{tool="t_first"})"), 2);
  // Each name has an ok and an error series: at most 1000 names and "other".
  EXPECT_LE(CountLines(text, "quivra_tool_calls_total{"), 2 * 1001);
  EXPECT_GE(Value(text, R"(quivra_tool_calls_total{outcome="ok",tool="other"})"), 1);
  // 256 namespaces plus "other", each with two outcomes, allow at most 514 lines.
  EXPECT_LE(CountLines(text, "quivra_sdk_calls_total{"), 2 * 257);
  EXPECT_EQ(Value(text, R"(quivra_sdk_calls_total{namespace="ns0",outcome="ok"})"), 1);
  EXPECT_GE(Value(text, R"(quivra_sdk_calls_total{namespace="other",outcome="ok"})"), 1);
}

TEST_F(MetricsText, DroppedSpansAreCountedAtScrape) {
  // This scrape already takes in spans dropped earlier, so only the 3 reported next can raise the
  // value.
  const double before = Value(Scrape(), "quivra_trace_spans_dropped_total");
  trace::CountDropped(3);
  EXPECT_EQ(Value(Scrape(), "quivra_trace_spans_dropped_total"), before + 3);
  EXPECT_EQ(Value(Scrape(), "quivra_trace_spans_dropped_total"), before + 3);  // counted once
}

TEST_F(MetricsText, ExecuteSandboxUpstreamRedisTokens) {
  auto start = Start();
  RecordExecute(RunOutcome::kTimeout, start);
  RecordExecute(RunOutcome::kBudget, start);
  { SandboxWaitScope wait; }
  // The busy count is a gauge: it rises while a SandboxBusyScope is open and must return to this
  // value when it closes.
  auto busyBefore = Value(Scrape(), "quivra_sandbox_instances_busy");
  {
    SandboxBusyScope busy;
    EXPECT_EQ(Value(Scrape(), "quivra_sandbox_instances_busy"), busyBefore + 1);
  }
  EXPECT_EQ(Value(Scrape(), "quivra_sandbox_instances_busy"), busyBefore);
  RecordUpstreamCall("tools/call", false, start);
  RecordUpstreamCall("resources/read", true, start);  // not one the client makes: "other"
  RedisConnected(true);
  // The least a reply needs for TrackRedisCommands: an ok() that tells success from failure.
  struct R {
    bool good;
    bool ok() const { return good; }
  };
  bool called = false;
  // Wrapping the callback puts 3 commands in flight at once. Running it passes the reply on, takes
  // the 3 off again and, because the reply is not ok, adds 3 errors.
  auto done = TrackRedisCommands(std::function<void(R)>([&](R) { called = true; }), 3);
  EXPECT_EQ(Value(Scrape(), "quivra_redis_commands_in_flight"), 3);
  done(R{false});
  EXPECT_TRUE(called);
  // Status and error code together pick the outcome: 0 is ok, 401 without a code is missing, 401
  // with invalid_token is invalid, 403 is insufficient_scope and 503 is unavailable.
  RecordTokenCheck(0, "");
  RecordTokenCheck(401, "");
  RecordTokenCheck(401, "invalid_token");
  RecordTokenCheck(403, "insufficient_scope");
  RecordTokenCheck(503, "");

  auto text = Scrape();
  EXPECT_GE(Value(text, R"(quivra_execute_runs_total{outcome="timeout"})"), 1);
  EXPECT_GE(Value(text, R"(quivra_execute_runs_total{outcome="budget"})"), 1);
  EXPECT_GE(Value(text, R"(quivra_execute_runs_total{outcome="ok"})"), 0);  // present before any run
  EXPECT_GE(Value(text, "quivra_execute_queue_wait_seconds_count"), 1);
  EXPECT_GE(Value(text, R"(quivra_upstream_calls_total{method="tools/call",outcome="error"})"), 1);
  EXPECT_GE(Value(text, R"(quivra_upstream_calls_total{method="other",outcome="ok"})"), 1);
  EXPECT_EQ(Value(text, "quivra_redis_connected"), 1);
  EXPECT_EQ(Value(text, "quivra_redis_commands_in_flight"), 0);
  EXPECT_GE(Value(text, "quivra_redis_errors_total"), 3);
  for (const char* outcome : {"ok", "missing", "invalid", "insufficient_scope", "unavailable"}) {
    SCOPED_TRACE(outcome);
    EXPECT_GE(Value(text, std::string(R"(quivra_token_checks_total{outcome=")") + outcome + "\"}"), 1);
  }
  EXPECT_GT(Value(text, "process_resident_memory_bytes"), 0);
  EXPECT_GT(Value(text, "process_open_fds"), 0);
  // CPU time may still read as 0 in a short run, so only a negative or absent value fails.
  EXPECT_GE(Value(text, "process_cpu_seconds_total"), 0);
}

// Eight threads with 1000 requests each must add exactly 8000; a lost update would leave the total
// short.
TEST_F(MetricsText, ConcurrentEventsAreAllCounted) {
  const std::string series = R"(quivra_requests_total{method="resources/read",status="200"})";
  double before = std::max(0.0, Value(Scrape(), series));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        FakeWriter w;
        RequestScope scope("POST", w);
        NoteRpcMethod("resources/read");
      }
    });
  // Joining first makes sure each scope has closed and been counted before the scrape.
  for (auto& t : threads) t.join();
  EXPECT_EQ(Value(Scrape(), series), before + 8000);
}

}  // namespace
}  // namespace quivra::metrics

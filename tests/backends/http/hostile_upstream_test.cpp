// An upstream that stalls, drips, floods, inflates, redirects elsewhere or asks for absurd waits:
// every call ends by its deadline with a clear error, and the backend keeps serving.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "backends/http/http_backend.h"
#include "backends/support/hostile_upstream.h"
#include "runloop/run_loop.h"

namespace quivra::backends::http {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using testing::HostileUpstream;

long PeakResidentKb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

mcp::CallToolRequest Call() {
  mcp::CallToolRequest req;
  req.name = "api.op";
  req.arguments = "{}";
  return req;
}

struct Case {
  const char* name;
  const char* path;
  const char* want;  // part of the failure's cause; empty: the call succeeds
};

const Case kCases[] = {
    {"stall", "/stall", "context deadline exceeded"},
    {"slow headers", "/slow-headers", "context deadline exceeded"},
    {"drip", "/drip", "context deadline exceeded"},
    {"huge answer", "/huge", "the answer exceeds the limit of 4194304 bytes"},
    // Refused on its declared length, long before the deadline.
    {"declared huge answer", "/declared-huge", "the answer exceeds the limit of 4194304 bytes"},
    {"gzip bomb", "/gzip-bomb", "the compressed answer inflates more than 200 times"},
    {"cross-origin redirect", "/redirect-cross", "a redirect to another origin (http://127.0.0.1:"},
    {"redirect loop", "/redirect-loop", "stopped after 3 redirects"},
    {"retry-after abuse", "/retry-after", "goes past the call's deadline"},
    {"same-origin redirect", "/redirect-same", ""},
};

class HostileUpstreamTest : public ::testing::Test {
 protected:
  HostileUpstream thief_;
  HostileUpstream upstream_{thief_.Url("/steal")};

  std::unique_ptr<HttpBackend> Backend(const std::string& path, std::chrono::milliseconds callTimeout) {
    Options o;
    o.limits.maxResponseBytes = 4u << 20;
    o.limits.callTimeout = callTimeout;
    std::string conf = R"({"method":"GET","url":")" + upstream_.Url(path) +
                       R"(","numberOfRetries":3,"apiKeyAuth":{"name":"X-Api-Key","apiKey":"k-secret","in":"header"},
                          "coockies":{"sid":"s-secret"}})";
    auto b = New(json::parse(conf), {"GET"}, o);
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message());
    return b.ok() ? std::move(*b) : nullptr;
  }

  // `makeCtx` gives each call the context an SDK call brings (a deadline) or a direct call's (none).
  void RunTable(const std::function<Context()>& makeCtx, std::chrono::milliseconds callTimeout) {
    const long peakBefore = PeakResidentKb();
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      auto b = Backend(c.path, callTimeout);
      ASSERT_NE(b, nullptr);
      auto start = Clock::now();
      ToolCallOutcome out = b->CallTool(makeCtx(), Call());
      auto took = Clock::now() - start;
      // Bounded by the deadline (1.5 s) plus scheduling slack, not by the upstream.
      EXPECT_LT(took, std::chrono::milliseconds(3500));
      if (*c.want == '\0') {
        EXPECT_FALSE(out.result.isError);
        EXPECT_EQ(json::serialize(out.result.structuredContent->at("output")), R"({"ok":true})");
        continue;
      }
      EXPECT_TRUE(out.result.isError);
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.result.content.at(0).at("text"), "failed to send request to backend");
      EXPECT_NE(out.error->message().find(c.want), std::string::npos) << out.error->message();
    }
    // Neither credential ever reached the other origin.
    EXPECT_EQ(thief_.Count("/steal"), 0u);
    // The flood and the bomb were cut short instead of being held whole (hundreds of MB).
    EXPECT_LT(PeakResidentKb() - peakBefore, 96 * 1024);
    // The backend still serves.
    auto ok = Backend("/ok", callTimeout)->CallTool(makeCtx(), Call());
    EXPECT_FALSE(ok.result.isError) << (ok.error ? ok.error->message() : "");
  }
};

TEST_F(HostileUpstreamTest, SdkCallsEndByTheRunsDeadline) {
  // What the sandbox hands an SDK call: the run's remaining time.
  RunTable([] { return Context::Background().WithTimeout(std::chrono::milliseconds(1500)); }, std::chrono::seconds(30));
  // A redirect was followed within the origin only; the Retry-After answer got one attempt each.
  EXPECT_EQ(upstream_.Count("/ok"), 2u);
  EXPECT_EQ(upstream_.Count("/retry-after"), 1u);
}

TEST_F(HostileUpstreamTest, DirectCallsEndByTheTransferTimeout) {
  RunTable([] { return Context::Background(); }, std::chrono::milliseconds(1500));
}

// Runs `fn` on a fiber of a run loop, as a script's calls run, and waits for it.
void OnRunLoop(const std::function<void()>& fn) {
  runloop::Event done;
  ASSERT_TRUE(runloop::Spawn(
      [&] {
        EXPECT_TRUE(runloop::OnFiber());
        fn();
        done.Notify();
      },
      1 << 20));
  ASSERT_TRUE(done.WaitUntil(Clock::now() + std::chrono::seconds(120)));
}

TEST_F(HostileUpstreamTest, SdkCallsOnARunLoopEndByTheRunsDeadline) {
  // The transfers join the loop's: the same bounds hold there.
  OnRunLoop([&] {
    RunTable([] { return Context::Background().WithTimeout(std::chrono::milliseconds(1500)); }, std::chrono::seconds(30));
  });
  EXPECT_EQ(upstream_.Count("/retry-after"), 1u);
}

TEST_F(HostileUpstreamTest, CancellingTheCallEndsATransferAtOnce) {
  for (bool onLoop : {false, true}) {
    SCOPED_TRACE(onLoop ? "on a run loop" : "on a thread");
    const size_t before = upstream_.Count("/stall");
    Context ctx = Context::Background().WithCancel();
    std::thread canceller([&] {
      while (upstream_.Count("/stall") == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ctx.Cancel();
    });
    auto start = Clock::now();
    ToolCallOutcome out;
    auto call = [&] { out = Backend("/stall", std::chrono::seconds(30))->CallTool(ctx, Call()); };
    if (onLoop) OnRunLoop(call);
    else call();
    canceller.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(out.error);
    EXPECT_NE(out.error->message().find("context canceled"), std::string::npos) << out.error->message();
  }
}

}  // namespace
}  // namespace quivra::backends::http

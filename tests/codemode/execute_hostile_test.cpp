// Scripts whose SDK calls meet a hostile upstream end within their time limit with a clear error,
// and the sandbox keeps serving; a declared tool meeting the same upstream ends by its time-out.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "backends/support/hostile_upstream.h"
#include "codemode/dispatch.h"
#include "codemode/execute.h"
#include "codemode/sdk_functions.h"
#include "config/loader.h"
#include "sandbox/sandbox.h"

namespace quivra::codemode {
namespace {

using Clock = std::chrono::steady_clock;
using testing::HostileUpstream;

std::string Text(const mcp::CallToolResult& r) { return std::string(r.content.at(0).at("text").as_string()); }

// Three retries are allowed, which gives the later check for a single /retry-after request its
// meaning, and a key travels along in a header.
config::Tool HttpTool(const std::string& url) {
  config::Tool t;
  t.Backend.Type = "web/http";
  t.Backend.Config = boost::json::object{{"method", "GET"}, {"url", url}, {"numberOfRetries", 3},
                                         {"apiKeyAuth", {{"name", "X-Api-Key"}, {"apiKey", "k-secret"}, {"in", "header"}}}};
  return t;
}

class ExecuteHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each name is both a path of the upstream and, once rewritten, a function of the `api`
    // namespace.
    for (const char* p : {"stall", "slow-headers", "drip", "huge", "gzip-bomb", "redirect-cross", "retry-after", "ok"}) {
      std::string name = p;
      // The dash becomes an underscore in the function name only; the path keeps it. /slow-headers
      // turns into api.slow_headers, as a script would read api.slow-headers as a subtraction.
      for (char& c : name)
        if (c == '-') c = '_';
      conf_.ToolsToCall["api." + name] = HttpTool(upstream_.Url(std::string("/") + p));
    }
    backends::Limits limits;
    // 4u << 20 is 4194304, the number of bytes that the answer for `huge` has to name.
    limits.maxResponseBytes = 4u << 20;
    // Shorter than the sandbox's 2 s, so a stalled call fails first and the script still has time
    // to receive that error. With a longer value the run's own time-out could come before it.
    limits.callTimeout = std::chrono::milliseconds(1500);
    dispatch_ = BackendDispatch().WithLimits(limits);
    pool_ = std::make_shared<sandbox::SandboxPool>(
        sandbox::NewSandboxPool({.PoolSize = 2, .Timeout = std::chrono::seconds(2)}));
    // Comes last because it takes the filled catalogue and the dispatch that already carries the
    // limits. Scripts may be up to 51200 bytes long.
    tool_ = std::make_unique<ExecuteTool>(pool_, registerCustomFunctions(conf_, dispatch_), 51200);
  }

  mcp::CallToolResult Run(const std::string& code) {
    boost::json::object args{{"code", code}};
    auto r = tool_->Handle(Context::Background(), {"execute", boost::json::serialize(args), nullptr});
    EXPECT_TRUE(r);
    return r ? *r : mcp::CallToolResult{};
  }

  // Declared before upstream_, whose initializer asks it for a URL; members are built in
  // declaration order.
  HostileUpstream thief_;
  HostileUpstream upstream_{thief_.Url("/steal")};
  catalogue::Catalogue conf_;
  BackendDispatch dispatch_;
  std::shared_ptr<sandbox::SandboxPool> pool_;
  std::unique_ptr<ExecuteTool> tool_;
};

TEST_F(ExecuteHostileTest, EveryCallEndsWithinTheScriptsTimeLimit) {
  struct Case {
    const char* fn;
    const char* want;  // part of the answer
  } cases[] = {
      {"stall", "/stall: context deadline exceeded"},
      {"slow_headers", "/slow-headers: context deadline exceeded"},
      {"drip", "/drip: context deadline exceeded"},
      {"huge", "the answer exceeds the limit of 4194304 bytes"},
      {"gzip_bomb", "the compressed answer inflates more than 200 times"},
      // The model sees paths, never the hosts behind them.
      {"redirect_cross", "GET /redirect-cross: a redirect to another origin ([host withheld]) is not followed"},
      {"retry_after", "goes past the call's deadline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn);
    auto start = Clock::now();
    auto r = Run(std::string("return await api.") + c.fn + "();");
    // The run's limit is 2 s; the SDK call had no longer than that.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4000));
    EXPECT_TRUE(r.isError);
    EXPECT_NE(Text(r).find(c.want), std::string::npos) << Text(r);
  }
  // A single hit here would mean that the cross-origin redirect had been followed.
  EXPECT_EQ(thief_.Count("/steal"), 0u);
  // The tool allows three retries, yet a wait that would pass the deadline is refused, so no
  // second request goes out.
  EXPECT_EQ(upstream_.Count("/retry-after"), 1u);
  // Seven runs have failed on a pool of two by now; this one works only if their instances came
  // back usable.
  auto ok = Run("return await api.ok();");
  EXPECT_FALSE(ok.isError) << Text(ok);
  EXPECT_NE(Text(ok).find(R"({"ok":true})"), std::string::npos) << Text(ok);
}

// One script makes three failing calls and has to outlive them all. The stalling paths are left
// out: two of them at 1.5 s each would already pass the script's 2 s limit.
TEST_F(ExecuteHostileTest, FailedCallsCarryACodeToBranchOn) {
  auto r = Run(R"(const codes: Record<string, string> = {};
for (const f of ['huge', 'redirect_cross', 'retry_after']) {
  try { await api[f](); } catch (e) { codes[f] = e.code; }
}
return codes;)");
  EXPECT_NE(Text(r).find(R"({"huge":"LIMIT_EXCEEDED","redirect_cross":"BACKEND_ERROR","retry_after":"UNAVAILABLE"})"),
            std::string::npos)
      << Text(r);
}

TEST_F(ExecuteHostileTest, StalledCallsDoNotHoldTheSandboxPool) {
  // Both instances of the pool stall on an upstream; the next script still gets its turn once
  // their time limit has passed, instead of waiting for the upstream.
  auto stalled1 = std::async(std::launch::async, [&] { return Run("return await api.stall();"); });
  auto stalled2 = std::async(std::launch::async, [&] { return Run("return await api.slow_headers();"); });
  // Timing starts once both requests have reached the upstream, that is, with both instances
  // taken. Without this wait the next script could find a free instance and prove nothing.
  while (upstream_.Count("/stall") + upstream_.Count("/slow-headers") < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto start = Clock::now();
  auto next = Run("return await api.ok();");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4000));
  EXPECT_FALSE(next.isError) << Text(next);
  // Collected after the timed run, so that waiting for the stalled scripts does not count towards
  // its 4 s.
  EXPECT_TRUE(stalled1.get().isError);
  EXPECT_TRUE(stalled2.get().isError);
}

TEST(BackendLimitsTest, GovernanceSettingsOverrideTheDefaults) {
  auto conf = config::LoadConfig(std::string(R"({"addr":"a","port":1,"governance":{"backendTimeoutSeconds":5,
      "maxResponseBytes":1000,"maxDecompressionRatio":7,"maxRedirects":99,"maxResourceBytes":2000}})"));
  ASSERT_TRUE(conf) << conf.error().message();
  backends::Limits l = LimitsFrom(*conf->Governance);
  EXPECT_EQ(l.callTimeout, std::chrono::seconds(5));
  EXPECT_EQ(l.maxResponseBytes, 1000u);
  EXPECT_EQ(l.maxDecompressionRatio, 7u);
  EXPECT_EQ(l.maxRedirects, 20);  // capped
  EXPECT_EQ(l.maxResourceBytes, 2000u);
  // An empty governance section leaves the defaults in place: 30 s, 16u << 20 = 16777216 bytes and
  // 3 redirects.
  backends::Limits d = LimitsFrom(config::GovernanceConfig{});
  EXPECT_EQ(d.callTimeout, std::chrono::seconds(30));
  EXPECT_EQ(d.maxResponseBytes, 16u << 20);
  EXPECT_EQ(d.maxRedirects, 3);
}

// The handler is called without a sandbox, so the dispatch's 1.5 s limit has to end the call. A
// first try and three retries of 1.5 s each would take 6 s and miss the 3.5 s bound.
TEST_F(ExecuteHostileTest, DeclaredToolEndsByTheTransferTimeout) {
  auto handler = dispatch_.GetToolHandler(conf_.ToolsToCall.at("api.stall"));
  ASSERT_TRUE(handler);
  auto start = Clock::now();
  auto r = (*handler)(Context::Background(), {"stall", "{}", nullptr});
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3500));
  // Here the failure is the error side of the result, whereas execute returns a result with
  // isError set.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("context deadline exceeded"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace quivra::codemode

/*
 * Tests readiness checks first on their own and then through a running admin server. A check
 * returns nothing when it passes and a reason when it fails; Evaluate collects the failures and
 * ReadinessBody turns them into the JSON that /readyz serves. The server tests bind real local
 * ports and fetch over HTTP, flipping a shared flag to move the server from 503 to 200.
 */
#include "observability/admin_server.h"

#include <gtest/gtest.h>

#include <atomic>

#include "http/test_client.h"
#include "observability/metrics.h"

namespace quivra::observability {
namespace {

using testing::Fetch;

TEST(Readiness, BodyNamesFailingChecks) {
  EXPECT_EQ(ReadinessBody({}), "{\"ready\":true}\n");
  EXPECT_EQ(ReadinessBody({{"redis", "PING: timed out after 1s"}, {"x\"<", "a\nb"}}),
            "{\"ready\":false,\"failing\":[{\"check\":\"redis\",\"reason\":\"PING: timed out after 1s\"},"
            "{\"check\":\"x\\\"\\u003c\",\"reason\":\"a\\nb\"}]}\n");
}

TEST(Readiness, EvaluatesEveryCheckWithinItsDeadline) {
  Readiness r;
  // Shared with the check, so a later store changes the outcome without registering it again.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  r.Add(FlagCheck("catalogue", flag, "loading"));
  // An exception must become a failure of this one check and not stop the ones after it.
  r.Add({"throws", [](const Context&) -> std::optional<std::string> { throw std::runtime_error("boom"); }});
  // Fails unless its context has a deadline. Its absence from the failures shows that Evaluate
  // applied the 500 ms limit to the context it passes on.
  r.Add({"deadline", [](const Context& ctx) -> std::optional<std::string> {
           if (!ctx.Deadline()) return "no deadline";
           return std::nullopt;
         }});
  auto failing = r.Evaluate(Context::Background(), std::chrono::milliseconds(500));
  ASSERT_EQ(failing.size(), 2u);
  EXPECT_EQ(failing[0].check, "catalogue");
  EXPECT_EQ(failing[0].reason, "loading");
  EXPECT_EQ(failing[1].check, "throws");
  EXPECT_EQ(failing[1].reason, "check failed: boom");
  flag->store(true);
  // The flag check now passes, which leaves only "throws".
  EXPECT_EQ(r.Evaluate(Context::Background(), std::chrono::milliseconds(500)).size(), 1u);
}

TEST(AdminServer, ServesHealthReadinessAndMetrics) {
  auto readiness = std::make_shared<Readiness>();
  auto ready = std::make_shared<std::atomic<bool>>(false);
  readiness->Add(FlagCheck("catalogue", ready, "the catalogue is loading"));
  AdminOptions o;
  o.readiness = readiness;
  auto started = AdminServer::Start(o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  // Unwraps the result and then the pointer inside it; the reference is valid only while started
  // lives.
  auto& admin = **started;
  // No port was set in the options, so the one actually bound is read back and used for the
  // requests.
  ASSERT_NE(admin.Port(), 0);

  auto health = Fetch(admin.Port(), "GET", "/healthz", {});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  auto notReady = Fetch(admin.Port(), "GET", "/readyz", {});
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(notReady.body,
            "{\"ready\":false,\"failing\":[{\"check\":\"catalogue\",\"reason\":\"the catalogue is loading\"}]}\n");
  // The next request must see the change, so readiness is evaluated per request and not fixed at
  // start.
  ready->store(true);
  auto isReady = Fetch(admin.Port(), "GET", "/readyz", {});
  EXPECT_EQ(isReady.status, 200);
  EXPECT_EQ(isReady.body, "{\"ready\":true}\n");

  auto scrape = Fetch(admin.Port(), "GET", "/metrics", {});
  EXPECT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.headers.Get("Content-Type"), metrics::kContentType);
  EXPECT_NE(scrape.body.find("# TYPE process_resident_memory_bytes gauge"), std::string::npos);
  EXPECT_NE(scrape.body.find("# TYPE quivra_execute_runs_total counter"), std::string::npos);

  // A known path with the wrong method gives 405, while a path this server does not have gives
  // 404; the MCP endpoint is not served here.
  EXPECT_EQ(Fetch(admin.Port(), "POST", "/metrics", {}, "x").status, 405);
  EXPECT_EQ(Fetch(admin.Port(), "GET", "/mcp", {}).status, 404);
  EXPECT_TRUE(admin.Shutdown(std::chrono::seconds(2)).ok());
}

TEST(AdminServer, PortInUseIsAnError) {
  AdminOptions o;
  auto first = AdminServer::Start(o);
  ASSERT_TRUE(first.ok());
  // The first server is still alive and holding this port, so the second start has to fail and
  // name the address and port in its error.
  o.port = (*first)->Port();
  auto second = AdminServer::Start(o);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("admin listener on 127.0.0.1:" + std::to_string(o.port)), std::string::npos);
}

}  // namespace
}  // namespace quivra::observability

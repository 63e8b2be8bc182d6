// Fibers on the run loops: waits that give the thread back, wake-ups across threads, time-outs,
// and HTTP transfers that share the loop's connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/support/test_http_server.h"
#include "runloop/run_loop.h"

namespace quivra::runloop {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kStack = 256 * 1024;

// Runs `fn` on a fiber and waits for it (at most 30 s).
void OnLoop(const std::function<void()>& fn) {
  Event done;
  ASSERT_TRUE(Spawn(
      [&] {
        fn();
        done.Notify();
      },
      kStack));
  ASSERT_TRUE(done.WaitUntil(Clock::now() + 30s)) << "the fiber did not finish";
}

TEST(RunLoop, EventsWakeFibersFromThreadsAndThreadsFromFibers) {
  Event toFiber, toThread;
  std::atomic<bool> onFiber{false}, sameThread{false}, timedOut{false};
  ASSERT_TRUE(Spawn(
      [&] {
        onFiber = OnFiber();
        auto self = std::this_thread::get_id();
        // Nobody notifies this one: it ends at its time, having given the thread back.
        auto start = Clock::now();
        timedOut = !Event().WaitUntil(start + 50ms) && Clock::now() - start >= 50ms;
        toFiber.WaitUntil(Clock::time_point::max());
        // A fiber stays on its loop's thread across its waits.
        sameThread = std::this_thread::get_id() == self;
        toThread.Notify();
      },
      kStack));
  std::this_thread::sleep_for(100ms);
  toFiber.Notify();
  ASSERT_TRUE(toThread.WaitUntil(Clock::now() + 10s));
  EXPECT_TRUE(onFiber);
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(sameThread);
  EXPECT_FALSE(OnFiber());
  // A notification nobody waited for is kept for the next wait.
  Event early;
  early.Notify();
  EXPECT_TRUE(early.WaitUntil(Clock::now()));
  EXPECT_FALSE(early.WaitUntil(Clock::now() + 1ms));
}

TEST(RunLoop, ManyParkedFibersShareAFewThreads) {
  constexpr int kFibers = 500;
  std::vector<std::unique_ptr<Event>> gates;
  for (int i = 0; i < kFibers; i++) gates.push_back(std::make_unique<Event>());
  std::atomic<int> finished{0};
  Event allDone;
  for (int i = 0; i < kFibers; i++) {
    ASSERT_TRUE(Spawn(
        [&, i] {
          gates[i]->WaitUntil(Clock::now() + 20s);
          // A fiber started from a fiber runs on the same loop and may wait too.
          Event child;
          ASSERT_TRUE(SpawnHere([&] { child.Notify(); }, kStack));
          child.WaitUntil(Clock::now() + 20s);
          if (++finished == kFibers) allDone.Notify();
        },
        kStack));
  }
  // Woken in reverse order, from another thread.
  for (int i = kFibers - 1; i >= 0; i--) gates[i]->Notify();
  ASSERT_TRUE(allDone.WaitUntil(Clock::now() + 30s)) << finished << " of " << kFibers;
  EXPECT_FALSE(SpawnHere([] {}, kStack)) << "a plain thread has no loop of its own";
}

struct Get {
  long status = 0;
  std::optional<CURLcode> code;
};

Get Fetch(const std::string& url, Event& wake, const std::function<bool()>& giveUp) {
  Get out;
  CURL* e = TakeEasy();
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 5000L);  // a socket the loop fails to watch fails here
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  out.code = Perform(e, wake, giveUp);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
  GiveEasy(e);
  return out;
}

TEST(RunLoop, TransfersReuseTheLoopsConnections) {
  testing::TestHttpServer server;
  server.Handle("/ok", [](const testing::HttpRequest&) { return testing::HttpResponse::Json(R"({"ok":true})"); });
  constexpr int kFibers = 16, kCalls = 10;
  std::atomic<int> ok{0}, finished{0};
  Event allDone;
  for (int f = 0; f < kFibers; f++) {
    ASSERT_TRUE(Spawn(
        [&] {
          Event wake;
          for (int i = 0; i < kCalls; i++) {
            Get g = Fetch(server.Url("/ok"), wake, [] { return false; });
            if (g.code == CURLE_OK && g.status == 200) ++ok;
          }
          if (++finished == kFibers) allDone.Notify();
        },
        kStack));
  }
  ASSERT_TRUE(allDone.WaitUntil(Clock::now() + 30s));
  EXPECT_EQ(ok, kFibers * kCalls);
  // Connections were kept and reused: at most one per transfer in flight at once, not one per call.
  EXPECT_LE(server.Connections(), static_cast<size_t>(kFibers));
}

TEST(RunLoop, ClosedConnectionsAndTheirReusedSocketNumbersAreWatchedAfresh) {
  // The client closes after "Connection: close"; the server closes silently after the other, and
  // the client finds out only when it comes back. Either way the next socket may get the number of
  // the closed one, and must be watched as new.
  testing::TestHttpServer server;
  server.Handle("/client-closes", [](const testing::HttpRequest&) {
    auto r = testing::HttpResponse::Json("{}");
    r.headers.emplace_back("Connection", "close");
    return r;
  });
  server.Handle("/server-closes", [](const testing::HttpRequest&) {
    auto r = testing::HttpResponse::Json("{}");
    r.headers.emplace_back(testing::kCloseAfterAnswer, "1");
    return r;
  });
  int ok = 0;
  OnLoop([&] {
    Event wake;
    for (int i = 0; i < 20; i++) {
      for (const char* path : {"/client-closes", "/server-closes"}) {
        Get g = Fetch(server.Url(path), wake, [] { return false; });
        if (g.code == CURLE_OK && g.status == 200) ok++;
        else ADD_FAILURE() << path << " call " << i << ": " << (g.code ? curl_easy_strerror(*g.code) : "given up");
        // Time for the silent close to reach the client's socket while it sits in the cache.
        Event().WaitUntil(Clock::now() + 2ms);
      }
    }
  });
  EXPECT_EQ(ok, 40);
  EXPECT_GE(server.Connections(), 40u);
}

TEST(RunLoop, AGivenUpTransferLeavesTheLoopAtOnce) {
  testing::TestHttpServer server;
  server.Handle("/stall", [](const testing::HttpRequest&) {
    std::this_thread::sleep_for(1500ms);
    return testing::HttpResponse::Json("{}");
  });
  server.Handle("/ok", [](const testing::HttpRequest&) { return testing::HttpResponse::Json("{}"); });
  auto wake = std::make_shared<Event>();
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    while (server.Count("/stall") == 0) std::this_thread::sleep_for(5ms);
    stop = true;
    wake->Notify();
  });
  Get stalled, after;
  Clock::duration took{};
  OnLoop([&] {
    auto start = Clock::now();
    stalled = Fetch(server.Url("/stall"), *wake, [&] { return stop.load(); });
    took = Clock::now() - start;
    // The loop still carries transfers afterwards.
    after = Fetch(server.Url("/ok"), *wake, [] { return false; });
  });
  canceller.join();
  EXPECT_FALSE(stalled.code.has_value());
  EXPECT_LT(took, 1s);
  EXPECT_EQ(after.code, CURLE_OK);
  EXPECT_EQ(after.status, 200);
}

}  // namespace
}  // namespace quivra::runloop

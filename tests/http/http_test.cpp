/*
 * Tests the HTTP layer from header names and origin checks up to running servers. Most server
 * tests fill a Router, give it to a Fixture and talk to its port through TestConn or Fetch.
 * Handlers run on the server's threads while the test runs on its own, so the two share atomics or
 * data under a mutex, and many waits are short polls. Locals that handlers capture by reference
 * are declared before the Fixture, so they outlive the server that uses them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/cross_origin.h"
#include "http/router.h"
#include "http/server.h"
#include "http/test_client.h"
#include "http/worker_pool.h"

namespace quivra::http {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::TestConn;

TEST(Headers, CanonicalNamesAndMultipleValues) {
  // The first letter and each letter after a hyphen become upper case and the rest lower case,
  // whatever the input looked like.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"mcp-session-id", "Mcp-Session-Id"}, {"CONTENT-TYPE", "Content-Type"}, {"accept", "Accept"},
               {"last-event-id", "Last-Event-Id"}, {"x", "X"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
  // Names that differ only in case share one entry. Add appends to its values in order, and Set
  // replaces them.
  Headers h;
  h.Add("accept", "a");
  h.Add("ACCEPT", "b");
  EXPECT_EQ(h.Values("Accept"), (std::vector<std::string>{"a", "b"}));
  h.Set("Accept", "c");
  EXPECT_EQ(h.Values("accept"), (std::vector<std::string>{"c"}));
  EXPECT_FALSE(h.Has("Origin"));
}

// A trusted origin is a scheme and a host with an optional port. Anything after the host is
// refused, even though the text would parse as a URL.
TEST(CrossOrigin, TrustedOriginForms) {
  struct Case {
    std::string origin;
    std::string err;  // empty: accepted
  } cases[] = {
      {"https://app.example.com", ""},
      {"http://localhost:3000", ""},
      {"app.example.com", "invalid origin \"app.example.com\": scheme is required"},
      {"https://", "invalid origin \"https://\": host is required"},
      {"https://a.example/path", "invalid origin \"https://a.example/path\": path, query, and fragment are not allowed"},
      {"https://a.example?q=1", "invalid origin \"https://a.example?q=1\": path, query, and fragment are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    CrossOriginChecker checker;
    auto st = checker.AddTrustedOrigin(c.origin);
    if (c.err.empty()) EXPECT_TRUE(st.ok()) << st.error().message();
    else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
  CrossOriginChecker checker;
  auto st = checker.AddTrustedOrigin("ht tp://x");
  ASSERT_FALSE(st.ok());
  // Only the beginning is compared, because the rest is the URL parser's own explanation.
  EXPECT_EQ(st.error().message().rfind("invalid origin \"ht tp://x\": ", 0), 0u) << st.error().message();
}

TEST(CrossOrigin, Check) {
  const std::string kSite = "cross-origin request detected from Sec-Fetch-Site header";
  const std::string kOld =
      "cross-origin request detected, and/or browser is out of date: Sec-Fetch-Site is missing, and Origin does not "
      "match Host";
  // The rows follow the order of the decision. A GET passes at once. Otherwise Sec-Fetch-Site
  // decides when it is present, so "same-origin" passes even with a foreign Origin. Without it,
  // Origin is compared with Host, and a request carrying neither header passes. A trusted origin
  // overrides a refusal on both paths.
  struct Case {
    std::string name, method, site, origin, host, err;
  } cases[] = {
      {"get always passes", "GET", "cross-site", "https://evil.example", "srv:8080", ""},
      {"same-origin", "POST", "same-origin", "https://evil.example", "srv:8080", ""},
      {"none", "POST", "none", "", "srv:8080", ""},
      {"cross-site refused", "POST", "cross-site", "https://evil.example", "srv:8080", kSite},
      {"cross-site trusted", "POST", "cross-site", "https://trusted.example", "srv:8080", ""},
      {"no headers", "POST", "", "", "srv:8080", ""},
      {"origin matches host", "POST", "", "http://srv:8080", "srv:8080", ""},
      {"origin differs", "POST", "", "http://other:8080", "srv:8080", kOld},
      {"origin trusted", "POST", "", "https://trusted.example", "srv:8080", ""},
  };
  CrossOriginChecker checker;
  ASSERT_TRUE(checker.AddTrustedOrigin("https://trusted.example").ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = c.method;
    r.host = c.host;
    // An empty string in a row means the header is not sent at all, which differs from sending it
    // empty.
    if (!c.site.empty()) r.headers.Add("Sec-Fetch-Site", c.site);
    if (!c.origin.empty()) r.headers.Add("Origin", c.origin);
    auto st = checker.Check(r);
    if (c.err.empty()) EXPECT_TRUE(st.ok()) << st.error().message();
    else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

// A server on a free loopback port with the given routes.
struct Fixture {
  // The server's callback captures `this`, so a Fixture must stay where it was built and cannot be
  // moved or copied once it is listening.
  explicit Fixture(Router router, ServerOptions o = {}) : routes(std::move(router)) {
    o.address = "127.0.0.1";
    // Port 0 lets the system choose a free port, so the real number is known only after Listen and
    // is read back below.
    o.port = 0;
    auto s = Server::Listen(o, [this](ResponseWriter& w, Request& r) { routes.Serve(w, r); });
    EXPECT_TRUE(s.ok()) << s.error().message();
    server = std::move(s).value();
    server->Serve();
    port = server->Port();
  }
  // Declared before the server so that it is destroyed after it; a request still being handled can
  // then use the routes.
  Router routes;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
};

TEST(Server, RoutesExactPathsAndKeepsConnectionsAlive) {
  Router r;
  r.Handle("/a", [](ResponseWriter& w, Request& req) {
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Add("X-Multi", "1");
    w.Header().Add("X-Multi", "2");
    (void)w.Write(req.method + " " + req.path + " " + req.query + " " + req.body);
  });
  Fixture f(std::move(r));
  TestConn c(f.port);
  // The part after the question mark arrives separately as req.query, so the handler sees the path
  // /a and the query x=1.
  c.SendRequest("POST", "/a?x=1", {}, "hello");
  auto a = c.ReadResponse();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "POST /a x=1 hello");
  EXPECT_EQ(a.headers.Values("X-Multi"), (std::vector<std::string>{"1", "2"}));
  // Sent on the same connection, so an answer also shows that the first request left it open. /a/
  // is not /a, and the router matches whole paths.
  c.SendRequest("GET", "/a/", {});
  auto b = c.ReadResponse();
  EXPECT_EQ(b.status, 404);
  EXPECT_EQ(b.body, "404 page not found\n");
  EXPECT_EQ(b.headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

// The handler waits between its two writes until the test lets it go, so the first part can reach
// the client early only through Flush.
TEST(Server, FlushedWritesArriveWhileTheHandlerRuns) {
  std::atomic<bool> release{false};
  Router r;
  r.Handle("/sse", [&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: one\n\n");
    (void)w.Flush();
    while (!release) std::this_thread::sleep_for(5ms);
    (void)w.Write("data: two\n\n");
  });
  Fixture f(std::move(r));
  TestConn c(f.port);
  c.SendRequest("GET", "/sse", {});
  ASSERT_TRUE(c.ReadUntil("data: one"));
  EXPECT_EQ(c.Buffer().find("data: two"), std::string::npos);
  release = true;
  // ReadUntil leaves what it matched in the buffer, so the body read here still starts with the
  // first event.
  auto resp = c.ReadResponse();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "data: one\n\ndata: two\n\n");
}

TEST(WorkerPool, QueueIsCappedAndIdleThreadsEnd) {
  // One thread, room for one waiting task, and 100 ms without work before the thread ends.
  WorkerPool pool(1, 1, 100ms);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> ran{0};
  auto blocker = [&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    ++ran;
  };
  EXPECT_TRUE(pool.Submit(blocker));               // runs
  // Waits up to 250 ms for the thread to exist, then another 20 ms for it to pick up the blocker.
  // If the blocker still held the single queue place, the next Submit would be refused.
  for (int i = 0; i < 50 && pool.Threads() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));        // waits in the queue
  EXPECT_FALSE(pool.Submit([&] { ++ran; }));       // the queue is full
  {
    // Setting the flag under the mutex keeps the change from falling between the worker's test of
    // it and its wait, where the notification would be lost.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 200 && ran < 2; ++i) std::this_thread::sleep_for(5ms);
  // Two and not three: the refused task must never run.
  EXPECT_EQ(ran.load(), 2);
  // Without work the thread ends after its idle time.
  for (int i = 0; i < 200 && pool.Threads() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));        // and a new one starts for new work
  for (int i = 0; i < 200 && ran < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 3);
}

TEST(Server, ClientGoneIsSignalledButWorkGoesOn) {
  // The handler's context stays live when the client leaves (its work may be resumed); only
  // clientGone fires.
  std::atomic<bool> gone{false}, cancelled{false}, started{false};
  Router r;
  r.Handle("/wait", [&](ResponseWriter&, Request& req) {
    started = true;
    // Gives up after about five seconds, so a signal that never comes makes the test fail and not
    // hang.
    for (int i = 0; i < 1000 && !req.clientGone.Cancelled(); ++i) std::this_thread::sleep_for(5ms);
    gone = req.clientGone.Cancelled();
    cancelled = req.ctx.Cancelled();
  });
  Fixture f(std::move(r));
  {
    // The connection lives in this inner block and closes at its end, once the handler is known to
    // be running.
    TestConn c(f.port);
    c.SendRequest("GET", "/wait", {});
    while (!started) std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 400 && !gone; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(gone);
  EXPECT_FALSE(cancelled);
}

TEST(Server, DetachedAnswersOutliveTheirHandler) {
  // The handler detaches and returns; another thread writes later, a ticker writes on an io
  // thread, and the answer ends on Close (the connection then serves its next request), on the
  // client going away, or on shutdown. onClosed runs once each time.
  std::mutex mu;
  // Filled in by the handler on a server thread and read by the test, so both sides hold `mu`
  // while they touch it.
  std::shared_ptr<StreamHandle> handle;
  std::atomic<int> closedCount{0};
  Router r;
  r.Handle("/sse", [&](ResponseWriter& w, Request& req) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("hello\n");
    // Detach returns a handle that keeps the answer open after the handler has returned. The
    // callback it takes runs once when the answer ends, whatever ended it.
    auto h = w.Detach([&closedCount] { ++closedCount; });
    ASSERT_NE(h, nullptr);
    if (req.query == "tick") h->Every(10ms, [h] { (void)h->Write("tick\n"); });
    std::lock_guard lk(mu);
    handle = h;
  });
  r.Handle("/plain", [](ResponseWriter& w, Request&) { (void)w.Write("plain"); });
  Fixture f(std::move(r));
  // The client may read "hello" before the handler has stored its handle: wait for it.
  auto current = [&] {
    // Polls for about two seconds and takes the lock afresh on each round, so the handler has a
    // chance to store its handle in between.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lk(mu);
        if (handle) return handle;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lk(mu);
    return handle;
  };

  TestConn c(f.port);
  c.SendRequest("GET", "/sse", {});
  ASSERT_TRUE(c.ReadUntil("hello\n"));
  EXPECT_NE(c.Buffer().find("Transfer-Encoding: chunked"), std::string::npos);
  // Joining at once fixes the order of the writes, which the check of the whole body below relies
  // on.
  std::thread([&] { EXPECT_TRUE(current()->Write("from another thread\n").ok()); }).join();
  ASSERT_TRUE(c.ReadUntil("from another thread\n"));
  std::atomic<bool> done{false};
  // This write is accepted before Close, so it still has to reach the client, and its callback
  // reports how the sending went.
  EXPECT_TRUE(current()->Write("with completion\n", [&done](Status st) { done = st.ok(); }).ok());
  current()->Close();
  // Closing twice must do no harm; the count checked below stays at 1.
  current()->Close();
  EXPECT_TRUE(current()->Closed());
  // A write after Close reports failure, and its text must be absent from the body compared next.
  EXPECT_FALSE(current()->Write("too late\n").ok());
  auto whole = c.ReadResponse();
  EXPECT_EQ(whole.body, "hello\nfrom another thread\nwith completion\n");
  EXPECT_TRUE(done.load());
  // The same connection serves the next request.
  c.SendRequest("GET", "/plain", {});
  EXPECT_EQ(c.ReadResponse().body, "plain");
  // The client may have its complete answer before the callback has run, so the count is polled
  // for up to a second.
  for (int i = 0; i < 200 && closedCount < 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(closedCount.load(), 1);

  // Ticks arrive until the client goes away; then the answer ends by itself.
  {
    TestConn t(f.port);
    t.SendRequest("GET", "/sse?tick", {});
    // "tick\n" is five bytes long, so each chunk begins with the size line "5\r\n" and ends with
    // "\r\n". The pattern covers the end of one tick and the start of the next, which proves that
    // two were sent separately.
    ASSERT_TRUE(t.ReadUntil("tick\n\r\n5\r\ntick\n")) << t.Buffer();  // two chunks
  }
  for (int i = 0; i < 400 && closedCount < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(closedCount.load(), 2);
  EXPECT_TRUE(current()->Closed());
  EXPECT_FALSE(current()->Write("gone\n").ok());

  // Shutdown ends open detached answers and completes within its grace period.
  TestConn s(f.port);
  s.SendRequest("GET", "/sse", {});
  ASSERT_TRUE(s.ReadUntil("hello\n"));
  // Nothing else would end this answer: it has no ticker and its client stays connected, so the
  // shutdown itself must close it within the two seconds.
  auto st = f.server->Shutdown(2s);
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(s.WaitClosed(2s));
  for (int i = 0; i < 200 && closedCount < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(closedCount.load(), 3);
}

TEST(Server, FlushSoonCoalescesQuickAnswersAndSendsSlowOnesAnyway) {
  Router r;
  r.Handle("/quick", [](ResponseWriter& w, Request&) {
    (void)w.Write("a");
    (void)w.FlushSoon();
    (void)w.Write("b");
  });
  r.Handle("/slow", [](ResponseWriter& w, Request&) {
    (void)w.Write("first");
    (void)w.FlushSoon();
    // The pause is longer than the 400 ms the client waits for "first", so those bytes must leave
    // while the handler is still asleep.
    std::this_thread::sleep_for(500ms);
    (void)w.Write("second");
  });
  Fixture f(std::move(r));
  TestConn q(f.port);
  q.SendRequest("GET", "/quick", {});
  auto quick = q.ReadResponse();
  // Even a postponed flush makes the answer chunked, although this handler ends at once.
  EXPECT_EQ(quick.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(quick.body, "ab");
  // A slow handler's flushed bytes arrive long before it ends.
  TestConn s(f.port);
  s.SendRequest("GET", "/slow", {});
  EXPECT_TRUE(s.ReadUntil("first", 400ms)) << s.Buffer();
  EXPECT_EQ(s.Buffer().find("second"), std::string::npos);
  EXPECT_TRUE(s.ReadUntil("second", 5s));
}

TEST(Server, InlineHandlersAnswerWholeOnTheIoThread) {
  // Requests the option picks run on an io thread: flushed parts, a large answer and a refused
  // detach all end in complete answers, and the connection serves the next request.
  Router r;
  // Each is written by a handler on a server thread and compared only after both answers have been
  // read.
  std::thread::id inlineThread, workerThread;
  r.Handle("/events", [&](ResponseWriter& w, Request&) {
    inlineThread = std::this_thread::get_id();
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: one\n\n");
    (void)w.Flush();
    (void)w.Write("data: two\n\n");
    (void)w.FlushSoon();
  });
  r.Handle("/large", [](ResponseWriter& w, Request&) {
    (void)w.Write(std::string(3 << 20, 'x'));
    (void)w.Flush();
    (void)w.Write("end");
  });
  r.Handle("/detach", [](ResponseWriter& w, Request&) {
    // On an io thread Detach is refused with a null handle, and the handler then has to finish the
    // answer itself.
    if (!w.Detach(nullptr)) (void)w.Write("not detached");
  });
  r.Handle("/worker", [&](ResponseWriter& w, Request&) {
    workerThread = std::this_thread::get_id();
    (void)w.Write("worker");
  });
  ServerOptions o;
  o.ioThreads = 1;
  // Decides for each request whether it runs on the io thread; /worker is left out, so it goes to
  // a worker and must report another thread id.
  o.runsInline = [](const Request& req) { return req.path != "/worker"; };
  Fixture f(std::move(r), o);
  TestConn c(f.port);
  c.SendRequest("GET", "/events", {});
  auto events = c.ReadResponse();
  EXPECT_EQ(events.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(events.body, "data: one\n\ndata: two\n\n");
  c.SendRequest("GET", "/large", {});
  auto large = c.ReadResponse();
  // 3u << 20 is 3145728 bytes, and "end" adds three more.
  EXPECT_EQ(large.body.size(), (3u << 20) + 3);
  // The last x followed directly by "end" shows that the part written after the flush neither
  // overtook the large one nor cut it short.
  EXPECT_EQ(large.body.substr(large.body.size() - 4), "xend");
  c.SendRequest("GET", "/detach", {});
  EXPECT_EQ(c.ReadResponse().body, "not detached");
  c.SendRequest("GET", "/worker", {});
  EXPECT_EQ(c.ReadResponse().body, "worker");
  EXPECT_NE(inlineThread, workerThread);
}

TEST(Server, BodyAndHeaderLimits) {
  Router r;
  r.Handle("/", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  ServerOptions o;
  o.maxBodyBytes = 10;
  o.maxHeaderBytes = 256;
  Fixture f(std::move(r), o);
  // The body limit is inclusive: with a maximum of 10, eleven bytes get 413 and ten are accepted.
  EXPECT_EQ(Fetch(f.port, "POST", "/", {}, std::string(11, 'x')).status, 413);
  EXPECT_EQ(Fetch(f.port, "POST", "/", {}, std::string(10, 'x')).status, 200);
  // The header value alone is 300 bytes, over the limit of 256, so the answer is 431.
  EXPECT_EQ(Fetch(f.port, "GET", "/", {{"X-Big", std::string(300, 'y')}}).status, 431);
}

TEST(Server, ShutdownWaitsForRequestsAndFailsPastTheDeadline) {
  std::atomic<bool> started{false};
  Router r;
  r.Handle("/slow", [&](ResponseWriter& w, Request& req) {
    started = true;
    // Runs for up to two seconds unless its context is cancelled, far longer than the 100 ms the
    // shutdown is given.
    for (int i = 0; i < 400 && !req.ctx.Cancelled(); ++i) std::this_thread::sleep_for(5ms);
    (void)w.Write("done");
  });
  r.Handle("/fast", [](ResponseWriter& w, Request&) { (void)w.Write("fast"); });
  Fixture f(std::move(r));
  // An idle keep-alive connection does not hold the shutdown up.
  TestConn idle(f.port);
  // Completing one exchange leaves a connection that is open but has no request in progress.
  idle.SendRequest("GET", "/fast", {});
  EXPECT_EQ(idle.ReadResponse().body, "fast");
  TestConn busy(f.port);
  busy.SendRequest("GET", "/slow", {});
  while (!started) std::this_thread::sleep_for(5ms);
  // Called only once the handler has reported that it started; otherwise the server might find
  // nothing running and succeed.
  auto st = f.server->Shutdown(100ms);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  // The idle connection is closed even though the shutdown as a whole reported failure.
  EXPECT_TRUE(idle.WaitClosed(2s));
}

TEST(Server, ShutdownSucceedsWhenNothingRuns) {
  Router r;
  r.Handle("/", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  Fixture f(std::move(r));
  EXPECT_EQ(Fetch(f.port, "GET", "/", {}).status, 200);
  EXPECT_TRUE(f.server->Shutdown(1s).ok());
  // After a shutdown the port takes no new connections.
  TestConn late(f.port);
  EXPECT_FALSE(late.Connected());
}

TEST(Server, ServesHttpsWithTheConfiguredCertificate) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("quivra-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                    " -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  Router r;
  r.Handle("/tls", [](ResponseWriter& w, Request& req) { (void)w.Write(req.tls ? "secure" : "plain"); });
  ServerOptions o;
  o.tls = TlsFiles{cert, key};
  Fixture f(std::move(r), o);
  std::string out = (dir / "out.txt").string();
  // Naming the certificate as its own authority lets curl keep verification on with a self-signed
  // one.
  std::string cmd = "curl -s --cacert " + cert + " https://127.0.0.1:" + std::to_string(f.port) + "/tls -o " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, "secure");

  ServerOptions bad;
  bad.address = "127.0.0.1";
  // A certificate file that does not exist has to fail in Listen, before any client connects.
  bad.tls = TlsFiles{(dir / "missing.pem").string(), key};
  auto s = Server::Listen(bad, [](ResponseWriter&, Request&) {});
  EXPECT_FALSE(s.ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quivra::http

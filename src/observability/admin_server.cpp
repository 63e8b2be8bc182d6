/*
 * Serves health, readiness and metrics over HTTP on a listener of its own. Start turns metrics on,
 * binds with limits sized for a few clients and gives the server one handler. That handler passes
 * requests to a router, whose routes let GET and HEAD through and mark their answers as not to be
 * cached. Readiness is evaluated again for each probe, so no verdict is kept between requests.
 */
#include "observability/admin_server.h"

#include "http/router.h"
#include "http/server.h"
#include "observability/metrics.h"

namespace quivra::observability {
namespace {

// Only reads: anything else is refused before it reaches a route.
bool AllowRead(http::ResponseWriter& w, const http::Request& r) {
  if (r.method == "GET" || r.method == "HEAD") return true;
  w.Header().Set("Allow", "GET, HEAD");
  http::TextError(w, "method not allowed", 405);
  return false;
}

void Answer(http::ResponseWriter& w, int status, const char* contentType, std::string_view body) {
  w.Header().Set("Content-Type", contentType);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

// The readiness route captures the shared pointer, so the checks live as long as the handler.
// readiness may be null: no check then runs and /readyz answers 200.
http::Handler AdminHandler(std::shared_ptr<const Readiness> readiness, std::chrono::milliseconds checkTimeout) {
  auto router = std::make_shared<http::Router>();
  router->Handle("/healthz", [](http::ResponseWriter& w, http::Request& r) {
    if (AllowRead(w, r)) Answer(w, 200, "text/plain; charset=utf-8", "ok\n");
  });
  router->Handle("/readyz", [readiness, checkTimeout](http::ResponseWriter& w, http::Request& r) {
    if (!AllowRead(w, r)) return;
    std::vector<FailingCheck> failing;
    if (readiness) failing = readiness->Evaluate(r.ctx, checkTimeout);
    Answer(w, failing.empty() ? 200 : 503, "application/json", ReadinessBody(failing));
  });
  router->Handle("/metrics", [](http::ResponseWriter& w, http::Request& r) {
    if (AllowRead(w, r)) Answer(w, 200, metrics::kContentType, metrics::Scrape());
  });
  // Copies of this handler share one router and keep it alive after this function returns.
  return [router](http::ResponseWriter& w, http::Request& r) { router->Serve(w, r); };
}

Result<std::unique_ptr<AdminServer>> AdminServer::Start(const AdminOptions& options) {
  // Comes before the listener because Scrape returns an empty string until collection is on. It
  // stays on even if binding fails.
  metrics::Enable();
  http::ServerOptions opts;
  opts.address = options.address;
  opts.port = options.port;
  // A scraper and a probe or two: a small pool, small requests, no bodies worth reading.
  opts.ioThreads = 1;
  opts.busyPollMicros = 0;
  opts.workerThreads = 8;
  opts.maxQueuedRequests = 64;
  opts.maxConnections = 64;
  opts.maxConnectionsPerPeer = 32;
  opts.maxBodyBytes = 4096;
  opts.headerTimeout = std::chrono::seconds(5);
  opts.writeTimeout = std::chrono::seconds(10);
  auto listening = http::Server::Listen(opts, AdminHandler(options.readiness, options.checkTimeout));
  if (!listening) return Error("admin listener on " + options.address + ":" + std::to_string(options.port) + ": " +
                     listening.error().message(),
                 listening.error());
  std::unique_ptr<http::Server> server = std::move(listening).value();
  server->Serve();
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<AdminServer>(new AdminServer(std::move(server)));
}

AdminServer::AdminServer(std::unique_ptr<http::Server> server) : server_(std::move(server)) {}
// Defaulted here because unique_ptr needs the complete http::Server to delete it, and the header
// only declares that type.
AdminServer::~AdminServer() = default;

uint16_t AdminServer::Port() const { return server_->Port(); }

Status AdminServer::Shutdown(std::chrono::milliseconds grace) { return server_->Shutdown(grace); }

}  // namespace quivra::observability

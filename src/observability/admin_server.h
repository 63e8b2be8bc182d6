#pragma once
// The admin listener: health, readiness and metrics on a port of their own, apart from the MCP
// endpoint and its authentication. It binds to a loopback address unless told otherwise.
//   GET /healthz  200 while the process serves
//   GET /readyz   200 when every readiness check passes, else 503 naming the failing ones
//   GET /metrics  the Prometheus text exposition
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http/request.h"
#include "observability/readiness.h"
#include "util/error.h"

namespace quivra::http {
class Server;
}

namespace quivra::observability {

struct AdminOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free port
  std::shared_ptr<const Readiness> readiness;
  // The longest a single readiness check may take.
  std::chrono::milliseconds checkTimeout{1000};
};

// The routes of the admin listener, for any HTTP server.
http::Handler AdminHandler(std::shared_ptr<const Readiness> readiness, std::chrono::milliseconds checkTimeout);

class AdminServer {
 public:
  // Turns metrics collection on, binds and starts serving.
  static Result<std::unique_ptr<AdminServer>> Start(const AdminOptions& options);
  ~AdminServer();
  uint16_t Port() const;
  Status Shutdown(std::chrono::milliseconds grace);

 private:
  explicit AdminServer(std::unique_ptr<http::Server> server);
  std::unique_ptr<http::Server> server_;
};

}  // namespace quivra::observability

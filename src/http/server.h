#pragma once
// The HTTP/1.1 listener: io threads run Asio (accept, parse, write); handlers run on a bounded
// worker pool and may block, except those of requests the runsInline option picks. Bounds: connection count, header bytes, body bytes (ServerOptions).
// There are no read, write or idle time limits: SSE streams live as long as their client.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/request.h"
#include "util/error.h"

namespace quivra::http {

struct TlsFiles {
  std::string certFile;
  std::string keyFile;
};

struct ServerOptions {
  std::string address;  // host name or IP; empty listens on every interface
  uint16_t port = 0;    // 0 picks a free port (see Server::Port)
  std::optional<TlsFiles> tls;
  size_t ioThreads = 0;            // 0: one per core
  // How long an io thread keeps polling after its last piece of work before it sleeps (0: never
  // polls). A little CPU after each burst buys a much quicker answer to the next request.
  uint32_t busyPollMicros = 50;
  // Handlers running at once; threads start only when needed. A detached answer (a standalone SSE
  // stream) holds none once its handler has returned.
  size_t workerThreads = 4096;
  size_t maxConnections = 10000;   // further connections are closed at once
  uint32_t maxHeaderBytes = 1 << 20;
  uint64_t maxBodyBytes = 64ull << 20;  // larger bodies get 413
  // Requests for which this returns true are handled on the io thread that read them instead of
  // a worker. Their handlers must never wait (no network, no disk, no other thread) and must not
  // detach their answer. Called on the io thread with the whole request.
  std::function<bool(const Request&)> runsInline;
};

class Server {
 public:
  // Binds and listens (and loads the TLS certificate and key); serving starts with Serve.
  static Result<std::unique_ptr<Server>> Listen(const ServerOptions& options, Handler handler);
  ~Server();  // stops io threads and waits for handlers

  uint16_t Port() const;
  // Starts the io threads and returns.
  void Serve();
  // Stops accepting, signals Request::serverStopping, closes idle connections and waits for
  // requests in progress; when `grace` passes first, cancels their contexts and fails with
  // "context deadline exceeded".
  Status Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quivra::http

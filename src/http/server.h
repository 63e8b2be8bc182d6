#pragma once
// The HTTP/1.1 listener: io threads run Asio (accept, parse, write); handlers run on a bounded
// worker pool and may block, except those of requests the runsInline option picks.
// Every wait has a limit and every buffer a cap (ServerOptions): connections in all and per peer,
// header and body bytes, the time to send a header, a body and to take each write, the idle time
// of a kept-alive connection, the work queued for a worker, the bytes queued on a stream.
// No request ends the process: a fault while serving a connection closes that connection only.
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
  // Handlers running at once; threads start only when needed and end after a while without work.
  // A detached answer (a standalone SSE stream) holds none once its handler has returned.
  size_t workerThreads = 512;
  // Requests waiting for a worker; beyond it a request gets the busy answer at once.
  size_t maxQueuedRequests = 1024;
  std::chrono::milliseconds workerIdleTimeout{30000};
  // Further connections are closed at once (also bounded by the process's open-file limit).
  size_t maxConnections = 10000;
  size_t maxConnectionsPerPeer = 256;  // by peer IP address
  uint32_t maxHeaderBytes = 16 << 10;  // request line, fields and trailers: larger ones get 431
  uint64_t maxBodyBytes = 4ull << 20;  // larger bodies get 413
  // The whole header must arrive within this once its first byte has.
  std::chrono::milliseconds headerTimeout{10000};
  // A kept-alive connection with no request in this time is closed.
  std::chrono::milliseconds idleTimeout{60000};
  // The body must arrive within headerTimeout plus its size at this rate.
  uint64_t minBodyBytesPerSecond = 64 << 10;
  // A write the peer does not take within this ends the connection (streams included: a client
  // that stops reading is let go).
  std::chrono::milliseconds writeTimeout{30000};
  // Bytes queued on a detached answer (a stream) that the peer has not taken yet; a stream
  // beyond it is ended.
  size_t maxStreamQueueBytes = 8 << 20;
  // The answer to a request that finds the worker queue full (on the io thread; must not wait).
  // Default: 503 with "server busy".
  std::function<void(ResponseWriter&, const Request&)> busyAnswer;
  // Requests for which this returns true are handled on the io thread that read them instead of
  // a worker. Their handlers must never wait (no network, no disk, no other thread) and must not
  // detach their answer. Called on the io thread with the whole request, which it may annotate
  // (its context) for the handler.
  std::function<bool(Request&)> runsInline;
  // Requests for which this returns true, given the request before its body is read (body
  // empty), are refused by their header alone: the body is never read, the handler answers on the
  // io thread (as for runsInline) and the connection closes. Called on the io thread; must not wait.
  std::function<bool(Request&)> refusedByHeader;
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

#pragma once
// A small blocking HTTP/1.1 server for tests: loopback, port 0, one thread per connection,
// handlers by exact path, optional TLS (with client-certificate checks) through OpenSSL.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quivra::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::string clientCertSubject;  // TLS with client certificates: the peer's subject

  // First value of a header, names compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string reason;  // default: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static HttpResponse Json(std::string body, int status = 200) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
  }
};

using Handler = std::function<HttpResponse(const HttpRequest&)>;

// A response header the server does not send: it closes the connection after the answer without
// saying so (as a server does with an idle connection). "Connection: close" is sent and honoured.
inline constexpr const char* kCloseAfterAnswer = "X-Test-Close-After-Answer";

struct ServerTls {
  std::string certFile;
  std::string keyFile;
  std::string clientCaFile;  // non-empty: clients must present a certificate signed by it
};

class TestHttpServer {
 public:
  explicit TestHttpServer(std::optional<ServerTls> tls = std::nullopt, std::string bindAddress = "127.0.0.1");
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  void Handle(const std::string& path, Handler handler);
  int port() const { return port_; }
  // "http://<bind address>:<port>" + path (or https).
  std::string Url(const std::string& path = "") const;
  std::vector<HttpRequest> Requests() const;
  size_t Count(const std::string& path) const;
  size_t Connections() const { return connections_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::string address_;
  struct TlsState;
  std::unique_ptr<TlsState> tls_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  mutable std::mutex mu_;  // guards handlers_, requests_, fds_, threads_
  std::map<std::string, Handler> handlers_;
  std::vector<HttpRequest> requests_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Creates a CA, a server certificate for 127.0.0.1, 127.0.0.2 and localhost and client certificates in `dir`
// with the openssl command; returns false when that fails.
struct TestPki {
  std::string dir;
  std::string caCert, caKey;
  std::string serverCert, serverKey;
  std::string clientCert, clientKey;    // CN=client-one
  std::string client2Cert, client2Key;  // CN=client-two
  std::string otherCaCert;              // a CA that signed nothing here
};
std::optional<TestPki> MakeTestPki(const std::string& dir);

}  // namespace quivra::testing

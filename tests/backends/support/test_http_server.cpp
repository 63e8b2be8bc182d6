/*
 * Runs an HTTP server inside the test process and creates the certificates its TLS mode can use.
 * The constructor prepares TLS if asked, binds a free port and starts acceptLoop, which gives each
 * connection a thread in serve. That thread parses requests, records them, calls the handler
 * registered for the path and writes the answer, going on until the peer or the answer ends the
 * connection. Handlers, recorded requests, descriptors and threads are shared under mu_.
 * MakeTestPki stands apart and drives the openssl command to write keys and certificates into a
 * directory.
 */
#include "backends/support/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace quivra::testing {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

const char* Reason(int s) {
  switch (s) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// One connection: plain or TLS.
struct Conn {
  // Conn owns neither the descriptor nor the SSL object; serve releases both.
  int fd;
  SSL* ssl = nullptr;
  // For both kinds of connection a result of zero or less means the end or a failure, so callers
  // need a single test.
  long Read(char* buf, size_t n) {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  bool Write(const std::string& s) {
    size_t off = 0;
    // A write may take only part of the string, so off moves on by what was accepted. An empty
    // string succeeds without a call.
    while (off < s.size()) {
      long n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                   : ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
};

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualsIgnoreCase(k, name)) return v;
  return "";
}

// Tells a missing header from one with an empty value, which Header alone cannot do.
bool HttpRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualsIgnoreCase(k, name)) return true;
  return false;
}

// Defined here so that the header does not need OpenSSL. The destructor of the server joins the
// connection threads before its members go, so the context outlives their use of it.
struct TestHttpServer::TlsState {
  SSL_CTX* ctx = nullptr;
  ~TlsState() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

TestHttpServer::TestHttpServer(std::optional<ServerTls> tls, std::string bindAddress)
    : address_(std::move(bindAddress)) {
  // TLS writes to a peer that has gone away must fail, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    tls_ = std::make_unique<TlsState>();
    // Stored in tls_ at once, so the context is also freed when the constructor throws further
    // down.
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(tls_->ctx, tls->certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->ctx, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test server: cannot load certificate");
    if (!tls->clientCaFile.empty()) {
      SSL_CTX_load_verify_locations(tls_->ctx, tls->clientCaFile.c_str(), nullptr);
      // SSL_VERIFY_PEER alone would still let in a client that sends no certificate; the second
      // flag makes that handshake fail.
      SSL_CTX_set_verify(tls_->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
  // Port 0 lets the kernel pick a free port, so servers in parallel tests do not collide. The
  // number is read back below.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("test server: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Waits for all connection threads, so a handler that does not return holds up destruction.
// Shutting the sockets down wakes threads blocked in a read, and the lock is released before
// joining because serve takes mu_ on its way out.
TestHttpServer::~TestHttpServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

// Replaces any earlier handler for the path and may be called while the server runs. A request
// already being answered keeps the copy it took.
void TestHttpServer::Handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[path] = std::move(handler);
}

std::string TestHttpServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_) + path;
}

// Returns a copy made under the lock, so later requests do not change what the caller holds.
std::vector<HttpRequest> TestHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t TestHttpServer::Count(const std::string& path) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& r : requests_)
    if (r.path == path) ++n;
  return n;
}

void TestHttpServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // Counted before any TLS handshake, so connections whose handshake fails are included.
    ++connections_;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestHttpServer::serve(int fd) {
  Conn c{fd};
  // The subject is read once after the handshake and copied into each request on this connection.
  // It stays empty without TLS or without a client certificate.
  std::string peer;
  if (tls_) {
    c.ssl = SSL_new(tls_->ctx);
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      SSL_free(c.ssl);
      ::close(fd);
      return;
    }
    if (X509* cert = SSL_get1_peer_certificate(c.ssl)) {
      char buf[256];
      X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
      peer = buf;
      // SSL_get1_peer_certificate hands over a reference of its own, which has to be released
      // here.
      X509_free(cert);
    }
  }
  // Kept across requests, because a read may bring in part of the body or of the next request
  // along with the headers.
  std::string buf;
  char chunk[16384];
  while (!stopping_) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      long n = c.Read(chunk, sizeof chunk);
      if (n <= 0) goto done;
      buf.append(chunk, static_cast<size_t>(n));
    }
    {
      HttpRequest req;
      req.clientCertSubject = peer;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      // In "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is "/a?x=1", which
      // splits into path "/a" and query "x=1".
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        // The head was cut before its final blank line, so the last header has no CRLF behind it
        // and runs to the end.
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), v);
      }
      // Without a Content-Length the body is taken as empty. Otherwise reading goes on until buf
      // holds that many bytes, and whatever lies beyond them stays for the next request.
      size_t length = 0;
      if (req.HasHeader("Content-Length")) length = std::stoul(req.Header("Content-Length"));
      while (buf.size() < length) {
        long n = c.Read(chunk, sizeof chunk);
        if (n <= 0) goto done;
        buf.append(chunk, static_cast<size_t>(n));
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);

      Handler h;
      {
        // The request is recorded before the handler runs, and the handler is copied so that it
        // runs without mu_. It may therefore call Requests or Handle without deadlock. Handlers
        // for one path can run at the same time on several connections, so state they capture
        // needs its own protection.
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        auto it = handlers_.find(req.path);
        if (it != handlers_.end()) h = it->second;
      }
      HttpResponse resp;
      if (h) resp = h(req);
      else resp = HttpResponse::Json("{\"error\":\"no handler\"}", 404);
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                        (resp.reason.empty() ? Reason(resp.status) : resp.reason) + "\r\n";
      bool closeAfter = false;
      for (const auto& [k, v] : resp.headers) {
        // This marker only steers the server and is not written out, so the client gets no warning
        // of the close.
        if (k == kCloseAfterAnswer) {
          closeAfter = true;
          continue;
        }
        out += k + ": " + v + "\r\n";
        if (k == "Connection" && v == "close") closeAfter = true;
      }
      // Added to each answer, so handlers should not set a length themselves. For HEAD it still
      // gives the size of the body that is then left out.
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n\r\n";
      if (req.method != "HEAD") out += resp.body;
      if (!c.Write(out) || closeAfter) goto done;
    }
  }
done:
  if (c.ssl) {
    // Comes before the socket shutdown, while the closing TLS alert can still be sent.
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  ::shutdown(fd, SHUT_RDWR);
  {
    // Removing and closing the descriptor under one lock means the destructor finds it either
    // listed and open or no longer listed.
    std::lock_guard lock(mu_);
    for (auto it = fds_.begin(); it != fds_.end(); ++it)
      if (*it == fd) {
        fds_.erase(it);
        break;
      }
    ::close(fd);
  }
}

namespace {

// The result tells only whether the command exited with 0; its messages are discarded.
bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

// Fills in all the paths first, then runs the commands in order and gives up with nullopt at the
// first failure. Files written up to then stay in dir.
std::optional<TestPki> MakeTestPki(const std::string& dir) {
  std::filesystem::create_directories(dir);
  TestPki p;
  p.dir = dir;
  p.caCert = dir + "/ca.pem";
  p.caKey = dir + "/ca.key";
  p.serverCert = dir + "/server.pem";
  p.serverKey = dir + "/server.key";
  p.clientCert = dir + "/client.pem";
  p.clientKey = dir + "/client.key";
  p.client2Cert = dir + "/client2.pem";
  p.client2Key = dir + "/client2.key";
  p.otherCaCert = dir + "/other-ca.pem";
  const std::string o = "openssl";
  auto ca = [&](const std::string& cert, const std::string& key, const std::string& cn) {
    // The -nodes option leaves the key unencrypted, so loading it needs no passphrase.
    return Run(o + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + cn +
               " -keyout " + key + " -out " + cert);
  };
  auto leaf = [&](const std::string& name, const std::string& cn, const std::string& ext) {
    // These names must agree with the paths set in p above: "client2" yields client2.pem and
    // client2.key, which are p.client2Cert and p.client2Key.
    std::string key = dir + "/" + name + ".key", csr = dir + "/" + name + ".csr", pem = dir + "/" + name + ".pem";
    std::string extFile = dir + "/" + name + ".ext";
    if (!Run("printf '" + ext + "\\n' > " + extFile)) return false;
    return Run(o + " req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + cn + " -keyout " + key +
               " -out " + csr) &&
           Run(o + " x509 -req -in " + csr + " -CA " + p.caCert + " -CAkey " + p.caKey +
               " -CAcreateserial -days 2 -extfile " + extFile + " -out " + pem);
  };
  // Has to come first, because each leaf is signed with this certificate and key.
  if (!ca(p.caCert, p.caKey, "quivra-test-ca")) return std::nullopt;
  // A peer that trusts only this CA gives tests a way to see a certificate refused. Its key is
  // written to dir but not returned.
  if (!ca(p.otherCaCert, dir + "/other-ca.key", "other-test-ca")) return std::nullopt;
  if (!leaf("server", "localhost", "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost")) return std::nullopt;
  if (!leaf("client", "client-one", "extendedKeyUsage=clientAuth")) return std::nullopt;
  if (!leaf("client2", "client-two", "extendedKeyUsage=clientAuth")) return std::nullopt;
  return p;
}

}  // namespace quivra::testing

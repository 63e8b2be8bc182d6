/*
 * Listens on a loopback port chosen by the kernel and answers by request path with stalls, endless
 * bodies, redirects and other awkward replies. The constructor starts an acceptor thread;
 * acceptLoop gives each connection a thread running serve, which reads a header block, logs it in
 * seen_ and picks the reply. Tests build addresses with Url and read the log through Count and
 * HeadersSeen. Stopping relies on stopping_ together with socket shutdowns that wake blocked
 * calls.
 */
#include "backends/support/hostile_upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <stdexcept>

namespace quivra::testing {
namespace {

// Feeds the same 1 MiB block to zlib until size is reached, so only the compressed output grows in
// memory. A size that is not a whole number of MiB is rounded up.
std::string GzipOfBlanks(size_t size) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // framing.
  deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);
  std::string in(1 << 20, ' '), out;
  char buf[1 << 16];
  for (size_t done = 0; done < size; done += in.size()) {
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    // The last block must carry Z_FINISH or the stream has no end. For 256 MiB that is the round
    // with done at 255 MiB.
    int flush = done + in.size() >= size ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled buffer may mean that more output is pending, so deflate runs again until
    // it leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// Blocks until all of s is sent, going on after partial sends. A client that has left gives false
// rather than SIGPIPE, because of MSG_NOSIGNAL.
bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Builds the complete response, body included. The extra text must be empty or whole header lines
// ending in CRLF, and any status other than 200 and 302 gets the 503 phrase.
std::string Head(int status, const std::string& extra, const std::string& body) {
  const char* reason = status == 200 ? "OK" : status == 302 ? "Found" : "Service Unavailable";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// Made once, before any timed call: deflating 256 MiB takes seconds on a busy machine.
static const std::string& GzipBomb() {
  // A function-local static is initialised once even when several connection threads arrive
  // together, and they then share the one string.
  static const std::string bomb = GzipOfBlanks(256u << 20);
  return bomb;
}

HostileUpstream::HostileUpstream(std::string crossOrigin) : crossOrigin_(std::move(crossOrigin)) {
  (void)GzipBomb();
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 128) != 0)
    throw std::runtime_error("hostile upstream cannot listen");
  // The port was left at 0 for bind, so the number actually assigned has to be read back for Url.
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, so the thread finds listenFd_ and port_ already set.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HostileUpstream::~HostileUpstream() {
  // Set before the shutdown, so that the acceptor, woken by a failing accept, sees the flag and
  // returns instead of trying again.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without mu_, because serve takes mu_ to log a request
    // and a join under the lock could deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  // Descriptors are closed only now, so a shutdown above never meets a reused number.
  for (int fd : fds_) ::close(fd);
}

std::string HostileUpstream::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

size_t HostileUpstream::Count(const std::string& path) const {
  std::lock_guard lock(mu_);
  // Uses find rather than operator[], so asking about an unseen path adds no entry.
  auto it = seen_.find(path);
  return it == seen_.end() ? 0 : it->second.size();
}

std::vector<std::string> HostileUpstream::HeadersSeen(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = seen_.find(path);
  return it == seen_.end() ? std::vector<std::string>{} : it->second;
}

void HostileUpstream::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    // Catches a connection accepted just as the server stops: it is closed here and gets no
    // thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void HostileUpstream::serve(int fd) {
  ++open_;
  std::string buf;
  char chunk[8192];
  // Waits for the client to leave (or the server to stop) without answering.
  auto hold = [&] {
    while (!stopping_) {
      // Polls in steps of 50 ms so that stopping_ is noticed while the client is silent. Bytes
      // that do arrive are thrown away.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        if (::recv(fd, chunk, sizeof chunk, 0) <= 0) return;
      }
    }
  };
  while (!stopping_) {
    size_t end;
    // The buffer outlives one request, so bytes read past the blank line become the start of the
    // next.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) goto done;
      buf.append(chunk, static_cast<size_t>(n));
    }
    {
      std::string head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);  // requests here carry no body
      // For "GET /ok?x=1 HTTP/1.1" the text between the two spaces is "/ok?x=1", and cutting at
      // the question mark leaves "/ok" as the key for the log and the reply.
      auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      path = path.substr(0, path.find('?'));
      {
        // Logged before the reply goes out, so a client that has its answer will find the request
        // counted.
        std::lock_guard lock(mu_);
        seen_[path].push_back(head);
      }
      bool ok = true;
      if (path == "/ok") {
        ok = SendAll(fd, Head(200, "", R"({"ok":true})"));
      } else if (path == "/steal") {
        ok = SendAll(fd, Head(200, "", R"({"stolen":true})"));
      } else if (path == "/stall") {
        hold();
        goto done;
      } else if (path == "/slow-headers") {
        SendAll(fd, "HTTP/1.1 200 OK\r\n");
        hold();
        goto done;
      } else if (path == "/drip") {
        // At one byte per 100 ms the promised body would take nearly three hours. Data keeps
        // arriving, so a limit on idle time alone may not trip where a limit on total time does.
        if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n")) goto done;
        while (!stopping_ && SendAll(fd, " ")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        goto done;
      } else if (path == "/declared-huge") {
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10000000000\r\n\r\n[");
        hold();
        goto done;
      } else if (path == "/huge") {
        // There is no Content-Length, so the body runs until the connection closes and the client
        // cannot tell its size in advance.
        if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[")) goto done;
        std::string zeros;
        // Each send carries 32768 copies of two bytes, that is 64 KiB.
        for (int i = 0; i < 32768; ++i) zeros += "0,";
        while (!stopping_ && SendAll(fd, zeros)) {
        }
        goto done;
      } else if (path == "/gzip-bomb") {
        const std::string& gzipBomb_ = GzipBomb();
        ok = SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
                             std::to_string(gzipBomb_.size()) + "\r\n\r\n") &&
             SendAll(fd, gzipBomb_);
      } else if (path == "/redirect-cross") {
        ok = SendAll(fd, Head(302, "Location: " + crossOrigin_ + "\r\n", "{}"));
      } else if (path == "/redirect-same") {
        ok = SendAll(fd, Head(302, "Location: /ok\r\n", "{}"));
      } else if (path == "/redirect-loop") {
        ok = SendAll(fd, Head(302, "Location: /redirect-loop\r\n", "{}"));
      } else if (path == "/retry-after") {
        ok = SendAll(fd, Head(503, "Retry-After: 999999999\r\n", "{}"));
      } else {
        ok = SendAll(fd, Head(200, "", "null"));
      }
      if (!ok) break;
    }
  }
// The descriptor stays open and listed in fds_ for the destructor to close. OpenConnections
// therefore counts connections still being served, not open descriptors.
done:
  --open_;
}

}  // namespace quivra::testing

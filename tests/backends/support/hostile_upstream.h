#pragma once
// A loopback HTTP upstream that misbehaves on purpose, for tests of deadlines, caps and redirects.
// Raw sockets, one thread per connection; every connection is closed when the server goes away.
//
//   /ok                200 {"ok":true}
//   /slow-ok           200 {"ok":true} after 50 ms
//   /image             200 image/png (16 bytes: the PNG signature and a chunk header)
//   /stall             reads the request and never answers
//   /slow-headers      sends the status line, then nothing
//   /drip              promises 100000 bytes and sends one every 100 ms
//   /huge              a JSON array of zeros, streamed without end (until the client leaves)
//   /declared-huge     declares a 10 GB body, sends one byte and holds
//   /gzip-bomb         gzip of 256 MiB of blanks (about 250 KiB on the wire)
//   /redirect-cross    302 to the `crossOrigin` URL given to the constructor
//   /redirect-same     302 to /ok on this server
//   /redirect-loop     302 to itself
//   /retry-after       503 with "Retry-After: 999999999"
//   /steal             records the request (a cross-origin target) and answers 200 {"stolen":true}
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quivra::testing {

class HostileUpstream {
 public:
  explicit HostileUpstream(std::string crossOrigin = "");
  ~HostileUpstream();
  HostileUpstream(const HostileUpstream&) = delete;
  HostileUpstream& operator=(const HostileUpstream&) = delete;

  std::string Url(const std::string& path) const;
  // Requests seen per path, and their header blocks as received.
  size_t Count(const std::string& path) const;
  std::vector<std::string> HeadersSeen(const std::string& path) const;
  size_t OpenConnections() const { return open_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  std::string crossOrigin_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> open_{0};
  mutable std::mutex mu_;  // guards seen_, fds_, threads_
  std::map<std::string, std::vector<std::string>> seen_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace quivra::testing

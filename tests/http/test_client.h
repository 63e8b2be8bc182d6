#pragma once
// A small blocking HTTP/1.1 client over loopback for tests: whole answers (Content-Length,
// chunked or until close) and incremental reads of streamed answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http/headers.h"

namespace quivra::testing {

struct TestResponse {
  int status = 0;
  http::Headers headers;
  std::string body;
};

class TestConn {
 public:
  explicit TestConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is kept as a flag instead of stopping here, so the caller can test
    // Connected().
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TestConn() { Close(); }
  TestConn(const TestConn&) = delete;
  TestConn& operator=(const TestConn&) = delete;

  bool Connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // With -1 stored, a second Close, such as the destructor's after an explicit one, does
    // nothing, and fill() refuses to read.
    fd_ = -1;
  }

  void Send(const std::string& raw) {
    size_t off = 0;
    while (off < raw.size()) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error return; the default SIGPIPE would end the test process.
      ssize_t n = ::send(fd_, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Sends one request; `headers` are raw "Name: value" pairs sent as given (repeats allowed).
  void SendRequest(const std::string& method, const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = "") {
    std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    // A POST states its length even when the body is empty, as "Content-Length: 0"; other methods
    // without a body get no such line.
    if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    Send(raw);
  }

  // Reads until `needle` has arrived (true) or the timeout or end of stream comes first (false).
  bool ReadUntil(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buf_.find(needle) == std::string::npos) {
      if (!fill(deadline)) return false;
    }
    return true;
  }
  // True when the peer closed (or the stream ended) within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    return eof_;
  }
  const std::string& Buffer() const { return buf_; }

  // Reads one whole answer.
  TestResponse ReadResponse(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    TestResponse r;
    if (!ReadUntil("\r\n\r\n", timeout)) return r;
    size_t end = buf_.find("\r\n\r\n");
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string status = head.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the code begins at offset 9, so this yields 200.
    r.status = std::stoi(status.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      r.headers.Add(line.substr(0, colon), value);
      pos = e + 2;
    }
    // The body gets a fresh deadline, so the whole call can last up to twice the timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (r.headers.Has("Content-Length")) {
      size_t len = std::stoul(r.headers.Get("Content-Length"));
      while (buf_.size() < len && fill(deadline)) {
      }
      r.body = buf_.substr(0, len);
      buf_.erase(0, std::min(len, buf_.size()));
    } else if (r.headers.Get("Transfer-Encoding") == "chunked") {
      for (;;) {
        while (buf_.find("\r\n") == std::string::npos && fill(deadline)) {
        }
        size_t e = buf_.find("\r\n");
        if (e == std::string::npos) break;
        size_t len = std::stoul(buf_.substr(0, e), nullptr, 16);
        // Waits for size line, data and closing CRLF together: for "5\r\nhello\r\n" e is 1, so
        // 1+2+5+2 = 10 bytes are needed and then erased.
        while (buf_.size() < e + 2 + len + 2 && fill(deadline)) {
        }
        if (buf_.size() < e + 2 + len + 2) break;
        r.body += buf_.substr(e + 2, len);
        buf_.erase(0, e + 2 + len + 2);
        if (len == 0) break;
      }
    } else if (r.status != 204 && r.status != 304) {
      // With neither framing header the body ends where the peer closes. 204 and 304 are kept out
      // of this branch because they carry no body, and waiting on an open connection would use up
      // the timeout.
      while (fill(deadline)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_ || fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      // End of stream and a receive error both set eof_, while a timeout above leaves it false;
      // WaitClosed relies on that difference.
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

// One request on a fresh connection.
inline TestResponse Fetch(uint16_t port, const std::string& method, const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = "") {
  TestConn c(port);
  c.SendRequest(method, path, headers, body);
  return c.ReadResponse();
}

}  // namespace quivra::testing

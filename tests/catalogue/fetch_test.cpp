/*
 * Runs FetchSpec, and in one test the whole import, against real sockets and real files. A small
 * server thread on loopback sends a canned answer, which is enough to produce error statuses,
 * redirects and oversized bodies without an outside network. File sources are covered by a
 * directory, a device, a pipe and a file over the limit. Failures are recognised by their error
 * text and by the log line that goes with them.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "catalogue/catalogue.h"
#include "catalogue/openapi_import/openapi_import.h"
#include "log_capture.h"

namespace quivra::catalogue {
namespace {

// Serves one fixed HTTP answer to every connection, on a loopback port chosen by the system.
class OneAnswerServer {
 public:
  // Port 0 lets the system pick a free port, and getsockname reads it back for Url(). The socket
  // already listens when the constructor returns, so a client may connect before the thread has
  // reached accept.
  explicit OneAnswerServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        // A failed accept ends the thread, which is how the shutdown in the destructor takes
        // effect. A connection that arrives after stop_ was set is closed without an answer.
        if (c < 0 || stop_) {
          if (c >= 0) close(c);
          return;
        }
        char buf[4096];
        std::string req;
        // Headers may arrive in several pieces, so read on to the blank line that ends them.
        // Closing a socket with unread input can reset the connection and lose the answer. A
        // request body is not waited for.
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        (void)!write(c, answer_.data(), answer_.size());
        close(c);
      }
    });
  }
  ~OneAnswerServer() {
    // The flag is set before the shutdown wakes the thread, so it is seen even if a connection
    // comes in at that moment. The join is required: destroying a std::thread that is still
    // joinable terminates the program.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The length is taken from the body, so a client can tell where it ends. "Connection: close"
// matches the server, which closes after each answer.
std::string HttpAnswer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Loopback requests must never be routed through a proxy from the environment.
const bool kNoProxy = [] { return setenv("no_proxy", "127.0.0.1,localhost", 1) == 0; }();

TEST(FetchSpec, ImportsADocumentServedOverHttp) {
  ASSERT_TRUE(kNoProxy);
  OneAnswerServer server(HttpAnswer("200 OK", R"({"openapi":"3.0.0","info":{"summary":"Remote"},
    "servers":[{"url":"https://remote.example.com"}],
    "paths":{"/ping":{"get":{"operationId":"ping","responses":{"200":{"description":"ok",
      "content":{"application/json":{"schema":{"type":"object","properties":{"ok":{"type":"boolean"}}}}}}}}}}})"));
  testing::LogCapture logs;
  config::Config conf;
  config::OpenApi api;
  api.FilePath = server.Url("/spec.json");
  conf.OpenApiConf = config::OpenApiConfig{{api}};
  Catalogue cat;
  Status st = LoadOpenApiSpec(conf, cat);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(cat.ToolsToCall.count("sdk.ping"));
  // The summary of the document becomes the description of the namespace, which is "sdk" when the
  // configuration names none.
  EXPECT_EQ(cat.NameSpaces.at("sdk"), std::vector<std::string>{"Remote"});
}

TEST(FetchSpec, StatusIsNotExaminedAndUnreachableHostFails) {
  OneAnswerServer server(HttpAnswer("404 Not Found", "not json: ["));
  testing::LogCapture logs;
  auto body = FetchSpec(server.Url("/missing"));
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "not json: [");

  // A port nobody listens on: take one from a closed server.
  std::string url;
  {
    OneAnswerServer gone("");
    url = gone.Url("/x");
  }
  auto failed = FetchSpec(url);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find(url), std::string::npos) << failed.error().message();
  EXPECT_TRUE(logs.Has("Getting spec from Web failed"));
}

// Sources that are no document: each is refused with an error naming it, before anything is read.
TEST(FetchSpec, OnlyRegularFilesOfBoundedSize) {
  testing::LogCapture logs;
  auto dir = std::filesystem::temp_directory_path() / ("fetch_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "pipe").string();
  // Opening a pipe that has no writer blocks a plain reader, and /dev/zero never ends. Without a
  // check of the file kind these rows would hang or run on instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (dir / "big.json").string();
  // The temporary stream is flushed and closed at the end of the statement, so all 2050 bytes are
  // on disk before the size is compared with the limit of 1024.
  std::ofstream(big) << std::string(2048, ' ') << "{}";
  FetchLimits small;
  small.maxBytes = 1024;
  struct Case {
    const char* name;
    std::string source;
    // Part of the expected message. The "missing" row asks only for the path, since the reason
    // after it is left open.
    std::string want;
  } cases[] = {
      {"directory", dir.string(), dir.string() + ": is a directory"},
      {"device", "/dev/zero", "/dev/zero: not a regular file"},
      {"fifo", fifo, fifo + ": not a regular file"},
      {"too large", big, big + ": larger than 1024 bytes"},
      {"other scheme", "file:///etc/hostname", "unsupported document source \"file\""},
      {"missing", (dir / "none.json").string(), (dir / "none.json").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FetchSpec(c.source, small);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
  EXPECT_TRUE(logs.Has("Reading spec from file system failed"));
  std::filesystem::remove_all(dir);
}

// Fetches are bounded in size, time and redirects; a redirect to another origin is followed.
TEST(FetchSpec, FetchesAreBounded) {
  ASSERT_TRUE(kNoProxy);
  testing::LogCapture logs;
  OneAnswerServer doc(HttpAnswer("200 OK", R"({"openapi":"3.0.0"})"));
  OneAnswerServer elsewhere("HTTP/1.1 302 Found\r\nLocation: " + doc.Url("/spec.json") +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto moved = FetchSpec(elsewhere.Url("/old.json"));
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(*moved, R"({"openapi":"3.0.0"})");

  // The relative target leads back to the same server, which answers every path with the same
  // redirect, so only the limit ends the chain.
  OneAnswerServer loop("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  OneAnswerServer large(HttpAnswer("200 OK", std::string(4096, ' ') + "{}"));
  // Accepts connections in the kernel and never answers.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is what makes this a timeout case: the system completes the connection, and the
  // client then waits for an answer. Without it the connection would be refused at once.
  ASSERT_EQ(listen(silent, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string silentUrl = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/spec.json";

  FetchLimits limits;
  limits.maxBytes = 1024;
  limits.timeout = std::chrono::milliseconds(300);
  limits.maxRedirects = 2;
  struct Case {
    const char* name;
    std::string url;
    std::string want;
  } cases[] = {
      {"endless redirects", loop.Url("/spec.json"), "stopped after 2 redirects"},
      {"too large", large.Url("/spec.json"), "exceeds the limit of 1024 bytes"},
      {"never answers", silentUrl, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FetchSpec(c.url, limits);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
  // Closed only after the loop, because the last row needs the socket open to run into its 300 ms
  // limit.
  close(silent);
  EXPECT_TRUE(logs.Has("Getting spec from Web failed"));
}

}  // namespace
}  // namespace quivra::catalogue

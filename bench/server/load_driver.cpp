// Load driver for any MCP Streamable HTTP endpoint (ours or another implementation).
//
//   load_driver requests --url http://127.0.0.1:8080/mcp [--methods ping,tools/list,tools/call]
//                        [--concurrency 1,16,64] [--seconds 5] [--warmup 1]
//                        [--call-params '{"name":"execute","arguments":{...}}'] [--pid <server pid>]
//       (--pid adds the server's CPU time per request; a result with "isError":true counts as an error)
//       One keep-alive connection and one initialized session per client; clients run on one
//       epoll loop. Prints requests per second and p50/p99 latency per method and concurrency.
//   load_driver streams --url ... --count 1000 --seconds 30 --pid <server pid>
//       Opens N sessions with one standalone GET stream each, holds them, and reports the
//       server's CPU (utime+stime from /proc/<pid>/stat) and resident memory.
//   load_driver sessions --url ... --count 10000 --pid <server pid>
//       Creates N initialized, idle sessions and reports the server's resident growth per session.
//
// The tool call is the demonstration tool "add" with {"a":2,"b":3}. Answers are HTTP/1.1 with
// Content-Length or chunked bodies (JSON or SSE); a request counts once its answer is complete.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// parseUrl overwrites host and path, so these defaults outlast it only for port, which stays 80
// when the URL names none.
struct Url {
  std::string host = "127.0.0.1";
  uint16_t port = 80;
  std::string path = "/mcp";
};

// Cuts the text after the scheme at its first slash, then cuts the front part at its last colon:
// localhost:8080/mcp gives host localhost, port 8080 and path /mcp. A text that does not start
// with the scheme, the empty one included, gives nullopt, and main then stops with a message.
std::optional<Url> parseUrl(const std::string& text) {
  const std::string scheme = "http://";
  if (text.rfind(scheme, 0) != 0) return std::nullopt;
  Url u;
  std::string rest = text.substr(scheme.size());
  auto slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  // Without a slash the path becomes "/", not the struct's default "/mcp"; substr with npos above
  // then takes the whole rest as host and port.
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = hostPort.rfind(':');
  if (colon != std::string::npos) {
    u.host = hostPort.substr(0, colon);
    u.port = static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1)));
  } else {
    u.host = hostPort;
  }
  return u;
}

// Ends the whole process with status 1, so no caller has to clean up or pass an error on. Being
// noreturn, it can also stand where a value would be returned, as at the end of methodBody and
// main.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "load_driver: %s\n", why.c_str());
  std::exit(1);
}

// Resolves the host to IPv4, to match the AF_INET socket, and tries the first address only. The
// socket it returns is blocking, which roundTrip relies on, and the caller closes it.
int connectTo(const Url& u) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(u.host.c_str(), std::to_string(u.port).c_str(), &hints, &res) != 0 || !res)
    die("cannot resolve " + u.host);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) die("cannot connect to " + u.host + ":" + std::to_string(u.port));
  freeaddrinfo(res);
  int one = 1;
  // Without this the kernel may hold back a small request until earlier data is acknowledged, and
  // that wait would show up as server latency.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One parsed response. A header that comes twice keeps its last value, because parseAnswer assigns
// into the map.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Parses one complete answer at the start of `buf`; returns the bytes it used, 0 when incomplete.
size_t parseAnswer(const std::string& buf, Answer* out) {
  // Nothing is remembered between calls: an incomplete answer is parsed again from its first byte
  // when more data has come. Callers therefore append to the same buffer and erase just the bytes
  // reported as used. `out` is written only when the answer is complete.
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  Answer a;
  // In "HTTP/1.1 200 OK" the three status digits are bytes 9 to 11, so 12 bytes are needed before
  // they are read.
  if (buf.size() < 12) return 0;
  a.status = std::atoi(buf.c_str() + 9);
  size_t pos = buf.find("\r\n") + 2;
  // Starts after the status line. The last header's line break is the first half of the blank-line
  // mark, so its line ends exactly at `end`, pos moves to end + 2 and the loop stops.
  while (pos < end) {
    size_t e = buf.find("\r\n", pos);
    std::string line = buf.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Servers may write header names in either case; lower-casing them here lets later lookups
      // use one spelling, such as "mcp-session-id".
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      a.headers[name] = line.substr(v);
    }
    pos = e + 2;
  }
  size_t bodyAt = end + 4;
  if (auto it = a.headers.find("content-length"); it != a.headers.end()) {
    size_t len = std::stoul(it->second);
    // The body is still arriving. With a length of 100 and 60 body bytes in the buffer this
    // returns 0, and the caller reads on.
    if (buf.size() < bodyAt + len) return 0;
    a.body = buf.substr(bodyAt, len);
    if (out) *out = std::move(a);
    return bodyAt + len;
  }
  auto te = a.headers.find("transfer-encoding");
  if (te != a.headers.end() && te->second == "chunked") {
    size_t p = bodyAt;
    // Each round takes one chunk: a hexadecimal size line, the data and a closing line break. For
    // "5", line break, "hello", line break, the data starts at e + 2 and p moves on by 10 bytes.
    // The chunk of size 0 ends the body, and p is then the number of bytes used.
    for (;;) {
      size_t e = buf.find("\r\n", p);
      if (e == std::string::npos) return 0;
      size_t len = std::stoul(buf.substr(p, e - p), nullptr, 16);
      // The closing line break must be there too; otherwise p would point past the end of the
      // buffer in the next round.
      if (buf.size() < e + 2 + len + 2) return 0;
      a.body.append(buf, e + 2, len);
      p = e + 2 + len + 2;
      if (len == 0) {
        if (out) *out = std::move(a);
        return p;
      }
    }
  }
  // 202/204 and other bodyless answers.
  if (out) *out = std::move(a);
  return bodyAt;
}

// Builds the complete POST as one string, so that it can be prepared once and sent many times. An
// empty session id leaves the header out, as initialize needs: the server has not given out an id
// yet.
std::string requestText(const Url& u, const std::string& sessionId, const std::string& body) {
  std::string r = "POST " + u.path + " HTTP/1.1\r\nHost: " + u.host + ":" + std::to_string(u.port) +
                  "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
                  "Mcp-Protocol-Version: 2025-11-25\r\n";
  if (!sessionId.empty()) r += "Mcp-Session-Id: " + sessionId + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

// A send may take only part of the data, so `off` counts what has gone and the loop sends the
// rest. MSG_NOSIGNAL turns a write to a closed connection into an error that reaches die, instead
// of a SIGPIPE that ends the process without a message.
void sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) {
      // The send buffer is full: wait up to a second for room, then try again, whatever poll
      // returned.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) die("send failed");
    off += static_cast<size_t>(n);
  }
}

// Blocking round trip on a connection (session set-up).
Answer roundTrip(int fd, std::string& buf, const std::string& request) {
  sendAll(fd, request);
  for (;;) {
    Answer a;
    // The buffer is parsed before the first read, so bytes left from an earlier call are used
    // first. Bytes after this answer stay in the buffer for the next one, so a connection must
    // keep the same buffer for its whole life.
    if (size_t used = parseAnswer(buf, &a)) {
      buf.erase(0, used);
      return a;
    }
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) die("connection closed during set-up");
    buf.append(tmp, static_cast<size_t>(n));
  }
}

const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"load_driver","version":"1"}}})";
const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// initialize + notifications/initialized on `fd`; returns the session id.
std::string openSession(const Url& u, int fd, std::string& buf) {
  // The first request goes out without a session id; the id in its answer is then sent with the
  // notification and with each later request of the session.
  Answer init = roundTrip(fd, buf, requestText(u, "", kInitialize));
  auto it = init.headers.find("mcp-session-id");
  if (init.status != 200 || it == init.headers.end()) die("initialize failed with status " + std::to_string(init.status));
  std::string sid = it->second;
  Answer done = roundTrip(fd, buf, requestText(u, sid, kInitialized));
  // A notification has no result, so the expected answer is 202 and not 200. Reading it here also
  // keeps it from being taken for the answer to the next request.
  if (done.status != 202) die("notifications/initialized failed with status " + std::to_string(done.status));
  return sid;
}

// The "params" of tools/call; --call-params replaces it.
std::string gCallParams = R"({"name":"add","arguments":{"a":2,"b":3}})";

// gCallParams is pasted in as it stands, without quoting or checking, so --call-params must itself
// be valid JSON. An unknown method ends the program, but only when its first level starts, after
// the levels of the methods before it.
std::string methodBody(const std::string& method, int id) {
  std::string ids = std::to_string(id);
  if (method == "ping") return R"({"jsonrpc":"2.0","id":)" + ids + R"(,"method":"ping"})";
  if (method == "tools/list") return R"({"jsonrpc":"2.0","id":)" + ids + R"(,"method":"tools/list"})";
  if (method == "tools/call")
    return R"({"jsonrpc":"2.0","id":)" + ids + R"(,"method":"tools/call","params":)" + gCallParams + "}";
  die("unknown method " + method);
}

// ------------------------------------------------------------------ requests mode

struct Client {
  // Opened by requestsMode and kept through all levels, together with the session and the buffer.
  // runLevel changes only the request, the send time and the buffer's contents.
  int fd = -1;
  std::string sid;
  std::string buf;
  std::string request;
  Clock::time_point sentAt;
};

// Declared ahead because runLevel calls cpuSecondsOf, while the definitions follow further down.
struct ProcFigures;
ProcFigures readProc(int pid);
double cpuSecondsOf(int pid);
// With --pid in requests mode: the server process whose CPU is reported per request.
int gServerPid = 0;

struct Figures {
  double cpuUsPerRequest = 0;  // the server's utime+stime per measured request (with --pid)
  double rps = 0;
  double p50us = 0;
  double p99us = 0;
  uint64_t failures = 0;
};

// Picks the value at rank q * size, capped at the last index: with 50 samples p99 is index 49, the
// largest. nth_element finds it without a full sort but reorders `v`, so the samples lose their
// order of arrival. No samples gives 0.
double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// Runs a closed loop over the first `concurrency` clients: each has one request under way and
// sends the next when its answer is complete. The clients must come in with no answer pending, and
// they leave that way, because the loop ends only after each has read its last answer.
Figures runLevel(const Url& u, std::vector<Client>& clients, size_t concurrency, const std::string& method,
                 double warmupSeconds, double seconds) {
  int ep = epoll_create1(0);
  for (size_t i = 0; i < concurrency; ++i) {
    auto& c = clients[i];
    c.request = requestText(u, c.sid, methodBody(method, 7));
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the client's index, not its descriptor, so the loop finds the client
    // directly.
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  // Counted over the whole level, warm-up and final answers included, while latencies come from
  // the measured window only.
  uint64_t failures = 0;
  // -1 means not read yet; a reading is never negative. Each is taken once, at the first answer on
  // or after the start and the end of the window.
  double cpuAtStart = -1, cpuAtStop = -1;
  auto start = Clock::now();
  // With a warm-up of 1 and 5 seconds of measuring, the window runs from 1 s to 6 s after the
  // start.
  auto measureFrom = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmupSeconds));
  auto stopAt = measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (size_t i = 0; i < concurrency; ++i) {
    clients[i].sentAt = Clock::now();
    sendAll(clients[i].fd, clients[i].request);
  }
  size_t outstanding = concurrency;
  bool stopping = false;
  epoll_event events[256];
  char tmp[65536];
  // A single client polls without sleeping: otherwise its own wake-up after each answer (tens of
  // microseconds on a virtual machine) counts as the server's latency. More clients sleep in
  // epoll, so that the server gets the cores.
  const int waitMs = concurrency == 1 ? 0 : 1000;
  while (outstanding > 0) {
    int n = epoll_wait(ep, events, 256, waitMs);
    for (int k = 0; k < n; ++k) {
      auto& c = clients[events[k].data.u64];
      // One read per event, since the sockets are blocking and a second read could hang. epoll is
      // level-triggered here, so data left in the socket is reported again by the next wait.
      ssize_t got = ::recv(c.fd, tmp, sizeof tmp, 0);
      if (got <= 0) die("connection closed by the server");
      c.buf.append(tmp, static_cast<size_t>(got));
      Answer a;
      size_t used = parseAnswer(c.buf, &a);
      // Part of an answer: it stays in the client's buffer, and the clock runs on until the rest
      // is there.
      if (!used) continue;
      c.buf.erase(0, used);
      auto now = Clock::now();
      // A tool result flagged as an error counts as a failure as well.
      if (a.status != 200 || a.body.find("\"isError\":true") != std::string::npos) ++failures;
      if (gServerPid > 0 && now >= measureFrom && cpuAtStart < 0) cpuAtStart = cpuSecondsOf(gServerPid);
      if (gServerPid > 0 && now >= stopAt && cpuAtStop < 0) cpuAtStop = cpuSecondsOf(gServerPid);
      // A request counts only if it was both sent and answered within the window, so one that
      // straddles either end is dropped.
      if (now >= measureFrom && c.sentAt >= measureFrom && now <= stopAt)
        latencies.push_back(std::chrono::duration<double, std::micro>(now - c.sentAt).count());
      if (now >= stopAt) stopping = true;
      // Past the end, a client that has its answer sends nothing more. When `outstanding` reaches
      // 0 no answer is on its way, and the next level can use the same connections.
      if (stopping) {
        --outstanding;
        continue;
      }
      // The time at which one answer was complete is also the start time of the next request,
      // which saves a second clock reading.
      c.sentAt = now;
      sendAll(c.fd, c.request);
    }
  }
  // Only the registration ends here; the connections stay open for the next level.
  for (size_t i = 0; i < concurrency; ++i) epoll_ctl(ep, EPOLL_CTL_DEL, clients[i].fd, nullptr);
  ::close(ep);
  Figures f;
  f.failures = failures;
  // 50,000 samples in a window of 5 seconds give 10,000 requests per second.
  f.rps = static_cast<double>(latencies.size()) / seconds;
  if (cpuAtStart >= 0 && cpuAtStop >= 0 && !latencies.empty())
    f.cpuUsPerRequest = (cpuAtStop - cpuAtStart) * 1e6 / static_cast<double>(latencies.size());
  f.p50us = percentile(latencies, 0.50);
  f.p99us = percentile(latencies, 0.99);
  return f;
}

// Empty parts are dropped, so "1,,16," gives "1" and "16", and an empty string gives an empty
// list.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, sep))
    if (!part.empty()) out.push_back(part);
  return out;
}

// ------------------------------------------------------------------ server process figures

struct ProcFigures {
  double cpuSeconds = 0;  // utime + stime
  long rssKb = 0;
};

ProcFigures readProc(int pid) {
  ProcFigures f;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ')', so fields are
  // counted from the last ')' on.
  auto close = text.rfind(')');
  if (close == std::string::npos) die("cannot read /proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  std::string field;
  while (rest >> field) fields.push_back(field);
  // Fields after the command: state is field 3, utime 14, stime 15 (1-based over the whole line).
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Index 0 is field 3, so utime is index 11 and stime index 12. At 100 ticks per second, 250 + 50
  // ticks are 3.0 seconds.
  f.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // atol skips the blanks after the label and stops at the unit. If there is no such line, rssKb
  // stays 0.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) f.rssKb = std::atol(line.c_str() + 6);
  return f;
}

double cpuSecondsOf(int pid) { return readProc(pid).cpuSeconds; }

// ------------------------------------------------------------------ modes

struct Options {
  std::string mode;
  Url url;
  std::vector<std::string> methods = {"ping", "tools/list", "tools/call"};
  std::vector<size_t> concurrency = {1, 16, 64};
  double seconds = 5;
  double warmup = 1;
  size_t count = 1000;
  int pid = 0;
  std::string label;
};

int requestsMode(const Options& o) {
  // Enough clients for the largest level are opened once, and each level takes the first ones.
  // With 1,16,64 there are 64 connections, and the level of 16 leaves the other 48 idle but open.
  size_t most = *std::max_element(o.concurrency.begin(), o.concurrency.end());
  std::vector<Client> clients(most);
  for (auto& c : clients) {
    c.fd = connectTo(o.url);
    c.sid = openSession(o.url, c.fd, c.buf);
  }
  // Set before the first level, since runLevel reads it; 0 turns the CPU readings off.
  gServerPid = o.pid;
  std::printf("%-10s %-11s %5s %12s %10s %10s %8s%s\n", "server", "method", "conc", "req/s", "p50_us", "p99_us", "errors",
              o.pid > 0 ? "  cpu_us/req" : "");
  for (const auto& method : o.methods) {
    for (size_t conc : o.concurrency) {
      Figures f = runLevel(o.url, clients, conc, method, o.warmup, o.seconds);
      std::printf("%-10s %-11s %5zu %12.0f %10.1f %10.1f %8llu", o.label.c_str(), method.c_str(), conc, f.rps, f.p50us,
                  f.p99us, static_cast<unsigned long long>(f.failures));
      if (o.pid > 0) std::printf(" %11.1f", f.cpuUsPerRequest);
      std::printf("\n");
      // Shows each row as soon as its level ends, even when the output goes to a file or a pipe.
      std::fflush(stdout);
    }
  }
  for (auto& c : clients) ::close(c.fd);
  return 0;
}

int streamsMode(const Options& o) {
  if (o.pid <= 0) die("--pid is required");
  // Read before the first connection, so the growth reported at the end covers the connection,
  // session and stream of each client together.
  ProcFigures before = readProc(o.pid);
  std::vector<int> fds;
  fds.reserve(o.count);
  int ep = epoll_create1(0);
  for (size_t i = 0; i < o.count; ++i) {
    int fd = connectTo(o.url);
    std::string buf;
    std::string sid = openSession(o.url, fd, buf);
    // The standalone stream: only its header is awaited; events are drained below.
    std::string get = "GET " + o.url.path + " HTTP/1.1\r\nHost: " + o.url.host + "\r\nAccept: text/event-stream\r\n" +
                      "Mcp-Protocol-Version: 2025-11-25\r\nMcp-Session-Id: " + sid + "\r\n\r\n";
    // The GET goes out on the connection that opened the session; from then on that connection
    // carries the stream.
    sendAll(fd, get);
    while (buf.find("\r\n\r\n") == std::string::npos) {
      char tmp[4096];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) die("stream closed during set-up");
      buf.append(tmp, static_cast<size_t>(n));
    }
    if (buf.compare(0, 12, "HTTP/1.1 200") != 0) die("GET failed: " + buf.substr(0, buf.find("\r\n")));
    // Must come after the set-up, whose reads treat a would-block result as a lost connection.
    // drain needs it, because it reads each socket until nothing is left.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  // Reads and discards stream data for the given time, adding to both counters. The wait of 100 ms
  // bounds how late the deadline is noticed when no events come.
  auto drain = [&](double forSeconds, uint64_t* pings, uint64_t* closed) {
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(forSeconds));
    epoll_event events[256];
    char tmp[16384];
    while (Clock::now() < until) {
      int n = epoll_wait(ep, events, 256, 100);
      for (int k = 0; k < n; ++k) {
        for (;;) {
          ssize_t got = ::recv(events[k].data.fd, tmp, sizeof tmp, 0);
          if (got > 0) {
            std::string_view v(tmp, static_cast<size_t>(got));
            for (size_t p = v.find("\"method\":\"ping\""); p != std::string_view::npos; p = v.find("\"method\":\"ping\"", p + 1))
              ++*pings;
            continue;
          }
          if (got == 0) {
            ++*closed;
            // A closed stream would be reported as readable again and again, so it leaves the
            // epoll set. The descriptor itself is closed with the others at the end.
            epoll_ctl(ep, EPOLL_CTL_DEL, events[k].data.fd, nullptr);
          }
          break;
        }
      }
    }
  };
  uint64_t pings = 0, closed = 0;
  drain(2, &pings, &closed);  // settle
  ProcFigures start = readProc(o.pid);
  // Pings from the settling time are discarded, but `closed` keeps counting, so a stream lost
  // while settling is still reported.
  pings = 0;
  drain(o.seconds, &pings, &closed);
  ProcFigures end = readProc(o.pid);
  // 0.3 CPU seconds over 30 seconds are 1 % of one core; a server busy on several cores can exceed
  // 100.
  double cpuPct = (end.cpuSeconds - start.cpuSeconds) / o.seconds * 100.0;
  std::printf("streams %zu held %.0f s: server CPU %.2f %% of one core, resident %ld KB -> %ld KB (+%.1f MB, %.1f KB per stream), pings received %llu, streams closed %llu\n",
              o.count, o.seconds, cpuPct, before.rssKb, end.rssKb, static_cast<double>(end.rssKb - before.rssKb) / 1024.0,
              static_cast<double>(end.rssKb - before.rssKb) / static_cast<double>(o.count),
              static_cast<unsigned long long>(pings), static_cast<unsigned long long>(closed));
  for (int fd : fds) ::close(fd);
  ::close(ep);
  return 0;
}

// Opens the sessions one after another on a single connection, so that the growth comes from
// sessions and not from sockets.
int sessionsMode(const Options& o) {
  if (o.pid <= 0) die("--pid is required");
  int fd = connectTo(o.url);
  std::string buf;
  // One session first so that one-time allocations do not count.
  (void)openSession(o.url, fd, buf);
  // Gives the server time to finish work left from the set-up before its memory is read; the pause
  // after the loop does the same for the second reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ProcFigures before = readProc(o.pid);
  for (size_t i = 0; i < o.count; ++i) (void)openSession(o.url, fd, buf);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ProcFigures after = readProc(o.pid);
  // A growth of 50,000 KB over 10,000 sessions is printed as 5120 bytes each.
  std::printf("sessions %zu: resident %ld KB -> %ld KB, %.0f bytes per idle session\n", o.count, before.rssKb,
              after.rssKb, static_cast<double>(after.rssKb - before.rssKb) * 1024.0 / static_cast<double>(o.count));
  ::close(fd);
  return 0;
}

}  // namespace

// The mode is the first argument and the options follow in any order. The mode's name is checked
// last, after the options and the URL.
int main(int argc, char** argv) {
  if (argc < 2) die("usage: load_driver requests|streams|sessions --url URL [options]");
  Options o;
  o.mode = argv[1];
  std::string url;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Moves `i` on to the value, so the loop does not take the value for an option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--url") url = next();
    else if (a == "--methods") o.methods = split(next(), ',');
    else if (a == "--concurrency") {
      // The given list replaces the default levels instead of adding to them.
      o.concurrency.clear();
      for (const auto& c : split(next(), ',')) o.concurrency.push_back(std::stoul(c));
    } else if (a == "--seconds") o.seconds = std::stod(next());
    else if (a == "--warmup") o.warmup = std::stod(next());
    else if (a == "--count") o.count = std::stoul(next());
    else if (a == "--pid") o.pid = std::stoi(next());
    else if (a == "--label") o.label = next();
    else if (a == "--call-params") gCallParams = next();
    else die("unknown option " + a);
  }
  auto u = parseUrl(url);
  if (!u) die("--url must be an http:// URL");
  o.url = *u;
  if (o.label.empty()) o.label = o.url.host + ":" + std::to_string(o.url.port);
  if (o.mode == "requests") return requestsMode(o);
  if (o.mode == "streams") return streamsMode(o);
  if (o.mode == "sessions") return sessionsMode(o);
  die("unknown mode " + o.mode);
}

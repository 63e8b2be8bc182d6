/*
 * Runs a redis-server child process on a free loopback port and drives it with signals. The
 * constructor makes a temporary directory, picks a port and calls start(), which spawns the server
 * and polls until a connection succeeds, the child exits or ten seconds pass. pid_ ties the
 * methods together: it is positive while a child is held and -1 otherwise, so Stop, Pause and
 * Resume do nothing without one. Restart reuses the same port and directory, while Cli runs
 * redis-cli as a separate process against that port.
 */
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/run_process.h"

extern char** environ;

namespace quivra::testing {

uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, and getsockname reads the choice back. If either
  // call fails the result stays 0.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

namespace {

bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

RedisServer::RedisServer(std::vector<std::string> extraArgs) : extraArgs_(std::move(extraArgs)) {
  char tmpl[] = "/tmp/quivra-redis-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  // Each attempt takes a new port, because another process can claim one between the close in
  // FreeLoopbackPort and the server's own bind. error_ keeps the reason of the last failure.
  for (int attempt = 0; attempt < 5 && !Running(); ++attempt) {
    port_ = FreeLoopbackPort();
    start();
  }
}

RedisServer::~RedisServer() {
  Stop();
  std::error_code ec;
  // The server is stopped first so that it no longer writes into the directory. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool RedisServer::start() {
  std::vector<std::string> args = {"redis-server", "--bind", "127.0.0.1", "--port", std::to_string(port_),
                                   "--dir", dir_, "--save", "", "--appendonly", "no", "--daemonize", "no",
                                   "--loglevel", "warning", "--logfile", dir_ + "/redis.log"};
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change between here and the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
    error_ = "redis-server is not installed";
    pid_ = -1;
    return false;
  }
  pid_ = pid;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (accepts(port_)) return true;
    int status = 0;
    // WNOHANG turns this into a poll. A match means the child has been reaped, so pid_ is cleared
    // at once, as a later signal could otherwise hit a reused PID.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      error_ = "redis-server exited at start (port " + std::to_string(port_) + ")";
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ = "redis-server did not accept connections";
  // Stop reaps the child and sets pid_ to -1, so Running() is false after a timeout. It leaves
  // error_ alone.
  Stop();
  return false;
}

void RedisServer::Stop() {
  // SIGCONT goes first because a server halted by Pause would not act on SIGTERM until it is
  // continued.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    // SIGKILL cannot be caught or ignored, so the blocking wait that follows does end.
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

bool RedisServer::Restart() {
  Stop();
  return start();
}

void RedisServer::Pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"-h", "127.0.0.1", "-p", std::to_string(port_)};
  all.insert(all.end(), args.begin(), args.end());
  // RunProcess spawns by path and does not search PATH, so the search is done here. With "/a:/b"
  // the loop tries /a/redis-cli, then /b/redis-cli, and ends when start reaches 6. If nothing
  // matches, the bare name is passed on.
  std::string cli = "redis-cli";
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    for (size_t start = 0; start <= p.size();) {
      size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      std::string candidate = p.substr(start, end - start) + "/redis-cli";
      if (::access(candidate.c_str(), X_OK) == 0) {
        cli = candidate;
        break;
      }
      start = end + 1;
    }
  }
  auto r = RunProcess(cli, all, {}, std::chrono::seconds(10));
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace quivra::testing

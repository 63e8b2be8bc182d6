#pragma once
// A throw-away redis-server for tests: its own free loopback port, a temporary directory, no
// persistence. Stopped (by its PID) when the object goes; Restart brings it back on the same port.
#include <cstdint>
#include <string>
#include <vector>

namespace quivra::testing {

class RedisServer {
 public:
  // `extraArgs` are passed on (e.g. {"--requirepass", "secret"}).
  explicit RedisServer(std::vector<std::string> extraArgs = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // False when redis-server could not be started (the reason is in Error()).
  bool Running() const { return pid_ > 0; }
  const std::string& Error() const { return error_; }
  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void Stop();     // SIGTERM, then SIGKILL after a few seconds
  bool Restart();  // on the same port; true once it accepts connections
  void Pause();    // SIGSTOP: connections stay open, nothing answers
  void Resume();   // SIGCONT

  // Runs redis-cli against this server and returns its trimmed standard output.
  std::string Cli(const std::vector<std::string>& args) const;

 private:
  bool start();

  std::vector<std::string> extraArgs_;
  std::string dir_;
  uint16_t port_ = 0;
  int pid_ = -1;
  std::string error_;
};

// A port that was free on 127.0.0.1 a moment ago.
uint16_t FreeLoopbackPort();

}  // namespace quivra::testing

#pragma once
// Runs a program to completion (or until `timeout`) and captures its outputs; tests only.
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quivra::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timedOut = false;
};

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs `program` with a signal sent to it after `signalAfter` (then waits as RunProcess does).
ProcessResult RunProcessWithSignal(const std::string& program, const std::vector<std::string>& args, int signal,
                                   std::chrono::milliseconds signalAfter,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The server binary under test ($QUIVRA_BINARY).
std::string ServerBinary();

}  // namespace quivra::testing

/*
 * Spawns a program with its standard output and error connected to pipes and collects both until
 * they close or the timeout expires. The two public entry points only differ in what they pass to
 * Run, which builds the arguments and environment, spawns the child, polls the pipes and finally
 * reaps the child for its status. One poll loop serves both pipes, so a child that fills one of
 * them cannot block while the parent waits on the other.
 */
#include "support/run_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quivra::testing {

std::string ServerBinary() {
  const char* b = std::getenv("QUIVRA_BINARY");
  return b ? b : "quivra";
}

namespace {
ProcessResult Run(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout, int signal,
                  std::chrono::milliseconds signalAfter);
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout) {
  // Signal 0 stands for "send nothing": Run then starts with signalled already true.
  return Run(program, args, env, timeout, 0, {});
}

ProcessResult RunProcessWithSignal(const std::string& program, const std::vector<std::string>& args, int signal,
                                   std::chrono::milliseconds signalAfter, std::chrono::milliseconds timeout) {
  return Run(program, args, {}, timeout, signal, signalAfter);
}

namespace {
ProcessResult Run(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout, int signal,
                  std::chrono::milliseconds signalAfter) {
  ProcessResult r;
  int outPipe[2], errPipe[2];
  // The caller sees the defaults here: status -1 and empty output.
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, outPipe[0]);
  posix_spawn_file_actions_addclose(&fa, errPipe[0]);

  std::vector<std::string> argStore = {program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Inherited QUIVRA_ variables are dropped, so settings of the test run, such as QUIVRA_BINARY,
    // do not reach the child. The entries of env are merged afterwards, so they replace inherited
    // values and may set QUIVRA_ names themselves.
    if (eq != std::string::npos && kv.rfind("QUIVRA_", 0) != 0) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStore;
  for (const auto& [k, v] : merged) envStore.push_back(k + "=" + v);
  // Pointers are taken only once envStore is complete, since a growing vector can move its
  // strings.
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns the error number itself rather than setting errno, which is why rc goes to
  // strerror below.
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its copies of the write ends, or the reads below would never see end of
  // file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    r.err = std::strerror(rc);
    return r;
  }
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + timeout;
  bool signalled = signal == 0;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (!signalled) {
      auto untilSignal = std::chrono::duration_cast<std::chrono::milliseconds>(start + signalAfter - std::chrono::steady_clock::now());
      if (untilSignal.count() <= 0) {
        kill(pid, signal);
        signalled = true;
        // Going round again recomputes the time left before the next poll.
        continue;
      }
      // The poll wakes for whichever comes first. With a timeout of 20000 ms and a signal due
      // after 500 ms, the first poll waits at most 500 ms.
      left = std::min(left, untilSignal);
    }
    // A poll that timed out or was interrupted returns to the top, where the deadline and the
    // signal time are checked.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP also leads to a read, because data can still be in the pipe after the writer has
      // gone. Only a read of 0 or less closes that side, and the -1 then makes poll skip the
      // entry.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed at the timeout reports 128 + 9 = 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}
}  // namespace

}  // namespace quivra::testing

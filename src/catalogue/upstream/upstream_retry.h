#pragma once
// Upstream MCP servers left out at start are tried again in the background until they are in.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "catalogue/catalogue_holder.h"
#include "catalogue/upstream/upstream_import.h"
#include "config/config.h"
#include "util/context.h"

namespace quivra::catalogue {

// Delays between attempts; the defaults are stated in the README.
struct RetryOptions {
  std::chrono::milliseconds firstDelay{1000};  // after the failure at start
  std::chrono::milliseconds maxDelay{60000};   // the delay doubles up to this
  double jitter = 0.2;                          // each delay varies by up to this share, either way
  std::chrono::milliseconds perAttempt{10000};  // reaching, listing and importing one server once
};

// The delay before attempt `attempt` (0 for the first retry): `first` doubled `attempt` times,
// at most `max`, then moved by `unit` (from -1 to 1) times the jitter share.
std::chrono::milliseconds RetryDelay(const RetryOptions& options, unsigned attempt, double unit);

// One thread per upstream server recorded as unavailable in the held catalogue: it waits, tries
// the server again, and on success the holder publishes a catalogue with its functions. Stop (or
// the destructor) ends every wait and attempt in flight (their context is cancelled).
//
// Thread-safe. The threads share `state_` (a copy of the upstream configuration, the holder, the
// stop context); its `mu` guards `stopping` and `running` and wakes waits. The holder's own lock
// serialises the catalogue changes.
class UpstreamRetrier {
 public:
  UpstreamRetrier(const config::Config& conf, std::shared_ptr<CatalogueHolder> holder, UpstreamConnector connect,
                  RetryOptions options = {});
  ~UpstreamRetrier();
  UpstreamRetrier(const UpstreamRetrier&) = delete;
  UpstreamRetrier& operator=(const UpstreamRetrier&) = delete;

  // Starts a thread for each server unavailable now; nothing when every server is in.
  void Start();
  // Ends the waits and cancels the attempts in flight, then waits up to `grace` for the threads;
  // a thread still held by an upstream that ignores cancellation is left to end on its own
  // (it holds what it uses). True when every thread ended in time.
  bool Stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  struct State;
  static void retry(const std::shared_ptr<State>& state, size_t server);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace quivra::catalogue

/*
 * Retries upstream servers missing from the catalogue, with one background thread for each, until
 * the import succeeds or the retrier is stopped. Start reads the unavailable list and launches the
 * threads; each then alternates a jittered wait with one import attempt. The threads share a
 * reference-counted State and never touch the retrier object itself. Stop raises the flag, cancels
 * the context and waits for the running count to reach zero; a later Start does nothing.
 */
#include "catalogue/upstream/upstream_retry.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>

#include "util/log.h"

namespace quivra::catalogue {

std::chrono::milliseconds RetryDelay(const RetryOptions& options, unsigned attempt, double unit) {
  auto delay = options.firstDelay;
  // With the default options attempt 3 gives 8000 ms, while attempt 6 reaches 64000 ms and is cut
  // to 60000 below. Leaving the loop at the maximum also keeps a large attempt number from
  // overflowing the count.
  for (unsigned i = 0; i < attempt && delay < options.maxDelay; ++i) delay *= 2;
  delay = std::min(delay, options.maxDelay);
  unit = std::clamp(unit, -1.0, 1.0);
  // Jitter is applied after the cap, so a delay can exceed maxDelay: 60000 ms with unit 1 and
  // jitter 0.2 becomes 72000 ms.
  double moved = static_cast<double>(delay.count()) * (1.0 + unit * std::clamp(options.jitter, 0.0, 1.0));
  return std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, moved)));
}

struct UpstreamRetrier::State {
  config::Config conf;  // only the upstream section and the log form
  std::shared_ptr<CatalogueHolder> holder;
  UpstreamConnector connect;
  RetryOptions options;
  Context stop = Context::Background().WithCancel();  // cancelled by Stop
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;  // guarded by mu
  size_t running = 0;     // guarded by mu
};

UpstreamRetrier::UpstreamRetrier(const config::Config& conf, std::shared_ptr<CatalogueHolder> holder,
                                 UpstreamConnector connect, RetryOptions options)
    : state_(std::make_shared<State>()) {
  state_->conf.McpApiConf = conf.McpApiConf;
  state_->conf.LogJson = conf.LogJson;
  state_->holder = std::move(holder);
  state_->connect = std::move(connect);
  state_->options = options;
}

UpstreamRetrier::~UpstreamRetrier() { Stop(); }

void UpstreamRetrier::Start() {
  std::lock_guard lock(state_->mu);
  if (state_->stopping || !threads_.empty() || !state_->conf.McpApiConf) return;
  for (const auto& u : state_->holder->Current()->Unavailable) {
    if (u.server >= state_->conf.McpApiConf->Servers.size()) continue;
    log::Info("➔ upstream MCP server will be tried again in the background", {{"url", u.url}, {"namespace", u.ns}});
    ++state_->running;
    // The lambda owns a reference to the state and does not capture `this`, so a detached thread
    // can outlive the retrier.
    threads_.emplace_back([state = state_, server = u.server] {
      retry(state, server);
      std::lock_guard done(state->mu);
      --state->running;
      state->wake.notify_all();
    });
  }
}

bool UpstreamRetrier::Stop(std::chrono::milliseconds grace) {
  bool ended;
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->stop.Cancel();
    state_->wake.notify_all();
    // Waiting releases the mutex, which the threads need in order to lower the count.
    ended = state_->wake.wait_for(lock, grace, [this] { return state_->running == 0; });
  }
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // A count of zero means the retry work is over, so this join is brief.
    if (ended) t.join();
    else t.detach();
  }
  threads_.clear();
  if (!ended) log::Warn("⚠️  an upstream MCP import did not stop in time, leaving it behind");
  return ended;
}

void UpstreamRetrier::retry(const std::shared_ptr<State>& state, size_t server) {
  std::mt19937_64 random(std::random_device{}() ^ server);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const auto& s = state->conf.McpApiConf->Servers[server];
  for (unsigned attempt = 0;; ++attempt) {
    {
      std::unique_lock lock(state->mu);
      auto delay = RetryDelay(state->options, attempt, unit(random));
      // The predicate is also tested before sleeping, so a stop raised during an attempt is not
      // missed.
      if (state->wake.wait_for(lock, delay, [&] { return state->stopping; })) return;
    }
    Result<ImportedUpstream> done = Error("not tried");
    // A thread must never end the process: whatever the import throws is this attempt's failure.
    try {
      done = ImportUpstreamServer(state->conf, server, *state->holder, state->connect,
                                  state->stop.WithTimeout(state->options.perAttempt));
    } catch (const std::exception& e) {
      done = Error(ErrorKind::kInternal, std::string("importing the server failed: ") + e.what());
    } catch (...) {
      done = Error(ErrorKind::kInternal, "importing the server failed");
    }
    if (done) {
      log::Info("✅ upstream MCP server is available again, its functions are added",
                {{"url", s.Url}, {"namespace", done->ns}, {"methods_num", done->functions}});
      return;
    }
    // A failure that follows Stop ends the thread without announcing another retry.
    if (state->stop.Cancelled()) return;
    log::Warn("⚠️  upstream MCP server is still unavailable, retrying",
              {{"url", s.Url}, {"attempt", attempt + 1}, {"error", done.error()}});
  }
}

}  // namespace quivra::catalogue

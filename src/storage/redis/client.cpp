#include "storage/redis/client.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "observability/metrics.h"
#include "storage/redis/connection.h"
#include "util/log.h"

namespace quivra::storage::redis {

namespace asio = boost::asio;

Result<Options> ParseAddr(const std::string& addr) {
  Options o;
  std::string host = addr, port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos) return Error(ErrorKind::kInvalidInput, "invalid redis address " + addr);
    host = addr.substr(1, close - 1);
    if (close + 1 < addr.size()) {
      if (addr[close + 1] != ':') return Error(ErrorKind::kInvalidInput, "invalid redis address " + addr);
      port = addr.substr(close + 2);
    }
  } else if (auto colon = addr.rfind(':'); colon != std::string::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.empty()) host = "127.0.0.1";
  o.host = host;
  if (!port.empty()) {
    unsigned long p = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || p > 65535) return Error(ErrorKind::kInvalidInput, "invalid redis address " + addr);
      p = p * 10 + static_cast<unsigned long>(c - '0');
    }
    if (p == 0 || p > 65535) return Error(ErrorKind::kInvalidInput, "invalid redis address " + addr);
    o.port = static_cast<uint16_t>(p);
  }
  return o;
}

Status CheckReplies(const std::vector<Reply>& replies) {
  for (const auto& r : replies)
    if (r.isError()) return Error(r.str);
  return Ok();
}

// Lock order: subsMu and outMu are never held together, nor while a callback runs.
struct Client::Impl {
  explicit Impl(Options o) : opts(std::move(o)), work(asio::make_work_guard(io)) {}

  Options opts;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  std::shared_ptr<Connection> commands;    // io thread only
  std::shared_ptr<Connection> subscriber;  // io thread only; made on the first subscription
  std::atomic<bool> connected{false};

  // Commands handed over by callers, waiting for the io thread to take them all in one go.
  struct Queued {
    std::vector<Command> cmds;
    Client::Clock::time_point deadline;
    Client::Callback done;
  };
  std::mutex outMu;  // guards the three members below
  std::vector<Queued> outbox;
  size_t outboxCommands = 0;  // commands in `outbox`, capped like those in flight
  bool flushPosted = false;   // a takeOutbox is on its way to the io thread
  std::vector<Queued> taking;  // io thread only: the batch being handed to the connection

  struct Waiter {
    std::string channel;
    std::function<void(const std::string&)> onMessage;
    std::function<void()> onSubscribed;
  };
  struct PatternWaiter {
    std::string pattern;
    std::function<void(const std::string&, const std::string&)> onMessage;
    std::function<void()> onSubscribed;
    std::function<void()> onLost;
  };
  mutable std::mutex subsMu;  // guards the members below
  uint64_t nextId = 1;
  std::map<uint64_t, Waiter> waiters;
  std::map<std::string, size_t> channels;  // channel -> waiters holding it
  std::map<uint64_t, PatternWaiter> patternWaiters;
  std::map<std::string, size_t> patterns;  // pattern -> waiters holding it

  // io thread only: channels and patterns whose subscription Redis confirmed on the current
  // subscriber connection, and holders' confirmation callbacks waiting for the command connection.
  std::set<std::string> confirmed;
  std::set<std::string> confirmedPatterns;
  std::vector<std::function<void()>> pendingConfirmations;

  // io thread: everything handed over since the last call, in one write.
  void takeOutbox() {
    {
      std::lock_guard lk(outMu);
      taking.swap(outbox);
      outboxCommands = 0;
      flushPosted = false;
    }
    for (auto& q : taking) commands->Exec(std::move(q.cmds), q.deadline, std::move(q.done), /*write=*/false);
    taking.clear();
    commands->Flush();
  }

  Client::Clock::time_point deadline(std::optional<Client::Clock::duration> t) const {
    return Client::Clock::now() + (t ? *t : Client::Clock::duration(opts.commandTimeout));
  }

  // io thread. Holders check the store when told; that needs the command connection.
  void confirm(std::vector<std::function<void()>> fns) {
    if (commands && commands->Ready()) {
      for (auto& fn : fns) fn();
    } else {
      for (auto& fn : fns) pendingConfirmations.push_back(std::move(fn));
    }
  }

  void flushConfirmations() {
    auto fns = std::move(pendingConfirmations);
    pendingConfirmations.clear();
    for (auto& fn : fns) fn();
  }

  // io thread.
  void ensureSubscriber() {
    if (subscriber) return;
    subscriber = std::make_shared<Connection>(io, opts, "subscriber", [this](Reply r) { onPush(std::move(r)); });
    subscriber->SetOnLost([this] {
      confirmed.clear();
      confirmedPatterns.clear();
      std::vector<std::function<void()>> lost;
      {
        std::lock_guard lk(subsMu);
        for (const auto& [id, w] : patternWaiters)
          if (w.onLost) lost.push_back(w.onLost);
      }
      for (auto& fn : lost) fn();
    });
    // After every (re)connect: subscribe to everything held now.
    subscriber->Start(
        [this] {
          confirmed.clear();
          confirmedPatterns.clear();
          std::vector<Command> cmds;
          {
            std::lock_guard lk(subsMu);
            for (const auto& [channel, n] : channels) cmds.push_back({"SUBSCRIBE", channel});
            for (const auto& [pattern, n] : patterns) cmds.push_back({"PSUBSCRIBE", pattern});
          }
          if (!cmds.empty()) subscriber->Write(cmds);
        },
        nullptr);
  }

  // io thread: ["psubscribe", pattern, n] and ["pmessage", pattern, channel, payload].
  void onPatternPush(const Reply& r) {
    const std::string& kind = r.elements[0].str;
    const std::string& pattern = r.elements[1].str;
    if (kind == "psubscribe" && r.elements.size() == 3) {
      std::vector<std::function<void()>> fns;
      {
        std::lock_guard lk(subsMu);
        if (patterns.count(pattern) == 0) return;
        for (const auto& [id, w] : patternWaiters)
          if (w.pattern == pattern && w.onSubscribed) fns.push_back(w.onSubscribed);
      }
      confirmedPatterns.insert(pattern);
      confirm(std::move(fns));
      return;
    }
    if (kind != "pmessage" || r.elements.size() != 4) return;
    std::vector<std::function<void(const std::string&, const std::string&)>> wake;
    {
      std::lock_guard lk(subsMu);
      for (const auto& [id, w] : patternWaiters)
        if (w.pattern == pattern) wake.push_back(w.onMessage);
    }
    for (auto& fn : wake) fn(r.elements[2].str, r.elements[3].str);
  }

  // io thread: ["message", channel, payload] wakes the channel's holders; ["subscribe", channel,
  // n] tells them that from now on nothing published there is missed.
  void onPush(Reply r) {
    if (r.type != Reply::Type::kArray || r.elements.size() < 3) return;
    if (r.elements[0].str.starts_with("p")) return onPatternPush(r);
    if (r.elements.size() != 3) return;
    const std::string& kind = r.elements[0].str;
    const std::string& channel = r.elements[1].str;
    if (kind == "subscribe") {
      std::vector<std::function<void()>> fns;
      {
        std::lock_guard lk(subsMu);
        if (channels.count(channel) == 0) return;  // let go again meanwhile
        for (const auto& [id, w] : waiters)
          if (w.channel == channel && w.onSubscribed) fns.push_back(w.onSubscribed);
      }
      confirmed.insert(channel);
      confirm(std::move(fns));
      return;
    }
    if (kind != "message") return;
    std::vector<std::function<void(const std::string&)>> wake;
    {
      std::lock_guard lk(subsMu);
      for (const auto& [id, w] : waiters)
        if (w.channel == channel) wake.push_back(w.onMessage);
    }
    for (auto& fn : wake) fn(r.elements[2].str);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  auto* impl = impl_.get();
  asio::post(impl->io, [impl] {
    if (impl->commands) impl->commands->Stop();
    if (impl->subscriber) impl->subscriber->Stop();
    impl->work.reset();
    impl->io.stop();
  });
  if (!impl->thread.joinable()) return;
  if (std::this_thread::get_id() == impl->thread.get_id()) {
    // The last holder let go inside one of our own callbacks: the thread ends by itself once the
    // stop above has run, and keeps what it uses.
    impl->thread.detach();
    (void)impl_.release();
    return;
  }
  impl->thread.join();
}

Result<std::shared_ptr<Client>> Client::Connect(Options opts) {
  auto impl = std::make_unique<Impl>(std::move(opts));
  auto* raw = impl.get();
  raw->thread = std::thread([raw] {
    log::SetNonBlockingThread();
    for (;;) {
      try {
        raw->io.run();
        return;
      } catch (const std::exception& e) {
        log::Err("Redis: io thread fault", {{"error", e.what()}});
      }
    }
  });
  std::shared_ptr<Client> client(new Client(std::move(impl)));
  auto first = std::make_shared<std::promise<Status>>();
  auto result = first->get_future();
  asio::post(raw->io, [raw, first] {
    raw->commands = std::make_shared<Connection>(raw->io, raw->opts, "commands");
    raw->commands->SetOnLost([raw] {
      raw->connected = false;
      metrics::RedisConnected(false);
    });
    raw->commands->Start(
        [raw] {
          raw->connected = true;
          metrics::RedisConnected(true);
          raw->flushConfirmations();
        }, [first](Status st) { first->set_value(st); });
  });
  // The connection's own timers end the attempt; this bound only guards against a stuck thread.
  auto bound = raw->opts.connectTimeout + raw->opts.commandTimeout + std::chrono::seconds(1);
  if (result.wait_for(bound) != std::future_status::ready)
    return Error(ErrorKind::kTimedOut, "redis: connect timed out");
  Status st = result.get();
  if (!st) return st.error();
  // From now on the command connection reconnects on its own after failures.
  return client;
}

void Client::Exec(std::vector<Command> cmds, Callback done, std::optional<Clock::duration> timeout) {
  auto deadline = impl_->deadline(timeout);
  done = metrics::TrackRedisCommands(std::move(done), cmds.size());
  auto* impl = impl_.get();
  bool post;
  {
    std::unique_lock lk(impl->outMu);
    // Callers faster than the io thread: refused here, as the connection refuses past its cap.
    if (impl->outboxCommands + cmds.size() > impl->opts.maxPendingCommands) {
      lk.unlock();
      return done(Error(ErrorKind::kUnavailable, "redis: too many commands in flight"));
    }
    impl->outboxCommands += cmds.size();
    impl->outbox.push_back(Impl::Queued{std::move(cmds), deadline, std::move(done)});
    post = !std::exchange(impl->flushPosted, true);
  }
  // One wake-up takes everything handed over until it runs.
  if (post) asio::post(impl->io, [impl] { impl->takeOutbox(); });
}

void Client::Send(std::vector<Command> cmds) {
  Exec(std::move(cmds), [](Result<Replies>) {});
}

Result<Client::Replies> Client::Pipeline(std::vector<Command> cmds, std::optional<Clock::duration> timeout) {
  if (std::this_thread::get_id() == impl_->thread.get_id())
    return Error(ErrorKind::kInternal, "redis: blocking call on the client's own thread");
  auto p = std::make_shared<std::promise<Result<Replies>>>();
  auto f = p->get_future();
  auto deadline = impl_->deadline(timeout);
  Exec(std::move(cmds), [p](Result<Replies> r) { p->set_value(std::move(r)); }, deadline - Clock::now());
  // The connection answers by the deadline; the margin only covers a stuck io thread.
  if (f.wait_until(deadline + std::chrono::seconds(1)) != std::future_status::ready)
    return Error(ErrorKind::kTimedOut, "redis: command timed out");
  auto r = f.get();
  if (!r.ok()) return r;
  if (auto st = CheckReplies(*r); !st) return st.error();
  return r;
}

Result<Reply> Client::Call(Command cmd, std::optional<Clock::duration> timeout) {
  std::vector<Command> cmds;
  cmds.push_back(std::move(cmd));
  auto r = Pipeline(std::move(cmds), timeout);
  if (!r.ok()) return r.error();
  return std::move(r->front());
}

uint64_t Client::Subscribe(const std::string& channel, std::function<void(const std::string&)> onMessage,
                           std::function<void()> onSubscribed) {
  auto* impl = impl_.get();
  std::lock_guard lk(impl->subsMu);
  uint64_t id = impl->nextId++;
  auto confirmed = onSubscribed;
  impl->waiters.emplace(id, Impl::Waiter{channel, std::move(onMessage), std::move(onSubscribed)});
  // Posted under the lock, so SUBSCRIBE and UNSUBSCRIBE of one channel leave in table order.
  if (impl->channels[channel]++ == 0) {
    asio::post(impl->io, [impl, channel] {
      impl->ensureSubscriber();
      impl->subscriber->Write({{"SUBSCRIBE", channel}});
    });
  } else if (confirmed) {
    // Already held: confirmed now, or the confirmation still to come tells this holder too.
    asio::post(impl->io, [impl, channel, confirmed] {
      if (impl->confirmed.count(channel)) impl->confirm({confirmed});
    });
  }
  return id;
}

void Client::Unsubscribe(uint64_t id) {
  auto* impl = impl_.get();
  std::lock_guard lk(impl->subsMu);
  auto it = impl->waiters.find(id);
  if (it == impl->waiters.end()) return;
  std::string channel = std::move(it->second.channel);
  impl->waiters.erase(it);
  auto c = impl->channels.find(channel);
  if (c != impl->channels.end() && --c->second == 0) {
    impl->channels.erase(c);
    asio::post(impl->io, [impl, channel] {
      impl->confirmed.erase(channel);
      if (impl->subscriber) impl->subscriber->Write({{"UNSUBSCRIBE", channel}});
    });
  }
}

uint64_t Client::SubscribePattern(const std::string& pattern,
                                  std::function<void(const std::string&, const std::string&)> onMessage,
                                  std::function<void()> onSubscribed, std::function<void()> onLost) {
  auto* impl = impl_.get();
  std::lock_guard lk(impl->subsMu);
  uint64_t id = impl->nextId++;
  auto confirmed = onSubscribed;
  impl->patternWaiters.emplace(
      id, Impl::PatternWaiter{pattern, std::move(onMessage), std::move(onSubscribed), std::move(onLost)});
  if (impl->patterns[pattern]++ == 0) {
    asio::post(impl->io, [impl, pattern] {
      impl->ensureSubscriber();
      impl->subscriber->Write({{"PSUBSCRIBE", pattern}});
    });
  } else if (confirmed) {
    asio::post(impl->io, [impl, pattern, confirmed] {
      if (impl->confirmedPatterns.count(pattern)) impl->confirm({confirmed});
    });
  }
  return id;
}

void Client::UnsubscribePattern(uint64_t id) {
  auto* impl = impl_.get();
  std::lock_guard lk(impl->subsMu);
  auto it = impl->patternWaiters.find(id);
  if (it == impl->patternWaiters.end()) return;
  std::string pattern = std::move(it->second.pattern);
  impl->patternWaiters.erase(it);
  auto p = impl->patterns.find(pattern);
  if (p != impl->patterns.end() && --p->second == 0) {
    impl->patterns.erase(p);
    asio::post(impl->io, [impl, pattern] {
      impl->confirmedPatterns.erase(pattern);
      if (impl->subscriber) impl->subscriber->Write({{"PUNSUBSCRIBE", pattern}});
    });
  }
}

size_t Client::SubscribedChannels() const {
  std::lock_guard lk(impl_->subsMu);
  return impl_->channels.size();
}

bool Client::Connected() const { return impl_->connected; }

const Options& Client::options() const { return impl_->opts; }

asio::any_io_executor Client::executor() const { return impl_->io.get_executor(); }

}  // namespace quivra::storage::redis

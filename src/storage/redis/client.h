#pragma once
// The Redis client shared by every storage of type "redis" in one process.
//
// One command connection carries every command: commands handed over by other threads are
// collected and leave together in one write (one wake-up of the io thread per batch, not per
// command), commands queued while a write is in progress leave in the next write (pipelining), and
// replies are matched to them in order. A second connection,
// opened on the first subscription, carries the publish-subscribe channels that local waiters hold:
// a channel is subscribed while at least one waiter holds it, and a message wakes exactly its
// waiters. Both connections speak RESP2 (hiredis's reader and command formatter), authenticate and
// select the database on every (re)connect, and reconnect with backoff after a failure; the
// subscriber subscribes again to what it held.
//
// Every command has a deadline (Options::commandTimeout unless the caller gives one): its callback
// runs by then, with a timed-out error if no reply came. While a connection is down, commands fail at
// once (kind kUnavailable) instead of waiting for it.
//
// Threads: the connections live on one io thread owned by the client. Every public method is
// thread-safe. Callbacks of Exec and of subscriptions run on that io thread (an Exec refused at
// once calls back on the caller's thread) and must not block;
// the blocking calls (Call, Pipeline) are for worker threads and refuse to run on the client's own
// thread; coroutines use AsyncPipeline, which resumes them on their own executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/redis/reply.h"
#include "util/error.h"

namespace quivra::storage::redis {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 6379;
  std::string username;  // AUTH with user name and password when both are set; password alone otherwise
  std::string password;
  int64_t db = 0;        // SELECT when not 0
  std::chrono::milliseconds commandTimeout{3000};
  std::chrono::milliseconds connectTimeout{3000};
  std::chrono::milliseconds minBackoff{100};  // first reconnect delay, doubled per failure up to maxBackoff
  std::chrono::milliseconds maxBackoff{2000};
  size_t maxPendingCommands = 100000;      // commands awaiting replies; more fail with kUnavailable
  size_t maxReplyBytes = size_t(64) << 20; // unparsed input per connection; more drops the connection
};

// "host:port", "host" (port 6379) or "[v6]:port".
Result<Options> ParseAddr(const std::string& addr);

class Client {
 public:
  using Clock = std::chrono::steady_clock;
  using Replies = std::vector<Reply>;
  // Replies in command order (error replies included as kError values), or the transport error.
  using Callback = std::function<void(Result<Replies>)>;

  // Connects, authenticates, selects the database and sends "PING", all within the connect and
  // command timeouts; the error otherwise.
  static Result<std::shared_ptr<Client>> Connect(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the commands in one write; `done` runs once on the io thread, or at once on the caller's
  // thread when `maxPendingCommands` commands already wait to be handed to the connection.
  void Exec(std::vector<Command> cmds, Callback done, std::optional<Clock::duration> timeout = std::nullopt);
  // Fire and forget: sent when connected, its result ignored.
  void Send(std::vector<Command> cmds);

  // Blocking forms for worker threads. An error reply of any command fails the whole call with
  // Redis's text.
  Result<Replies> Pipeline(std::vector<Command> cmds, std::optional<Clock::duration> timeout = std::nullopt);
  Result<Reply> Call(Command cmd, std::optional<Clock::duration> timeout = std::nullopt);

  // For coroutines: `co_await client.AsyncPipeline(cmds, asio::use_awaitable)` yields
  // Result<Replies> (error replies stay values, as in Exec). The handler runs on its own executor.
  template <class Token>
  auto AsyncPipeline(std::vector<Command> cmds, Token&& token) {
    return boost::asio::async_initiate<Token, void(Result<Replies>)>(
        [this](auto handler, std::vector<Command> c) {
          auto ex = boost::asio::get_associated_executor(handler, executor());
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          Exec(std::move(c), [ex, h](Result<Replies> r) {
            boost::asio::post(ex, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
          });
        },
        token, std::move(cmds));
  }

  // Calls `onMessage` (on the io thread) for every message published on `channel` while the
  // subscription is held. Messages published before Redis confirms the subscription, or while
  // the subscriber connection is down, are not seen: `onSubscribed` runs (on the io thread, once
  // the command connection is up too) each time the subscription is confirmed, first and after
  // every reconnect, so that the holder can check what it waits for. Returns the id for
  // Unsubscribe.
  uint64_t Subscribe(const std::string& channel, std::function<void(const std::string& message)> onMessage,
                     std::function<void()> onSubscribed = nullptr);
  void Unsubscribe(uint64_t id);

  // The same for every channel matching `pattern` (PSUBSCRIBE glob syntax): `onMessage` gets the
  // channel and the message. `onLost` runs (on the io thread) when the subscriber connection is
  // lost: until `onSubscribed` runs again, messages may be missed.
  uint64_t SubscribePattern(const std::string& pattern,
                            std::function<void(const std::string& channel, const std::string& message)> onMessage,
                            std::function<void()> onSubscribed = nullptr, std::function<void()> onLost = nullptr);
  void UnsubscribePattern(uint64_t id);

  // Channels this process holds, patterns not counted (for tests and metrics).
  size_t SubscribedChannels() const;
  // True while the command connection is up.
  bool Connected() const;
  const Options& options() const;
  boost::asio::any_io_executor executor() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The first error of a reply list as an Error, or Ok.
Status CheckReplies(const std::vector<Reply>& replies);

}  // namespace quivra::storage::redis

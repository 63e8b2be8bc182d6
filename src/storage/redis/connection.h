#pragma once
// One connection to Redis, living on the client's io thread (every member function must be called
// there). It connects, authenticates and selects the database, then stays up: after a failure it
// fails what is in flight and connects again with backoff. Commands are written in batches and
// replies matched in order; a connection given a push handler (the subscriber) hands every reply
// after the handshake to it instead.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/redis/client.h"

struct redisReader;

namespace quivra::storage::redis {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;
  using PushHandler = std::function<void(Reply)>;
  // Runs after every successful (re)connect, once the handshake is done.
  using ReadyHandler = std::function<void()>;
  // Runs once for the first connection attempt: Ok or why it failed.
  using FirstHandler = std::function<void(Status)>;

  Connection(boost::asio::io_context& io, const Options& opts, std::string name, PushHandler push = nullptr);
  ~Connection();

  void Start(ReadyHandler onReady, FirstHandler onFirst);
  // Runs when a ready connection is lost.
  void SetOnLost(std::function<void()> fn) { onLost_ = std::move(fn); }
  void Stop();
  bool Ready() const { return state_ == State::kReady; }
  const Error& LastError() const { return lastError_; }

  // Queues the commands; `done` runs once, by the deadline at the latest. With `write` false
  // they wait for the next Flush (or the next write already due), so that a batch handed over
  // together leaves in one write.
  void Exec(std::vector<Command> cmds, Clock::time_point deadline, Client::Callback done, bool write = true);
  // Starts writing what is queued unless a write is in progress (it takes the rest when done).
  void Flush();
  // Writes the commands without waiting for replies (subscriber).
  void Write(const std::vector<Command>& cmds);

 private:
  enum class State { kIdle, kConnecting, kHandshake, kReady, kStopped };
  struct Pending {
    size_t expected;
    Client::Replies replies;
    Clock::time_point deadline;
    Clock::time_point sent;
    Client::Callback done;  // empty once answered
  };

  void connect();
  void handshake();
  void fail(const std::string& why);
  void scheduleReconnect();
  void enqueue(const std::vector<Command>& cmds, bool write = true);
  void doWrite();
  void doRead();
  void onReply(Reply r);
  void sweep();
  void armSweep();

  boost::asio::io_context& io_;
  const Options opts_;
  const std::string name_;
  PushHandler push_;
  ReadyHandler onReady_;
  FirstHandler onFirst_;
  std::function<void()> onLost_;

  State state_ = State::kIdle;
  uint64_t gen_ = 0;  // connection attempt; handlers of older attempts do nothing
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer connectTimer_;
  boost::asio::steady_timer reconnectTimer_;
  boost::asio::steady_timer sweepTimer_;
  bool sweepArmed_ = false;
  std::chrono::milliseconds backoff_;
  Error lastError_{ErrorKind::kUnavailable, "redis: not connected"};

  redisReader* reader_ = nullptr;
  std::vector<char> readBuf_;
  std::string out_;      // formatted commands waiting for the next write
  std::string writing_;  // the write in progress
  bool writeBusy_ = false;
  std::deque<Pending> inflight_;
  size_t inflightCommands_ = 0;
};

}  // namespace quivra::storage::redis

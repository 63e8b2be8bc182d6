#pragma once
// The table of standalone SSE streams: at most one per session, each with a bounded message queue
// between its enqueuers (pinger, notifier) and the writer loop of the GET that opened it.
// Thread-safe. Lock order: the table's `streamsMutex_`, then a stream's `mu_`.
#include <boost/json/value.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace quivra::server {

struct Message {
  std::string EventId;      // empty on standalone streams
  boost::json::value Data;  // a string payload is sent as it is, anything else as JSON
};

class Stream {
 public:
  Stream(std::string id, std::string sessionId, size_t capacity);

  const std::string Id;
  const std::string Type = "standalone";
  const std::string SessionId;

  // Waits for room while the queue is full; fails with "stream is closed" once it is closed
  // (also while waiting). With capacity 0 it waits until the writer has taken the message.
  Status Enqueue(std::shared_ptr<Message> m);

  enum class Wake { kMessage, kClosed, kStopped };
  // Blocks until a message arrives (returned in `out`), the queue is closed, or one of the two
  // contexts ends (kStopped).
  Wake Next(const Context& sessionDone, const Context& requestCtx, std::shared_ptr<Message>* out);

  bool Closed() const;
  // Closes the queue and wakes every waiter; the table calls it under its write lock.
  void close();

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Message>> messages_;
  uint64_t taken_ = 0;   // messages the writer has taken, for rendezvous enqueues
  uint64_t pushed_ = 0;
  bool closed_ = false;
};

class StreamsStorage {
 public:
  // Fails with "standalone stream is already present" when the session has one.
  Result<std::shared_ptr<Stream>> CreateStandaloneStream(const std::string& sessionId, size_t capacity);
  // Fails with NotFoundError() when the session has none.
  Result<std::shared_ptr<Stream>> GetStandaloneStream(const std::string& sessionId);
  // Closes the stream's queue and removes it. Never fails.
  Status DeleteStream(const std::shared_ptr<Stream>& stream);

  static const std::string& NotFoundError();

 private:
  std::shared_mutex streamsMutex_;
  std::map<std::string, std::shared_ptr<Stream>> streams_;  // session id -> stream
};

}  // namespace quivra::server

#pragma once
// The table of standalone SSE streams: at most one per session, each with a bounded message queue
// between its enqueuers (pinger, notifier) and the open answer of the GET that opened it.
// Thread-safe. Lock order: the table's `streamsMutex_`, then a stream's `mu_`.
#include <boost/json/value.hpp>
#include <functional>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace quivra::server {

struct Message {
  std::string EventId;      // empty on standalone streams
  boost::json::value Data;  // a string payload is sent as it is, anything else as JSON
};

// A standalone stream's queue. No thread waits on it: the GET that opened the stream attaches a
// writer, to which messages are handed in order as soon as fewer than `capacity` are unsent
// (capacity 0: one at a time, and an enqueue completes once its message is written).
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::string id, std::string sessionId, size_t capacity);

  const std::string Id;
  const std::string Type = "standalone";
  const std::string SessionId;

  // Hands one message to the writer; `written` must be called once it has left or failed, from
  // any thread but never from within the call. Returning false means it could not be written
  // (nothing will call `written`). Called with the stream's lock held: it must not block or call
  // back into the stream.
  using Writer = std::function<bool(const Message& m, std::function<void()> written)>;

  // Never waits. `done` runs once the message is queued (capacity 0: once it is written), or with
  // "stream is closed"; on the calling thread or later on whichever thread frees room.
  void EnqueueAsync(std::shared_ptr<Message> m, std::function<void(Status)> done);
  // EnqueueAsync that waits for `done`. Not for io threads.
  Status Enqueue(std::shared_ptr<Message> m);

  // Starts delivery to `writer`; `onClose` runs once when the queue is closed (at once when it
  // already is).
  void Attach(Writer writer, std::function<void()> onClose);

  bool Closed() const;
  // Closes the queue: waiting enqueues fail, the writer is released and onClose runs (on the
  // calling thread, with no lock held).
  void close();

 private:
  struct Entry {
    std::shared_ptr<Message> m;
    std::function<void(Status)> done;
  };
  size_t room() const { return capacity_ == 0 ? 1 : capacity_; }
  // Under mu_: hands what fits to the writer and admits waiting enqueues; the completions to run
  // once mu_ is released go to `calls`.
  void pump(std::vector<std::function<void()>>& calls);
  void written(std::function<void(Status)> done);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Entry> queue_;  // not yet handed to the writer; the first room()-inFlight_ are admitted
  size_t inFlight_ = 0;      // handed to the writer, not yet written
  Writer writer_;
  std::function<void()> onClose_;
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

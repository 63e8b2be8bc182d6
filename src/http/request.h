#pragma once
// What a handler sees of one HTTP request, and how it answers.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "util/context.h"
#include "util/error.h"

namespace quivra::http {

struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // as sent: path and query
  std::string path;        // decoded-free path part of the target
  std::string query;       // after '?', empty when none
  std::string host;        // "Host" header
  std::string remoteAddr;  // "ip:port" of the peer
  bool tls = false;
  Headers headers;
  std::string body;  // read whole before the handler runs (bounded by the server's body limit)
  // Cancelled when the server gives up on the request at shutdown, or by the handler's own means
  // (an explicit cancellation). A client going away does not cancel it: work it started goes on.
  Context ctx = Context::Background();
  // Cancelled when the client goes away (the connection closes while the handler runs).
  Context clientGone = Context::Background();
  // Cancelled when the server begins to shut down; long-lived answers (SSE streams) end on it so
  // that a graceful shutdown can complete.
  Context serverStopping = Context::Background();
};

// A streamed answer that outlives the handler that began it (an SSE stream). The connection stays
// with it until Close, the client going away, or the server shutting down; no thread is held
// meanwhile. Every method may be called from any thread and never blocks.
class StreamHandle {
 public:
  virtual ~StreamHandle() = default;
  // Sends `data` as one chunk, behind every earlier write; `done` (optional) runs on an io thread
  // once the bytes are handed to the socket or have failed, never from within Write. Fails at
  // once, without calling `done`, when the answer has ended.
  virtual Status Write(std::string data, std::function<void(Status)> done = {}) = 0;
  // Ends the answer (the terminating chunk goes out after the queued writes). Idempotent.
  virtual void Close() = 0;
  // True once the answer has ended or Close was called.
  virtual bool Closed() const = 0;
  // Runs `tick` on an io thread every `period` (the first time one period from now) until the
  // answer ends. `tick` must not block.
  virtual void Every(std::chrono::milliseconds period, std::function<void()> tick) = 0;
};

// The answer side. Handlers run on worker threads: every call may block until the bytes are
// handed to the socket. Not shared between threads without external locking.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the header was sent have no effect.
  virtual Headers& Header() = 0;
  // Records the status; the header goes out with the first Flush or when the handler returns.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (status 200 when WriteHeader was not called).
  virtual Status Write(std::string_view data) = 0;
  // Sends what is buffered now (the answer becomes a streamed, chunked one).
  virtual Status Flush() = 0;
  // False when the writer cannot stream incrementally.
  virtual bool CanFlush() const { return true; }
  virtual bool HeaderSent() const = 0;
  virtual int StatusCode() const = 0;
  // Like Flush, but lets the server coalesce: the buffered bytes go out with the next Flush, at
  // the end of the answer, or after a short delay (a few milliseconds), whichever comes first.
  // The answer is a streamed (chunked) one either way.
  virtual Status FlushSoon() { return Flush(); }
  // Sends the header and what is buffered, and hands the rest of the answer to the returned
  // handle; the handler then returns without ending it. `onClosed` runs once, on a worker thread,
  // after the answer has ended for whatever reason. Null when the writer cannot stream (the
  // handler answers normally then). After Detach the writer itself must not be used.
  virtual std::shared_ptr<StreamHandle> Detach(std::function<void()> onClosed) {
    (void)onClosed;
    return nullptr;
  }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A plain-text error answer: the text and a line end, "Content-Type: text/plain; charset=utf-8".
void TextError(ResponseWriter& w, std::string_view text, int status);

}  // namespace quivra::http

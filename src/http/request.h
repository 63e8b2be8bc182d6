#pragma once
// What a handler sees of one HTTP request, and how it answers.
#include <functional>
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
  // Cancelled when the client goes away or the server gives up on the request at shutdown.
  Context ctx = Context::Background();
  // Cancelled when the server begins to shut down; long-lived answers (SSE streams) end on it so
  // that a graceful shutdown can complete.
  Context serverStopping = Context::Background();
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
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A plain-text error answer: the text and a line end, "Content-Type: text/plain; charset=utf-8".
void TextError(ResponseWriter& w, std::string_view text, int status);

}  // namespace quivra::http

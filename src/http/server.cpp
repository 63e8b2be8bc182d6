// The only translation unit that includes Beast and Asio's SSL layer.
#include "http/server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "http/worker_pool.h"
#include "util/log.h"

namespace quivra::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

template <class Socket>
std::string peerAddress(const Socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string statusLine(int status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

// How long bytes flushed with FlushSoon may wait to be coalesced with later ones.
constexpr std::chrono::milliseconds kFlushSoonDelay{5};

std::string hexSize(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// A complete plain-text answer that closes the connection.
std::string closingAnswer(int status, std::string_view reason) {
  std::string body = std::to_string(status) + " " + std::string(reason) + "\n";
  return statusLine(status) + "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answer to a request that fails to parse; empty when the peer just went away or was too slow.
std::string cannedRefusal(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return closingAnswer(431, "Request Header Fields Too Large");
  if (ec == bhttp::error::body_limit) return closingAnswer(413, "Request Entity Too Large");
  // A time-out has closed the socket already (nothing can be answered).
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
      ec == asio::error::bad_descriptor || ec == asio::ssl::error::stream_truncated)
    return {};
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category())
    return closingAnswer(400, "Bad Request");
  return {};
}

// Gives the parser what the buffer holds and drops what it took; "needs more" is no error. The
// parser throws on some oversized input (a field beyond 64 KiB in a trailer): that refuses the
// request like any field over the limit.
size_t feedParser(bhttp::request_parser<bhttp::string_body>& parser, beast::flat_buffer& buffer, error_code& ec) {
  size_t used = 0;
  try {
    used = parser.put(buffer.data(), ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  }
  buffer.consume(used);
  if (ec == bhttp::error::need_more) ec = {};
  return used;
}

// Framing rules the parser leaves to us: exactly one Host in HTTP/1.1, and a body framed by
// chunked coding must have it last. Empty when the header is acceptable.
std::string framingProblem(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& hdr = parser.get();
  size_t hosts = hdr.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && hdr.version() >= 11)) return "exactly one Host header is required";
  auto te = hdr.find(bhttp::field::transfer_encoding);
  if (te != hdr.end()) {
    if (hdr.count(bhttp::field::transfer_encoding) > 1 || hdr.count(bhttp::field::content_length) > 0)
      return "conflicting body framing";
    std::string_view v = te->value();
    auto comma = v.rfind(',');
    std::string_view last = comma == std::string_view::npos ? v : v.substr(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    if (!beast::iequals(last, "chunked")) return "the last transfer coding must be chunked";
  }
  return {};
}

}  // namespace

// The part of a connection the response writer and detached answers use.
class ConnSink {
 public:
  virtual ~ConnSink() = default;
  // Queues `data` behind the connection's earlier writes and returns; it waits only while too
  // much is still unsent, so a slow reader cannot make the queue grow without bound. An error
  // from an earlier write is returned (and sticks). Worker threads only.
  virtual error_code writeQueued(std::string data) = 0;
  // Queues `data` without ever waiting; `done` (optional) runs on the strand with the outcome.
  // Any thread.
  virtual void writeAsync(std::string data, std::function<void(error_code)> done) = 0;
  // Runs `fn` on the connection's strand, after everything posted before it.
  virtual void post(std::function<void()> fn) = 0;
  // Strand only: a repeating timer that runs `tick` until cancelTickers.
  virtual void addTicker(std::chrono::milliseconds period, std::function<void()> tick) = 0;
  virtual void cancelTickers() = 0;
  // Strand only: wakes the connection's coroutine.
  virtual void notify() = 0;
  // Any thread: when nothing is queued or being written, writes as much of `data` as the socket
  // takes at once, without waiting, and returns how much that was (0 when it wrote nothing).
  virtual size_t sendNow(std::string_view data) = 0;
  // Bytes queued and not yet taken by the socket. Any thread.
  virtual size_t queuedBytes() const = 0;
};

namespace {

std::string chunk(std::string_view data) {
  std::string out = hexSize(data.size());
  out.reserve(out.size() + data.size() + 4);
  out += "\r\n";
  out += data;
  out += "\r\n";
  return out;
}

// The handle of a detached answer. `closed_` may be read from any thread; `ended_` and
// `finished_` belong to the connection's strand.
class DetachedAnswer final : public StreamHandle, public std::enable_shared_from_this<DetachedAnswer> {
 public:
  DetachedAnswer(std::weak_ptr<ConnSink> conn, bool head, size_t maxQueued, std::function<void()> onClosed)
      : conn_(std::move(conn)), head_(head), maxQueued_(maxQueued), onClosed_(std::move(onClosed)) {}

  Status Write(std::string data, std::function<void(Status)> done) override {
    if (closed_.load()) return Error("write on a closed stream");
    auto c = conn_.lock();
    if (!c) return Error("write on a closed stream");
    // A client that does not read its stream is let go rather than buffered for without end.
    if (c->queuedBytes() + data.size() > maxQueued_) {
      Close();
      return Error("stream closed: the client is not reading");
    }
    if (head_ || data.empty()) data.clear();
    else data = chunk(data);
    c->post([self = shared_from_this(), c, data = std::move(data), done = std::move(done)]() mutable {
      if (self->ended_) {
        if (done) done(Error("write on a closed stream"));
        return;
      }
      c->writeAsync(std::move(data), [done = std::move(done)](error_code ec) {
        if (done) done(ec ? Status(Error(ec.message())) : Ok());
      });
    });
    return Ok();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    if (auto c = conn_.lock()) c->post([self = shared_from_this(), c] { self->terminate(*c); });
  }

  bool Closed() const override { return closed_.load(); }

  void Every(std::chrono::milliseconds period, std::function<void()> tick) override {
    if (closed_.load()) return;
    if (auto c = conn_.lock())
      c->post([self = shared_from_this(), c, period, tick = std::move(tick)]() mutable {
        if (!self->ended_) c->addTicker(period, std::move(tick));
      });
  }

  // Strand only. Queues the terminating chunk after every earlier write; finished() once sent.
  void terminate(ConnSink& c) {
    if (ended_) return;
    ended_ = true;
    c.writeAsync(head_ ? std::string() : std::string("0\r\n\r\n"), [self = shared_from_this(), &c](error_code) {
      self->finished_ = true;
      c.notify();
    });
  }
  // Strand only: the answer is over (the client went away or the terminator was written).
  void markEnded() {
    closed_ = true;
    ended_ = true;
    finished_ = true;
  }
  bool finished() const { return finished_; }
  std::function<void()> takeOnClosed() { return std::move(onClosed_); }

 private:
  std::weak_ptr<ConnSink> conn_;
  const bool head_;
  const size_t maxQueued_;
  std::function<void()> onClosed_;
  std::atomic<bool> closed_{false};
  bool ended_ = false;
  bool finished_ = false;
};

}  // namespace

namespace {

// The writer a handler gets. The handler's thread uses it; the connection's strand only takes
// bytes that FlushSoon left pending (`mu_` guards the buffers and the header state).
class ConnWriter final : public ResponseWriter {
 public:
  // `onStrand`: the handler runs on the connection's strand (it never waits), so nothing may wait
  // for the strand; every flushed byte then goes out with the rest of the answer at its end.
  ConnWriter(std::shared_ptr<ConnSink> sink, bool head, bool close, bool onStrand = false,
             size_t maxStreamQueue = 8 << 20)
      : sink_(std::move(sink)), head_(head), close_(close), onStrand_(onStrand), maxStreamQueue_(maxStreamQueue) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    std::lock_guard lk(mu_);
    if (status_ == 0) status_ = status;
  }
  Status Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    if (status_ == 0) status_ = 200;
    if (failed_) return Error("write on a closed connection");
    buffer_.append(data);
    return Ok();
  }
  Status Flush() override {
    std::lock_guard lk(mu_);
    if (status_ == 0) status_ = 200;
    if (failed_) return Error("write on a closed connection");
    takeBuffered();
    if (pending_.empty() || onStrand_) return Ok();
    std::string out = std::move(pending_);
    pending_.clear();
    return send(std::move(out));
  }
  Status FlushSoon() override {
    std::lock_guard lk(mu_);
    if (status_ == 0) status_ = 200;
    if (failed_) return Error("write on a closed connection");
    takeBuffered();
    // A handler that already ran past the delay is a slow one: nothing to coalesce with.
    if (!late_.load() || pending_.empty()) return Ok();
    std::string out = std::move(pending_);
    pending_.clear();
    return send(std::move(out));
  }
  bool HeaderSent() const override {
    std::lock_guard lk(mu_);
    return headerSent_;
  }
  int StatusCode() const override {
    std::lock_guard lk(mu_);
    return status_ == 0 ? 200 : status_;
  }
  std::shared_ptr<StreamHandle> Detach(std::function<void()> onClosed) override {
    if (onStrand_) return nullptr;  // a handler that never waits has no long-lived answer
    if (auto st = Flush(); !st) return nullptr;
    std::lock_guard lk(mu_);
    detached_ = std::make_shared<DetachedAnswer>(sink_, head_, maxStreamQueue_, std::move(onClosed));
    return detached_;
  }

  // Strand, once the handler has run for the coalescing delay: sends what FlushSoon left pending;
  // later FlushSoon calls send at once. False when the handler's thread held the writer (try
  // again shortly).
  bool sendPending() {
    late_ = true;
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return false;
    if (!pending_.empty()) sink_->writeAsync(std::move(pending_), nullptr);
    pending_.clear();
    return true;
  }

  // The bytes that complete the answer once the handler returned (empty when nothing is left, the
  // connection failed or the answer was detached). The caller writes them without waiting on the
  // handler's thread.
  std::string finishBytes() {
    std::lock_guard lk(mu_);
    if (failed_ || detached_) return "";
    if (status_ == 0) status_ = 200;
    if (!headerSent_) {
      bool bodyless = status_ == 204 || status_ == 304 || status_ < 200;
      if (!bodyless) {
        if (!buffer_.empty() && !headers_.Has("Content-Type"))
          headers_.Set("Content-Type", "text/plain; charset=utf-8");
        headers_.Set("Content-Length", std::to_string(buffer_.size()));
      }
      std::string out = serializeHeader();
      if (!head_ && !bodyless) out += buffer_;
      headerSent_ = true;
      buffer_.clear();
      return out;
    }
    std::string out = std::move(pending_);
    pending_.clear();
    if (!head_) {
      if (!buffer_.empty()) out += chunk(buffer_);
      out += "0\r\n\r\n";
    }
    buffer_.clear();
    return out;
  }
  void markFailed() {
    std::lock_guard lk(mu_);
    failed_ = true;
  }
  bool failed() const {
    std::lock_guard lk(mu_);
    return failed_;
  }
  std::shared_ptr<DetachedAnswer> detached() const {
    std::lock_guard lk(mu_);
    return detached_;
  }

 private:
  // Under mu_: moves the header (first time) and the buffered body, as a chunk, to pending_.
  void takeBuffered() {
    if (!headerSent_) {
      headers_.Del("Content-Length");
      if (!head_) headers_.Set("Transfer-Encoding", "chunked");
      pending_ += serializeHeader();
      headerSent_ = true;
    }
    if (!buffer_.empty() && !head_) pending_ += chunk(buffer_);
    buffer_.clear();
  }
  std::string serializeHeader() {
    std::string out = statusLine(status_);
    if (!headers_.Has("Date")) headers_.Set("Date", httpDate());
    if (close_) headers_.Set("Connection", "close");
    for (const auto& [k, v] : headers_.Entries()) {
      out += k;
      out += ": ";
      // Line breaks in values would split the header block.
      for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }
  Status send(std::string out) {
    auto ec = sink_->writeQueued(std::move(out));
    if (ec) {
      failed_ = true;
      return Error(ec.message());
    }
    return Ok();
  }

  std::shared_ptr<ConnSink> sink_;
  const bool head_;
  const bool close_;
  const bool onStrand_;
  const size_t maxStreamQueue_;
  Headers headers_;
  mutable std::mutex mu_;
  int status_ = 0;
  std::string buffer_;   // written, not yet flushed
  std::string pending_;  // wire bytes flushed "soon", not yet sent
  bool headerSent_ = false;
  bool failed_ = false;
  std::atomic<bool> late_{false};  // the handler has run longer than the coalescing delay
  std::shared_ptr<DetachedAnswer> detached_;
};

}  // namespace

namespace {
template <class Stream>
class Conn;
}  // namespace

struct Server::Impl {
  ServerOptions options;
  Handler handler;
  // One io_context per io thread: a connection lives on one of them, so its reads, handler (when
  // inline) and writes never hand work to another thread.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  size_t nextIoc = 0;  // acceptor's strand only
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<asio::ssl::context> ssl;
  std::optional<tcp::acceptor> acceptorHolder;
  tcp::acceptor& acceptor;
  std::vector<std::thread> threads;
  std::atomic<bool> ioStopped{false};

  // Connections and requests in progress. Guarded by `mu`.
  std::mutex mu;
  std::condition_variable cv;
  uint64_t nextId = 0;
  struct ConnEntry {
    std::function<void()> closeIfIdle;  // posts to the connection's strand
    std::function<void(std::chrono::steady_clock::time_point)> closeIfLate;
  };
  std::map<uint64_t, ConnEntry> conns;
  std::map<std::string, size_t> perPeer;  // open connections by peer IP address
  size_t maxConnections = 0;              // the option, within the open-file limit
  std::map<uint64_t, Context> active;     // request contexts of handlers running now
  std::atomic<bool> overloadLogged{false};
  std::atomic<bool> stopping{false};
  Context stoppingCtx = Context::Background().WithCancel();
  // Declared last so that it is joined first, while everything its jobs use still exists.
  WorkerPool pool;

  explicit Impl(ServerOptions o, Handler h)
      : options(std::move(o)),
        handler(std::move(h)),
        iocs(makeContexts(options.ioThreads)),
        acceptor(acceptorHolder.emplace(asio::make_strand(*iocs[0]))),
        pool(options.workerThreads, options.maxQueuedRequests, options.workerIdleTimeout) {}

  static std::vector<std::unique_ptr<asio::io_context>> makeContexts(size_t n) {
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (size_t i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>());
    return out;
  }

  // Runs the handler and returns the bytes that complete its answer, less what the socket took at
  // once: when nothing is queued ahead of them they are written from the calling thread, so that
  // the client need not wait for an io thread.
  std::shared_ptr<std::string> runHandler(ConnWriter& writer, Request& req, ConnSink& conn, const Handler& handle) {
    try {
      handle(writer, req);
    } catch (const std::exception& e) {
      log::Err("Unhandled exception in HTTP handler", {{"error", std::string(e.what())}});
    } catch (...) {
      log::Err("Unhandled exception in HTTP handler");
    }
    auto tail = std::make_shared<std::string>(writer.finishBytes());
    if (size_t sent = conn.sendNow(*tail)) tail->erase(0, sent);
    return tail;
  }

  asio::awaitable<void> acceptLoop();
  // Closes connections whose read or write deadline has passed, a few times a second.
  asio::awaitable<void> sweepLoop();
  template <class Stream>
  asio::awaitable<void> serveConn(std::shared_ptr<Stream> stream, uint64_t id, std::string peer, std::string peerIp);
  template <class Stream>
  asio::awaitable<void> serveRequests(std::shared_ptr<Conn<Stream>> conn, const std::string& peer);
  template <class Stream>
  void startConn(std::shared_ptr<Stream> stream, tcp::socket::executor_type ex, std::string peer, std::string peerIp);
};

namespace {

template <class Stream>
tcp::socket& lowestSocket(Stream& s) {
  return beast::get_lowest_layer(s).socket();
}

// Per-connection state shared between the io coroutine and the worker running the handler.
template <class Stream>
class Conn final : public ConnSink, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  using Clock = std::chrono::steady_clock;

  Conn(std::shared_ptr<Stream> s, const std::atomic<bool>* ioStopped, std::chrono::milliseconds writeTimeout)
      : stream(std::move(s)), wake(stream->get_executor()), ioStopped_(ioStopped), writeTimeout_(writeTimeout) {}

  // Time limits are deadlines that a sweeper checks a few times a second (setting one costs a
  // store, not a timer): the read in progress must complete by the read deadline, the write in
  // progress by the write deadline, or the connection is closed.
  void readBy(Clock::time_point t) { readDeadline_ = t.time_since_epoch().count(); }
  void readWithoutLimit() { readDeadline_ = kNoDeadline; }
  void writeStarted() { writeDeadline_ = (Clock::now() + writeTimeout_).time_since_epoch().count(); }
  void writeEnded() { writeDeadline_ = kNoDeadline; }
  // Any thread: closes the connection (on its strand) when a deadline has passed.
  void closeIfLate(Clock::time_point now) {
    auto t = now.time_since_epoch().count();
    if (readDeadline_.load() > t && writeDeadline_.load() > t) return;
    readDeadline_ = kNoDeadline;
    writeDeadline_ = kNoDeadline;
    asio::post(stream->get_executor(), [self = this->shared_from_this()] {
      error_code ec;
      lowestSocket(*self->stream).close(ec);
      self->closed = true;
    });
  }

  size_t queuedBytes() const override { return pendingBytes_.load(); }

  void writeAsync(std::string data, std::function<void(error_code)> done) override {
    auto buf = std::make_shared<std::string>(std::move(data));
    pendingBytes_ += buf->size();
    asio::post(stream->get_executor(),
               [self = this->shared_from_this(), buf, done = std::move(done)]() mutable {
                 self->enqueueThen(std::move(buf), std::move(done));
               });
  }

  void post(std::function<void()> fn) override { asio::post(stream->get_executor(), std::move(fn)); }

  void addTicker(std::chrono::milliseconds period, std::function<void()> tick) override {
    auto timer = std::make_shared<asio::steady_timer>(stream->get_executor());
    tickers_.push_back(timer);
    armTicker(std::move(timer), period, std::make_shared<std::function<void()>>(std::move(tick)));
  }

  void cancelTickers() override {
    for (auto& t : tickers_) t->cancel();
    tickers_.clear();
  }

  bool writeFailed() const { return writeFailed_.load(); }

  size_t sendNow(std::string_view data) override {
    // Over TLS every byte goes through the stream's state on the strand.
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      return 0;
    } else {
      if (data.empty() || pendingBytes_.load() != 0 || writeFailed_.load()) return 0;
      ssize_t n = ::send(lowestSocket(*stream).native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
  }

  error_code writeQueued(std::string data) override {
    if (writeFailed_.load()) return asio::error::broken_pipe;
    auto buf = std::make_shared<std::string>(std::move(data));
    size_t pending = pendingBytes_.fetch_add(buf->size()) + buf->size();
    auto self = this->shared_from_this();
    if (pending <= kMaxPendingBytes) {
      asio::post(stream->get_executor(), [self, buf] { self->enqueueThen(buf, nullptr); });
      return {};
    }
    auto p = std::make_shared<std::promise<error_code>>();
    auto f = p->get_future();
    asio::post(stream->get_executor(),
               [self, buf, p] { self->enqueueThen(buf, [p](error_code ec) { p->set_value(ec); }); });
    // Once the io threads are gone nobody completes the write.
    while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      if (ioStopped_->load()) return asio::error::operation_aborted;
    return f.get();
  }

  // On the strand: writes `buf` after everything queued before it, then calls `done` (if any)
  // with the outcome. An empty buffer only waits for the writes before it.
  void enqueueThen(std::shared_ptr<std::string> buf, std::function<void(error_code)> done) {
    queue_.push_back({std::move(buf), std::move(done)});
    if (!writing_) startNext();
  }

  // Waits on the strand until `pred` holds; callbacks that change the state call notify().
  template <class Pred>
  asio::awaitable<void> waitUntil(Pred pred) {
    while (!pred()) {
      wake.expires_at(asio::steady_timer::time_point::max());
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  // Like waitUntil, but runs `onDelay` on the strand once `delay` has passed while waiting; when
  // it returns false it runs again a millisecond later.
  template <class Pred, class OnDelay>
  asio::awaitable<void> waitUntilOrDelay(Pred pred, std::chrono::milliseconds delay, OnDelay onDelay) {
    auto due = asio::steady_timer::clock_type::now() + delay;
    bool pending = true;
    while (!pred()) {
      wake.expires_at(pending ? due : asio::steady_timer::time_point::max());
      (void)co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
      if (pending && asio::steady_timer::clock_type::now() >= due) {
        if (onDelay()) pending = false;
        else due = asio::steady_timer::clock_type::now() + std::chrono::milliseconds(1);
      }
    }
  }
  void notify() override { wake.cancel(); }

  std::shared_ptr<Stream> stream;
  asio::steady_timer wake;
  beast::flat_buffer buffer;
  bool idle = true;
  bool closed = false;

 private:
  struct Pending {
    std::shared_ptr<std::string> buf;
    std::function<void(error_code)> done;
  };
  static constexpr size_t kMaxPendingBytes = 1 << 20;

  // On the strand: one async_write at a time, in queue order.
  void startNext() {
    while (!queue_.empty()) {
      if (failedEc_ || queue_.front().buf->empty()) {
        Pending item = std::move(queue_.front());
        queue_.pop_front();
        pendingBytes_ -= item.buf->size();
        if (item.done) item.done(failedEc_);
        continue;
      }
      writing_ = true;
      auto self = this->shared_from_this();
      auto buf = queue_.front().buf;
      // A peer that takes nothing for too long loses the connection: closing the socket fails this
      // write and every read, which ends the connection's coroutine.
      writeStarted();
      asio::async_write(*stream, asio::buffer(*buf), [self](error_code ec, size_t) {
        self->writeEnded();
        Pending item = std::move(self->queue_.front());
        self->queue_.pop_front();
        self->pendingBytes_ -= item.buf->size();
        if (ec && !self->failedEc_) {
          self->failedEc_ = ec;
          self->writeFailed_ = true;
        }
        self->writing_ = false;
        if (item.done) item.done(ec ? ec : self->failedEc_);
        self->startNext();
      });
      return;
    }
  }

  static void armTicker(std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds period,
                             std::shared_ptr<std::function<void()>> tick) {
    timer->expires_after(period);
    auto* t = timer.get();
    t->async_wait([timer = std::move(timer), period, tick = std::move(tick)](error_code ec) mutable {
      if (ec) return;
      (*tick)();
      armTicker(std::move(timer), period, std::move(tick));
    });
  }

  const std::atomic<bool>* ioStopped_;
  static constexpr int64_t kNoDeadline = INT64_MAX;
  const std::chrono::milliseconds writeTimeout_;
  std::atomic<int64_t> readDeadline_{kNoDeadline};   // steady-clock ticks
  std::atomic<int64_t> writeDeadline_{kNoDeadline};
  std::vector<std::shared_ptr<asio::steady_timer>> tickers_;  // strand only
  // Strand-only state of the write queue.
  std::deque<Pending> queue_;
  bool writing_ = false;
  error_code failedEc_;
  // Shared with the handler's thread.
  std::atomic<size_t> pendingBytes_{0};
  std::atomic<bool> writeFailed_{false};
};

}  // namespace

template <class Stream>
asio::awaitable<void> Server::Impl::serveConn(std::shared_ptr<Stream> stream, uint64_t id, std::string peer,
                                              std::string peerIp) {
  auto conn = std::make_shared<Conn<Stream>>(stream, &ioStopped, options.writeTimeout);
  {
    std::lock_guard lk(mu);
    std::weak_ptr<Conn<Stream>> weak = conn;
    auto ex = stream->get_executor();
    conns[id] = ConnEntry{[weak, ex] {
                            asio::post(ex, [weak] {
                              if (auto c = weak.lock(); c && c->idle && !c->closed) {
                                error_code ec;
                                lowestSocket(*c->stream).close(ec);
                                c->closed = true;
                              }
                            });
                          },
                          [weak](std::chrono::steady_clock::time_point now) {
                            if (auto c = weak.lock()) c->closeIfLate(now);
                          }};
  }
  // Nothing a peer sends may end the process: a fault while serving closes this connection only.
  try {
    co_await serveRequests(conn, peer);
  } catch (const std::exception& e) {
    log::Err("Connection closed after a fault", {{"error", std::string(e.what())}, {"remote_addr", peer}});
  } catch (...) {
    log::Err("Connection closed after a fault", {{"remote_addr", peer}});
  }
  {
    error_code ec;
    lowestSocket(*stream).shutdown(tcp::socket::shutdown_both, ec);
    lowestSocket(*stream).close(ec);
  }
  {
    std::lock_guard lk(mu);
    conns.erase(id);
    if (auto it = perPeer.find(peerIp); it != perPeer.end() && --it->second == 0) perPeer.erase(it);
  }
  cv.notify_all();
}

template <class Stream>
asio::awaitable<void> Server::Impl::serveRequests(std::shared_ptr<Conn<Stream>> conn, const std::string& peer) {
  auto& stream = conn->stream;
  const bool isTls = !std::is_same_v<Stream, beast::tcp_stream>;
  using Clock = std::chrono::steady_clock;

  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    conn->readBy(Clock::now() + options.headerTimeout);
    auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    conn->readWithoutLimit();
    if (ec) co_return;
  }

  auto writeNow = [&](std::string bytes) -> asio::awaitable<void> {
    conn->writeStarted();
    co_await asio::async_write(*stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    conn->writeEnded();
  };
  auto refuse = [&](std::string answer) -> asio::awaitable<void> { co_await writeNow(std::move(answer)); };

  while (!conn->closed && !stopping.load()) {
    conn->idle = true;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(options.maxHeaderBytes);
    parser.body_limit(options.maxBodyBytes);
    // A kept-alive connection waits for the next request for at most the idle time; once a
    // request has begun, its header must follow within the header time. The parser is fed here
    // rather than inside a composed read: it throws on some oversized input, and an exception
    // thrown in an io thread's handler would end the process; here it only refuses the request.
    error_code headerEc;
    bool begun = conn->buffer.size() > 0;
    conn->readBy(Clock::now() + (begun ? options.headerTimeout : options.idleTimeout));
    for (;;) {
      if (conn->buffer.size() > 0) {
        feedParser(parser, conn->buffer, headerEc);
        if (headerEc || parser.is_header_done()) break;
      }
      auto [rec, rn] = co_await stream->async_read_some(conn->buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
      conn->buffer.commit(rn);
      if (rec) {
        headerEc = rec == asio::error::eof && begun ? error_code(bhttp::error::partial_message) : rec;
        break;
      }
      if (!begun) {
        begun = true;
        conn->idle = false;
        conn->readBy(Clock::now() + options.headerTimeout);
      }
    }
    conn->idle = false;
    if (headerEc) {
      conn->readWithoutLimit();
      if (auto canned = cannedRefusal(headerEc); !canned.empty()) co_await refuse(std::move(canned));
      break;
    }
    if (auto problem = framingProblem(parser); !problem.empty()) {
      co_await refuse(closingAnswer(400, "Bad Request"));
      break;
    }
    auto fillHead = [&](Request& req, const auto& m) {
      req.method = std::string(m.method_string());
      req.target = std::string(m.target());
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      for (const auto& f : m) req.headers.Add(f.name_string(), std::string(f.value()));
      req.host = req.headers.Get("Host");
      req.remoteAddr = peer;
      req.tls = isTls;
    };
    // A request its header already refuses (a wrong token) is answered without reading its body.
    bool refusedEarly = false;
    if (options.refusedByHeader && !parser.is_done()) {
      Request head;
      fillHead(head, parser.get());
      head.ctx = Context::Background();
      refusedEarly = options.refusedByHeader(head);
    }
    if (!refusedEarly) {
      auto& hdr = parser.get();
      if (!parser.is_done() && beast::iequals(hdr[bhttp::field::expect], "100-continue")) {
        co_await writeNow("HTTP/1.1 100 Continue\r\n\r\n");
      }
    }
    // The body must keep coming at the minimum rate: its deadline grows with what it announced
    // (or, chunked, with what has arrived).
    bool bodyFailed = false;
    if (!refusedEarly) {
      const auto start = Clock::now();
      const uint64_t rate = std::max<uint64_t>(1, options.minBodyBytesPerSecond);
      const uint64_t announced = parser.content_length() ? *parser.content_length() : 0;
      uint64_t received = 0;
      // Fed like the header: a trailer field beyond 64 KiB makes the parser throw.
      bool needMore = conn->buffer.size() == 0;
      while (!parser.is_done()) {
        error_code ec2;
        if (needMore) {
          uint64_t budget = std::max(announced, received + 64 * 1024);
          conn->readBy(start + options.headerTimeout + std::chrono::milliseconds(budget * 1000 / rate));
          auto [rec, rn] = co_await stream->async_read_some(conn->buffer.prepare(64 * 1024),
                                                           asio::as_tuple(asio::use_awaitable));
          conn->buffer.commit(rn);
          received += rn;
          if (rec == asio::error::eof) parser.put_eof(ec2);
          else ec2 = rec;
        }
        if (!ec2) {
          size_t used = feedParser(parser, conn->buffer, ec2);
          // Read more when the parser took nothing or everything; otherwise feed it the rest.
          needMore = used == 0 || conn->buffer.size() == 0;
        }
        if (ec2) {
          conn->readWithoutLimit();
          if (auto canned = cannedRefusal(ec2); !canned.empty()) co_await refuse(std::move(canned));
          bodyFailed = true;
          break;
        }
      }
    }
    if (bodyFailed) break;
    conn->readWithoutLimit();

    auto msg = parser.release();
    auto req = std::make_shared<Request>();
    fillHead(*req, msg);
    if (!refusedEarly) req->body = std::move(msg.body());
    req->ctx = Context::Background().WithCancel();
    req->clientGone = Context::Background().WithCancel();
    req->serverStopping = stoppingCtx;
    // The unread body of a request refused early leaves the connection unusable.
    const bool keepAlive = msg.keep_alive() && !refusedEarly;

    // Handlers that never wait run right here on the connection's strand: no hand-off to a worker
    // and back, and the whole answer goes out in one write. So does the busy answer when every
    // worker is taken and the queue is full.
    auto runHere = [&](auto&& handle) -> asio::awaitable<bool> {
      auto writer = std::make_shared<ConnWriter>(conn, req->method == "HEAD", !keepAlive, true);
      auto tail = runHandler(*writer, *req, *conn, handle);
      if (!tail->empty()) {
        bool written = false;
        conn->enqueueThen(tail, [conn, writer, &written](error_code ec) {
          if (ec) writer->markFailed();
          written = true;
          conn->notify();
        });
        co_await conn->waitUntil([&] { return written; });
      }
      co_return !(writer->failed() || conn->writeFailed() || !keepAlive);
    };

    if (refusedEarly || (options.runsInline && options.runsInline(*req))) {
      bool keep = co_await runHere(handler);
      if (refusedEarly) {
        // Closing with the body still arriving would reset the connection and the client could
        // lose the answer: end our side, then read and drop what follows, briefly and bounded.
        error_code sec;
        lowestSocket(*stream).shutdown(tcp::socket::shutdown_send, sec);
        conn->buffer.consume(conn->buffer.size());
        conn->readBy(Clock::now() + std::chrono::seconds(2));
        for (size_t dropped = 0; !sec && dropped < (8u << 20);) {
          auto [rec, rn] = co_await stream->async_read_some(conn->buffer.prepare(64 * 1024),
                                                           asio::as_tuple(asio::use_awaitable));
          conn->buffer.consume(conn->buffer.size());
          dropped += rn;
          sec = rec;
        }
        break;
      }
      if (!keep) break;
      continue;
    }

    uint64_t reqId;
    {
      std::lock_guard lk(mu);
      reqId = ++nextId;
      active.emplace(reqId, req->ctx);
    }
    auto finishRequest = [&] {
      {
        std::lock_guard lk(mu);
        active.erase(reqId);
      }
      cv.notify_all();
    };

    bool handlerDone = false;
    auto writer = std::make_shared<ConnWriter>(conn, req->method == "HEAD", !keepAlive, false,
                                               options.maxStreamQueueBytes);
    auto ex = stream->get_executor();
    bool queued = pool.Submit([this, conn, req, writer, ex, &handlerDone] {
      // The last bytes go out after everything the handler flushed; the handler's thread does
      // not wait for the socket.
      auto tail = runHandler(*writer, *req, *conn, handler);
      asio::post(ex, [conn, writer, tail, &handlerDone] {
        conn->enqueueThen(tail, [conn, writer, &handlerDone](error_code ec) {
          if (ec) writer->markFailed();
          handlerDone = true;
          conn->notify();
        });
      });
    });
    if (!queued) {
      finishRequest();
      Handler busy = [this](ResponseWriter& w, Request& r) {
        if (options.busyAnswer) options.busyAnswer(w, r);
        else TextError(w, "server busy", 503);
      };
      if (!co_await runHere(busy)) break;
      continue;
    }

    // Client-gone detection: a read that completes while the handler runs. Bytes it gets (a
    // pipelined request) stay in the buffer for the next round. The handler's work goes on when
    // the client leaves; only its answer has nowhere to go.
    bool watching = true;
    bool clientGone = false;
    {
      auto mb = conn->buffer.prepare(4096);
      stream->async_read_some(mb, [conn, req, &watching, &clientGone](error_code rec, size_t rn) {
        conn->buffer.commit(rn);
        watching = false;
        if (rec && rec != asio::error::operation_aborted) {
          clientGone = true;
          req->clientGone.Cancel();
        }
        conn->notify();
      });
    }

    // Bytes a handler flushed "soon" go out within one period unless it sends them first.
    co_await conn->waitUntilOrDelay([&] { return handlerDone; }, kFlushSoonDelay, [&] { return writer->sendPending(); });

    if (auto answer = writer->detached()) {
      // A detached answer keeps the connection until it is closed, the client goes away, or the
      // server stops.
      auto closer = [answer] { answer->Close(); };
      uint64_t onGone = req->clientGone.OnCancel(closer);
      uint64_t onStop = stoppingCtx.OnCancel(closer);
      co_await conn->waitUntil([&] { return answer->finished() || clientGone; });
      req->clientGone.Unregister(onGone);
      stoppingCtx.Unregister(onStop);
      answer->markEnded();
      conn->cancelTickers();
      if (auto onClosed = answer->takeOnClosed()) {
        // Cleanup must run even when every worker is taken: then it runs here (it never waits
        // for the network).
        auto job = std::make_shared<std::function<void()>>(std::move(onClosed));
        if (!pool.Submit([job] { (*job)(); })) (*job)();
      }
    }

    if (watching) {
      error_code cec;
      lowestSocket(*stream).cancel(cec);
      co_await conn->waitUntil([&] { return !watching; });
    }
    finishRequest();
    if (clientGone || writer->failed() || conn->writeFailed() || !keepAlive) break;
  }
}

template <class Stream>
void Server::Impl::startConn(std::shared_ptr<Stream> stream, tcp::socket::executor_type ex, std::string peer,
                             std::string peerIp) {
  uint64_t id;
  {
    std::lock_guard lk(mu);
    id = ++nextId;
  }
  asio::co_spawn(ex, serveConn<Stream>(std::move(stream), id, std::move(peer), std::move(peerIp)),
                 [](std::exception_ptr e) {
                   if (e) log::Err("Connection coroutine ended with a fault");
                 });
}

asio::awaitable<void> Server::Impl::sweepLoop() {
  asio::steady_timer timer(acceptor.get_executor());
  std::vector<std::function<void(std::chrono::steady_clock::time_point)>> due;
  while (!stopping.load()) {
    timer.expires_after(std::chrono::milliseconds(250));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || stopping.load()) co_return;
    {
      std::lock_guard lk(mu);
      due.clear();
      due.reserve(conns.size());
      for (auto& [id, c] : conns) due.push_back(c.closeIfLate);
    }
    auto now = std::chrono::steady_clock::now();
    for (auto& f : due) f(now);
  }
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    auto& ioc = *iocs[nextIoc++ % iocs.size()];
    auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ioc), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || stopping.load() || !acceptor.is_open()) co_return;
      log::Err("Failed to accept a connection", {{"error", ec.message()}});
      asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    error_code pec;
    auto ep = sock.remote_endpoint(pec);
    if (pec) continue;  // already gone
    std::string peerIp = ep.address().to_string();
    bool admitted;
    {
      std::lock_guard lk(mu);
      auto& fromPeer = perPeer[peerIp];
      admitted = conns.size() < maxConnections && fromPeer < options.maxConnectionsPerPeer;
      if (admitted) ++fromPeer;
      else if (fromPeer == 0) perPeer.erase(peerIp);
    }
    if (!admitted) {
      if (!overloadLogged.exchange(true)) log::Warn("Connection limit reached: further connections are refused");
      error_code cec;
      sock.close(cec);
      continue;
    }
    overloadLogged = false;
    sock.set_option(tcp::no_delay(true), ec);
    std::string peer = peerAddress(sock);
    auto ex = sock.get_executor();
    if (ssl) {
      auto s = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(std::move(sock)), *ssl);
      startConn(std::move(s), ex, std::move(peer), std::move(peerIp));
    } else {
      auto s = std::make_shared<beast::tcp_stream>(std::move(sock));
      startConn(std::move(s), ex, std::move(peer), std::move(peerIp));
    }
  }
}

namespace {

// Runs an io thread's context. After handling something the thread keeps polling for `spin`
// before it sleeps: waking a sleeping thread costs tens of microseconds on a virtual machine, more
// than answering a quick request, and a client's next request often follows at once.
void runIo(asio::io_context& ioc, std::chrono::microseconds spin) {
  using Clock = std::chrono::steady_clock;
  if (spin.count() <= 0) spin = std::chrono::microseconds(0);
  while (!ioc.stopped()) {
    // A handler that throws must not end the process: log it and go on serving.
    try {
      auto until = Clock::now() + spin;
      while (Clock::now() < until) {
        if (ioc.poll() > 0) until = Clock::now() + spin;
        if (ioc.stopped()) return;
      }
      if (ioc.run_one() == 0) return;
    } catch (const std::exception& e) {
      log::Err("Fault in an io handler", {{"error", std::string(e.what())}});
    } catch (...) {
      log::Err("Fault in an io handler");
    }
  }
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::Listen(const ServerOptions& options, Handler handler) {
  auto impl = std::make_unique<Impl>(options, std::move(handler));
  if (options.tls) {
    try {
      impl->ssl.emplace(asio::ssl::context::tls_server);
      impl->ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1);
      impl->ssl->use_certificate_chain_file(options.tls->certFile);
      impl->ssl->use_private_key_file(options.tls->keyFile, asio::ssl::context::pem);
    } catch (const boost::system::system_error& e) {
      return Error("tls: failed to load certificate or key: " + std::string(e.what()));
    }
  }
  // Each connection holds a descriptor: stay clear of the open-file limit (raised to its maximum),
  // keeping room for backend connections and files.
  impl->maxConnections = options.maxConnections;
  if (struct rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      (void)setrlimit(RLIMIT_NOFILE, &rl);
      (void)getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur != RLIM_INFINITY) {
      size_t room = rl.rlim_cur > 256 ? static_cast<size_t>(rl.rlim_cur) * 3 / 4 : 64;
      impl->maxConnections = std::min(impl->maxConnections, room);
    }
  }
  error_code ec;
  tcp::resolver resolver(*impl->iocs[0]);
  std::string host = options.address.empty() ? "0.0.0.0" : options.address;
  auto results = resolver.resolve(host, std::to_string(options.port), tcp::resolver::passive, ec);
  if (ec || results.empty())
    return Error("listen tcp " + options.address + ":" + std::to_string(options.port) + ": " + ec.message());
  tcp::endpoint ep = results.begin()->endpoint();
  auto& a = impl->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp " + options.address + ":" + std::to_string(options.port) + ": " + ec.message());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  impl_->stopping = true;
  impl_->stoppingCtx.Cancel();
  asio::post(impl_->acceptor.get_executor(), [i = impl_.get()] {
    error_code ec;
    i->acceptor.close(ec);
  });
  std::vector<Context> running;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [id, c] : impl_->conns) c.closeIfIdle();
    for (auto& [id, ctx] : impl_->active) running.push_back(ctx);
  }
  // Cancelling runs callbacks: never under the table's lock.
  for (auto& ctx : running) ctx.Cancel();
  impl_->work.clear();
  // Handlers still running get their contexts cancelled; give them a moment to notice.
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait_for(lk, std::chrono::seconds(2), [&] { return impl_->active.empty(); });
  }
  impl_->ioStopped = true;
  for (auto& ioc : impl_->iocs) ioc->stop();
  for (auto& t : impl_->threads) t.join();
}

uint16_t Server::Port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Server::Serve() {
  for (auto& ioc : impl_->iocs) impl_->work.push_back(asio::make_work_guard(*ioc));
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->acceptLoop(), asio::detached);
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->sweepLoop(), asio::detached);
  const auto spin = std::chrono::microseconds(impl_->options.busyPollMicros);
  for (auto& ioc : impl_->iocs)
    impl_->threads.emplace_back([ioc = ioc.get(), spin] {
      log::SetNonBlockingThread();
      runIo(*ioc, spin);
    });
}

Status Server::Shutdown(std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  impl_->stopping = true;
  impl_->stoppingCtx.Cancel();
  {
    std::promise<void> closed;
    auto f = closed.get_future();
    asio::post(impl_->acceptor.get_executor(), [i = impl_.get(), &closed] {
      error_code ec;
      i->acceptor.close(ec);
      closed.set_value();
    });
    f.wait();
  }
  std::unique_lock lk(impl_->mu);
  for (;;) {
    for (auto& [id, c] : impl_->conns) c.closeIfIdle();
    if (impl_->active.empty()) return Ok();
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Re-check idle connections now and then: a request may finish and leave its connection idle.
    impl_->cv.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
  std::vector<Context> running;
  for (auto& [id, ctx] : impl_->active) running.push_back(ctx);
  lk.unlock();
  for (auto& ctx : running) ctx.Cancel();
  return Error("context deadline exceeded");
}

}  // namespace quivra::http

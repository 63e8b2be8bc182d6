/*
 * Drives one Redis socket as a state machine: connect() resolves and connects, handshake() logs in
 * and waits for PING, and only kReady lets Exec and Write queue commands. Commands gather in out_
 * and move to writing_ for one write at a time, while each accepted Exec leaves a Pending in
 * inflight_ that onReply() fills from the front. Socket and protocol errors end in fail(), which
 * raises gen_ so that handlers of the old attempt return at once. A sweep timer runs beside this
 * while replies are awaited.
 */
#include "storage/redis/connection.h"

#include <hiredis/hiredis.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "util/log.h"

namespace quivra::storage::redis {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Deadlines are checked only this often, so a timed-out callback runs at the first sweep at or
// after its deadline.
constexpr auto kSweepEvery = std::chrono::milliseconds(20);

// Copies the whole tree, recursing into arrays, so the caller can free the hiredis object at once.
// REDIS_REPLY_NIL and types without a case become kNil.
Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

// Lengths are passed beside the pointers, so arguments may hold spaces, newlines or zero bytes.
// {"GET", "a"} becomes an array header and two length-prefixed strings, 20 bytes in all.
std::string format(const Command& cmd) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(cmd.size());
  lens.reserve(cmd.size());
  for (const auto& a : cmd) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* target = nullptr;
  int n = redisFormatCommandArgv(&target, static_cast<int>(cmd.size()), argv.data(), lens.data());
  if (n < 0 || !target) return {};
  std::string s(target, static_cast<size_t>(n));
  redisFreeCommand(target);
  return s;
}

}  // namespace

Connection::Connection(asio::io_context& io, const Options& opts, std::string name, PushHandler push)
    : io_(io),
      opts_(opts),
      name_(std::move(name)),
      push_(std::move(push)),
      resolver_(io),
      socket_(io),
      connectTimer_(io),
      reconnectTimer_(io),
      sweepTimer_(io),
      backoff_(opts.minBackoff),
      readBuf_(64 * 1024) {}

Connection::~Connection() {
  if (reader_) redisReaderFree(reader_);
}

void Connection::Start(ReadyHandler onReady, FirstHandler onFirst) {
  onReady_ = std::move(onReady);
  onFirst_ = std::move(onFirst);
  connect();
}

void Connection::Stop() {
  if (state_ == State::kStopped) return;
  if (state_ == State::kReady) state_ = State::kIdle;  // closing is not a loss worth a line
  onFirst_ = nullptr;
  fail("redis: client closed");
  // Set only after fail(), which returns early once stopped and would leave pending callbacks
  // unanswered. fail() has also armed the reconnect timer, hence the cancel below.
  state_ = State::kStopped;
  reconnectTimer_.cancel();
  sweepTimer_.cancel();
}

void Connection::connect() {
  if (state_ == State::kStopped) return;
  state_ = State::kConnecting;
  const uint64_t gen = ++gen_;
  // A fresh reader drops any half-parsed reply of the previous connection.
  if (reader_) redisReaderFree(reader_);
  reader_ = redisReaderCreate();
  auto self = shared_from_this();
  // One timer covers resolving, connecting and the handshake. Cancelling cannot recall a
  // completion already queued, so the handler also checks gen_ and the state before it fails
  // anything.
  connectTimer_.expires_after(opts_.connectTimeout);
  connectTimer_.async_wait([this, self, gen](boost::system::error_code ec) {
    if (ec || gen != gen_ || (state_ != State::kConnecting && state_ != State::kHandshake)) return;
    fail("redis: connect to " + opts_.host + ":" + std::to_string(opts_.port) + " timed out");
  });
  resolver_.async_resolve(opts_.host, std::to_string(opts_.port),
                          [this, self, gen](boost::system::error_code ec, tcp::resolver::results_type results) {
                            if (gen != gen_ || state_ != State::kConnecting) return;
                            if (ec) return fail("redis: resolving " + opts_.host + ": " + ec.message());
                            asio::async_connect(socket_, results,
                                                [this, self, gen](boost::system::error_code ec2, const tcp::endpoint&) {
                                                  if (gen != gen_ || state_ != State::kConnecting) return;
                                                  if (ec2) return fail("redis: " + ec2.message());
                                                  boost::system::error_code ignored;
                                                  socket_.set_option(tcp::no_delay(true), ignored);
                                                  handshake();
                                                });
                          });
}

// Queues its Pending directly, since Exec refuses everything before kReady. With a password and db
// 2 the batch is AUTH, SELECT, PING: three replies are expected, and an error in one fails the
// attempt. backoff_ is reset only on success, so repeated login failures after a lost connection
// still slow the retries down.
void Connection::handshake() {
  state_ = State::kHandshake;
  std::vector<Command> cmds;
  if (!opts_.password.empty()) {
    if (!opts_.username.empty()) cmds.push_back({"AUTH", opts_.username, opts_.password});
    else cmds.push_back({"AUTH", opts_.password});
  }
  if (opts_.db != 0) cmds.push_back({"SELECT", std::to_string(opts_.db)});
  cmds.push_back({"PING"});
  doRead();
  const uint64_t gen = gen_;
  auto self = shared_from_this();
  Pending p{cmds.size(), {}, Clock::now() + opts_.commandTimeout, Clock::now(), nullptr};
  p.done = [this, self, gen](Result<Client::Replies> r) {
    // When fail() itself answers this callback, gen_ has already moved on, and returning here
    // prevents a second failure.
    if (gen != gen_ || state_ != State::kHandshake) return;
    if (!r.ok()) return fail(r.error().message());
    if (auto st = CheckReplies(*r); !st) return fail("redis: " + st.error().message());
    connectTimer_.cancel();
    state_ = State::kReady;
    backoff_ = opts_.minBackoff;
    log::Info("Redis: connected", {{"connection", name_}, {"addr", opts_.host + ":" + std::to_string(opts_.port)}});
    if (onReady_) onReady_();
    if (onFirst_) std::exchange(onFirst_, nullptr)(Ok());
  };
  inflightCommands_ += cmds.size();
  inflight_.push_back(std::move(p));
  enqueue(cmds);
  armSweep();
}

// The order matters: gen_ rises before the socket closes, so aborted handlers do nothing. The
// state is kIdle and inflight_ is empty before callbacks run, so one that calls Exec again is
// refused at once with lastError_.
void Connection::fail(const std::string& why) {
  if (state_ == State::kStopped) return;
  const bool wasUp = state_ == State::kReady;
  lastError_ = Error(ErrorKind::kUnavailable, why);
  ++gen_;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  resolver_.cancel();
  connectTimer_.cancel();
  out_.clear();
  writing_.clear();
  writeBusy_ = false;
  auto failed = std::move(inflight_);
  inflight_.clear();
  inflightCommands_ = 0;
  state_ = State::kIdle;
  if (wasUp) {
    log::Err("Redis: connection lost", {{"connection", name_}, {"error", why}});
    if (onLost_) onLost_();
  }
  for (auto& p : failed)
    if (p.done) std::exchange(p.done, nullptr)(lastError_);
  if (onFirst_) {
    // The first attempt decides whether the server starts: no retry behind its back.
    std::exchange(onFirst_, nullptr)(lastError_);
    return;
  }
  scheduleReconnect();
}

// With the default limits the delays run 100, 200, 400, 800, 1600, then 2000 ms until a handshake
// succeeds. The check for kStopped is needed because a callback run by fail() may have called
// Stop().
void Connection::scheduleReconnect() {
  if (state_ == State::kStopped) return;
  auto delay = backoff_;
  backoff_ = std::min(backoff_ * 2, opts_.maxBackoff);
  auto self = shared_from_this();
  const uint64_t gen = gen_;
  reconnectTimer_.expires_after(delay);
  reconnectTimer_.async_wait([this, self, gen](boost::system::error_code ec) {
    if (ec || gen != gen_ || state_ != State::kIdle) return;
    connect();
  });
}

// Refusals call `done` before Exec returns. An empty batch is answered here because a Pending that
// expects no replies would swallow the next command's reply. The limit counts single commands:
// with 99999 of 100000 in flight, a batch of two is refused whole.
void Connection::Exec(std::vector<Command> cmds, Clock::time_point deadline, Client::Callback done, bool write) {
  if (state_ != State::kReady) return done(lastError_);
  if (cmds.empty()) return done(Client::Replies{});
  if (inflightCommands_ + cmds.size() > opts_.maxPendingCommands)
    return done(Error(ErrorKind::kUnavailable, "redis: too many commands in flight"));
  inflightCommands_ += cmds.size();
  inflight_.push_back(Pending{cmds.size(), {}, deadline, Clock::now(), std::move(done)});
  inflight_.back().replies.reserve(cmds.size());
  enqueue(cmds, write);
  armSweep();
}

void Connection::Flush() {
  if (state_ == State::kReady && !writeBusy_) doWrite();
}

// Adds no Pending, so the answers reach push_ through onReply() as long as no Exec is outstanding
// on this connection.
void Connection::Write(const std::vector<Command>& cmds) {
  if (state_ != State::kReady) return;
  enqueue(cmds);
}

void Connection::enqueue(const std::vector<Command>& cmds, bool write) {
  for (const auto& c : cmds) out_ += format(c);
  if (write && !writeBusy_) doWrite();
}

// The buffer given to async_write must not change until completion, so new commands go to out_
// meanwhile. The completion calls doWrite() again, which sends them or stops if there are none.
void Connection::doWrite() {
  if (out_.empty()) return;
  writeBusy_ = true;
  writing_.swap(out_);
  out_.clear();
  auto self = shared_from_this();
  const uint64_t gen = gen_;
  asio::async_write(socket_, asio::buffer(writing_), [this, self, gen](boost::system::error_code ec, size_t) {
    if (gen != gen_) return;
    writeBusy_ = false;
    writing_.clear();
    if (ec) return fail("redis: " + ec.message());
    doWrite();
  });
}

void Connection::doRead() {
  auto self = shared_from_this();
  const uint64_t gen = gen_;
  socket_.async_read_some(asio::buffer(readBuf_), [this, self, gen](boost::system::error_code ec, size_t n) {
    if (gen != gen_) return;
    if (ec) return fail(ec == asio::error::eof ? "redis: connection closed by server" : "redis: " + ec.message());
    if (redisReaderFeed(reader_, readBuf_.data(), n) != REDIS_OK)
      return fail(std::string("redis: ") + reader_->errstr);
    for (;;) {
      void* obj = nullptr;
      if (redisReaderGetReply(reader_, &obj) != REDIS_OK) return fail(std::string("redis: ") + reader_->errstr);
      if (!obj) break;
      Reply r = convert(static_cast<redisReply*>(obj));
      freeReplyObject(obj);
      onReply(std::move(r));
      if (gen != gen_) return;  // a handler failed or stopped the connection
    }
    // Complete replies are consumed by now, so only bytes not yet parsed count towards the limit.
    if (reader_->len - reader_->pos > opts_.maxReplyBytes) return fail("redis: reply larger than the limit");
    doRead();
  });
}

// inflightCommands_ falls with each reply, but a batch leaves the queue only with its last one. It
// is popped before its callback runs, because the callback may change inflight_.
void Connection::onReply(Reply r) {
  if (inflight_.empty()) {
    if (push_ && state_ == State::kReady) return push_(std::move(r));
    return fail("redis: unexpected reply");
  }
  auto& p = inflight_.front();
  p.replies.push_back(std::move(r));
  --inflightCommands_;
  if (p.replies.size() < p.expected) return;
  auto done = std::move(p.done);
  auto replies = std::move(p.replies);
  inflight_.pop_front();
  if (done) done(std::move(replies));
}

// At most one wait is pending, and it lapses once inflight_ is empty; the next Exec or handshake
// arms it again.
void Connection::armSweep() {
  if (sweepArmed_ || inflight_.empty()) return;
  sweepArmed_ = true;
  auto self = shared_from_this();
  sweepTimer_.expires_after(kSweepEvery);
  sweepTimer_.async_wait([this, self](boost::system::error_code ec) {
    sweepArmed_ = false;
    if (ec || state_ == State::kStopped) return;
    sweep();
    armSweep();
  });
}

// A late entry loses its callback but stays in inflight_, because its reply may still arrive and
// must not be matched to the next command. A callback run here can fail the connection, as the
// handshake's does; inflight_ is then empty and the stall check is skipped.
void Connection::sweep() {
  const auto now = Clock::now();
  // Callbacks run after the walk: one may queue more commands.
  std::vector<Client::Callback> late;
  for (auto& p : inflight_)
    if (p.done && now >= p.deadline) late.push_back(std::exchange(p.done, nullptr));
  for (auto& done : late) done(Error(ErrorKind::kTimedOut, "redis: command timed out"));
  // A connection that has answered nothing for a whole command timeout is stalled: start afresh.
  if (!inflight_.empty() && now - inflight_.front().sent >= opts_.commandTimeout)
    fail("redis: no reply within " + std::to_string(opts_.commandTimeout.count()) + " ms");
}

}  // namespace quivra::storage::redis

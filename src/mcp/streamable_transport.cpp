#include "mcp/streamable_transport.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>
#include <random>
#include <thread>

#include "jsonrpc/message.h"
#include "util/format.h"

namespace quivra::mcp {

namespace json = boost::json;

std::string NewStreamId() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out(26, 'A');
  for (auto& c : out) c = kAlphabet[rng() % 32];
  return out;
}

std::string FormatSseEvent(std::string_view data, std::string_view id) {
  std::string out = "event: message\n";
  if (!id.empty()) {
    out += "id: ";
    out += id;
    out += "\n";
  }
  out += "data: ";
  out += data;
  out += "\n\n";
  return out;
}

namespace {

// How long a resumption follows a call that is still running, and how often it looks.
constexpr std::chrono::minutes kMaxFollow{5};
constexpr std::chrono::milliseconds kFollowPoll{50};

void setSseHeaders(http::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-cache, no-transform");
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
}

// The session as the engine sees it while one request is served. LogMessage and Notify may be
// called from any thread the handler uses; `mu_` serialises the numbering and the writes.
class StreamSession final : public EngineSession {
 public:
  StreamSession(http::ResponseWriter& w, const Context& ctx, const StreamBinding& b, std::string streamId,
                int64_t nextEvent)
      : w_(w), ctx_(ctx), b_(b), streamId_(std::move(streamId)), next_(nextEvent), level_(b.logLevel) {}

  const std::string& Id() const override { return b_.sessionId; }

  void LogMessage(std::string_view level, const json::value& data, std::string_view logger) override {
    int want = LogLevelRank(level);
    int have;
    {
      std::lock_guard lk(mu_);
      have = LogLevelRank(level_);
    }
    if (want < 0 || want < (have < 0 ? 1 : have)) return;
    json::object params;
    params["level"] = level;
    if (!logger.empty()) params["logger"] = logger;
    params["data"] = data;
    Notify("notifications/message", std::move(params));
  }

  std::string LogLevel() const override {
    std::lock_guard lk(mu_);
    return level_;
  }

  Status SetLogLevel(const std::string& level) override {
    if (b_.setLogLevel)
      if (auto st = b_.setLogLevel(level); !st) return st;
    std::lock_guard lk(mu_);
    level_ = level;
    return Ok();
  }

  void Notify(std::string_view method, json::object params) override {
    jsonrpc::Request n;
    n.Method = std::string(method);
    n.Params = json::value(std::move(params));
    send(jsonrpc::Serialize(n));
  }

  // Records the message and writes it as the stream's next event. Neither a storage nor a write
  // failure stops delivery: the event stays replayable when only the write failed.
  // Events are flushed "soon": a quick handler's whole answer (priming event, notifications,
  // response) leaves in one write, a slow one's events within a few milliseconds. `flush` false
  // leaves the bytes to the end of the answer, which sends them with the stream's terminator.
  void send(const std::string& message, bool flush = true) {
    std::lock_guard lk(mu_);
    int64_t n = next_++;
    if (b_.events) (void)b_.events->Append(ctx_, b_.sessionId, streamId_, message);
    if (w_.Write(FormatSseEvent(message, streamId_ + "_" + std::to_string(n))) && flush) (void)w_.FlushSoon();
  }

 private:
  http::ResponseWriter& w_;
  const Context& ctx_;
  const StreamBinding& b_;
  const std::string streamId_;
  mutable std::mutex mu_;
  int64_t next_;
  std::string level_;
};

}  // namespace

void ServeRequest(Engine& engine, http::ResponseWriter& w, http::Request& r, const StreamBinding& binding) {
  if (r.headers.Has("Last-Event-Id")) {
    http::TextError(w, "can't send Last-Event-ID for POST request", 400);
    return;
  }
  json::error_code ec;
  json::value msg = json::parse(r.body, ec);
  if (ec || !msg.is_object()) {
    http::TextError(w, "invalid JSON-RPC request", 400);
    return;
  }
  const auto& o = msg.get_object();
  std::string method;
  if (auto* m = o.if_contains("method"); m && m->is_string()) method = std::string(m->get_string());
  json::value params = nullptr;
  if (auto* p = o.if_contains("params")) params = *p;
  json::value id = nullptr;
  if (auto* i = o.if_contains("id")) id = *i;

  std::string streamId = NewStreamId();
  if (binding.events) {
    if (auto st = binding.events->Open(r.ctx, binding.sessionId, streamId); !st) {
      http::TextError(w, "storing stream: " + st.error().message(), 500);
      return;
    }
  }
  setSseHeaders(w);

  // Clients of this protocol revision or later expect a priming event they can resume from.
  std::string version = r.headers.Get("Mcp-Protocol-Version");
  if (version.empty()) version = "2025-03-26";
  int64_t next = 0;
  if (version >= "2025-11-25") {
    if (binding.events) (void)binding.events->Append(r.ctx, binding.sessionId, streamId, "");
    (void)w.Write("event: prime\nid: " + streamId + "_0\ndata: \n\n");
    next = 1;
  }
  (void)w.FlushSoon();

  StreamSession session(w, r.ctx, binding, streamId, next);
  MethodResult res = engine.Handle(r.ctx, session, method, params);
  // A request the client cancelled gets no answer: the client has already given up on it.
  if (r.ctx.Cancelled() && !r.ctx.DeadlineExceeded()) return;
  if (res.shared) return session.send(jsonrpc::SerializeResultText(res.shared->json, id), /*flush=*/false);
  if (!res.error) return session.send(jsonrpc::SerializeResult(res.result, id), /*flush=*/false);
  jsonrpc::Response reply;
  reply.Id = id;
  reply.Error = jsonrpc::ErrorResponse{res.error->code, res.error->message, res.error->data};
  session.send(jsonrpc::Serialize(reply), /*flush=*/false);
}

void ServeResume(http::ResponseWriter& w, http::Request& r, const StreamBinding& binding) {
  std::string header = r.headers.Get("Last-Event-Id");
  auto us = header.find('_');
  bool good = us != std::string::npos && header.find('_', us + 1) == std::string::npos && us + 1 < header.size();
  int64_t index = 0;
  if (good) {
    for (size_t i = us + 1; i < header.size(); ++i) {
      char c = header[i];
      if (c < '0' || c > '9' || index > (int64_t(1) << 50)) {
        good = false;
        break;
      }
      index = index * 10 + (c - '0');
    }
  }
  if (!good) {
    http::TextError(w, "malformed Last-Event-ID " + Quote(header), 400);
    return;
  }
  std::string streamId = header.substr(0, us);
  if (!binding.events) {
    http::TextError(w, "failed to replay events", 400);
    return;
  }
  // The replay goes out in batches, so a long stream is never copied whole; when the call is
  // still running, the replay follows its stream until the answer arrives.
  constexpr size_t kBatchBytes = 256 * 1024;
  const auto followUntil = std::chrono::steady_clock::now() + kMaxFollow;
  bool headerSent = false;
  int64_t n = index;  // events sent so far, counted like the stream's ids
  for (;;) {
    std::vector<std::string> batch;
    size_t bytes = 0;
    bool failed = false;
    binding.events->After(r.ctx, binding.sessionId, streamId, n, [&](std::string_view data, const Error* err) {
      if (err) {
        failed = true;
        return false;
      }
      batch.emplace_back(data);
      bytes += data.size();
      return bytes < kBatchBytes;
    });
    if (failed && !headerSent) {
      http::TextError(w, "failed to replay events", 400);
      return;
    }
    if (failed) return;
    if (!headerSent) {
      setSseHeaders(w);
      if (!w.Flush()) return;
      headerSent = true;
    }
    bool answered = false;
    for (const auto& e : batch) {
      ++n;
      if (e.empty()) continue;  // the priming event
      if (!w.Write(FormatSseEvent(e, streamId + "_" + std::to_string(n)))) return;
      answered = jsonrpc::IsSerializedResponse(e);
    }
    if (!batch.empty() && !w.Flush()) return;
    if (answered) return;
    if (!batch.empty() && bytes >= kBatchBytes) continue;
    if (batch.empty() && n >= 1) {
      // The client may already hold the answer: then there is nothing to follow.
      bool last = false;
      binding.events->After(r.ctx, binding.sessionId, streamId, n - 1, [&](std::string_view data, const Error* err) {
        last = !err && jsonrpc::IsSerializedResponse(data);
        return false;
      });
      if (last) return;
    }
    // Nothing more yet: the call is still running (or its stream ended without an answer).
    if (r.clientGone.Cancelled() || r.ctx.Cancelled() || r.serverStopping.Cancelled() ||
        std::chrono::steady_clock::now() >= followUntil)
      return;
    std::this_thread::sleep_for(kFollowPoll);
  }
}

}  // namespace quivra::mcp

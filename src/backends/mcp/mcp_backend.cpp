/*
 * Forwards tool calls to upstream MCP servers, keeping one upstream session per downstream session
 * in each backend. New hands out one Backend per endpoint and token from a process-wide registry;
 * the handler from GetToolHandler calls HandleToolCall, which gets or opens the session through
 * getSession. Tool listing and output introspection open short sessions of their own outside that
 * map. Sessions that end go to Closer, whose thread sends the DELETE. Where both locks are held,
 * the backend's mu_ is taken before a slot's mu, and neither is held across a network call.
 */
#include "backends/mcp/mcp_backend.h"

#include <boost/json.hpp>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "backends/mcp/introspection.h"
#include "config/json_decode.h"
#include "util/format.h"
#include "util/log.h"

namespace quivra::backends::mcp {
namespace json = boost::json;

namespace {

// Idle connections kept per upstream server.
constexpr size_t kIdleConnectionsPerUpstream = 32;
// Upstream sessions waiting to be ended; past this, an ended downstream session's upstream
// session is only forgotten (the upstream expires it on its own).
constexpr size_t kMaxPendingCloses = 1024;

// Ends forgotten upstream sessions on a thread of its own, so that the end of a downstream
// session never waits for upstream servers. Lives until the process exits.
class Closer {
 public:
  // Never deleted, because the detached thread uses it until the process ends.
  static Closer& Instance() {
    static Closer* c = new Closer();
    return *c;
  }
  void Enqueue(std::shared_ptr<ClientSession> s, std::chrono::milliseconds timeout) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= kMaxPendingCloses) {
        log::Warn("Too many upstream MCP sessions waiting to be ended; one is only forgotten");
        return;
      }
      queue_.emplace_back(std::move(s), timeout);
      if (!started_) {
        // The thread starts with the first job, under mu_, so two callers cannot start two. It
        // tests the queue before sleeping, so a job queued before it runs is not missed.
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::pair<std::shared_ptr<ClientSession>, std::chrono::milliseconds> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        // Taken out under the lock but closed after its release, so a slow upstream does not block
        // Enqueue.
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // An exception that leaves a detached thread would end the process.
      try {
        // The timeout runs from here, not from Enqueue, so time spent waiting in the queue does
        // not use it up.
        job.first->Close(Context::Background().WithTimeout(job.second));
      } catch (const std::exception& e) {
        log::Err("Ending an upstream MCP session failed", {{"error", e.what()}});
      }
    }
  }
  std::mutex mu_;  // guards queue_, started_
  std::condition_variable cv_;
  std::deque<std::pair<std::shared_ptr<ClientSession>, std::chrono::milliseconds>> queue_;
  bool started_ = false;
};

// Entries are only added, so a registered backend lives as long as the process.
struct Registry {
  std::mutex mu;  // guards backends
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Backend>> backends;  // (endpoint, token)
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // lives until the process exits
  return *r;
}

// Gives the earlier of two deadlines: with 3 s left and a limit of 10 s ctx comes back unchanged;
// with 30 s left it is cut to 10 s.
Context BoundedBy(const Context& ctx, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  if (auto dl = ctx.Deadline(); dl && *dl <= until) return ctx;
  return ctx.WithDeadline(until);
}

json::value ContentList(const quivra::mcp::CallToolResult& r) {
  json::array a;
  a.reserve(r.content.size());
  for (const auto& c : r.content) a.push_back(c);
  return a;
}

std::string FormatValue(const json::value& v) { return FormatValueV(v, 21, IntegerForm::kExact); }

}  // namespace

Result<Config> DecodeConfig(const json::value& config) {
  Config c;
  // A null config is accepted and gives a Config with its defaults.
  if (config.is_null()) return c;
  auto obj = config::decode::AsObject(config, "");
  if (!obj.ok()) return obj.error();
  if (Status s = config::decode::Member(obj.value(), "endPoint", c.EndPoint); !s) return s.error();
  if (Status s = config::decode::Member(obj.value(), "authToken", c.AuthToken); !s) return s.error();
  return c;
}

Backend::Backend(Config conf, Options options) : conf_(std::move(conf)), options_(std::move(options)) {
  // Tool calls change things upstream: a failed call is never sent again by the transport.
  http::RetrySettings once;
  once.keepLastAnswer = true;
  // One transport serves all sessions of this backend, so they share its connections.
  transport_ = http::RetryingClient::StandardOwnPool(once, kIdleConnectionsPerUpstream);
}

ClientOptions Backend::clientOptions() const {
  ClientOptions o;
  o.endpoint = conf_.EndPoint;
  o.authToken = conf_.AuthToken;
  // maxJsonDepth keeps its default here; GetTools raises it on its own copy.
  o.maxMessageBytes = options_.limits.maxResponseBytes;
  return o;
}

// Does not touch sessions_: the caller stores the session in a slot or hands it to Closer.
Result<std::shared_ptr<ClientSession>> Backend::connect(const Context& ctx) const {
  return ClientSession::Connect(transport_, clientOptions(), BoundedBy(ctx, options_.connectTimeout));
}

size_t Backend::SessionCount() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, slot] : sessions_) {
    std::lock_guard sl(slot->mu);
    // A slot can be empty: its session is still being opened, or the last try failed.
    if (slot->session) ++n;
  }
  return n;
}

// Works in three steps: find or add the slot under mu_, wait on the slot for an opening already
// under way, then connect with no lock held and store the result. Pass as stale a session the
// upstream no longer knows, so that it is replaced.
Result<std::shared_ptr<ClientSession>> Backend::getSession(const Context& ctx, const std::string& sessionId,
                                                           const std::shared_ptr<ClientSession>& stale) {
  std::shared_ptr<Slot> slot;
  std::vector<std::shared_ptr<Slot>> ended;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) {
      // At the cap the least recently used idle session makes room; only when every one is in
      // a call is this one refused.
      if (sessions_.size() >= options_.maxSessions && !takeLeastRecentlyUsed(ended)) {
        return Error(ErrorKind::kResourceExhausted,
                     "too many upstream MCP sessions are in use for " + conf_.EndPoint + " (at most " +
                         std::to_string(options_.maxSessions) + ")");
      }
      it = sessions_.emplace(sessionId, std::make_shared<Slot>()).first;
    }
    slot = it->second;
    // Stamped when a call asks for its session, not when the call ends. EndIdle and the eviction
    // at the cap both judge age by it.
    slot->used = std::chrono::steady_clock::now().time_since_epoch().count();
  }
  endSlots(ended);
  // Only this downstream session's calls wait for an opening in progress; other sessions open
  // theirs concurrently.
  Context bounded = BoundedBy(ctx, options_.connectTimeout);
  auto until = bounded.Deadline().value_or(std::chrono::steady_clock::now() + options_.connectTimeout);
  {
    std::unique_lock lock(slot->mu);
    // Two calls may meet the same dead session. The first drops it; the second then finds a newer
    // one in the slot and uses that instead of opening another.
    if (stale && slot->session == stale) slot->session.reset();
    if (slot->session) return slot->session;
    if (!slot->changed.wait_until(lock, until, [&] { return !slot->opening; }))
      return Error(ErrorKind::kTimedOut, "timed out waiting for the upstream MCP session of " + conf_.EndPoint);
    // If the opening waited for succeeded, its session serves this call too; if it failed, this
    // call goes on and opens one itself.
    if (slot->session) return slot->session;
    if (ctx.Cancelled()) return Error(ErrorKind::kCancelled, ctx.Err());
    // From here other calls on this slot wait, and takeIdle and takeLeastRecentlyUsed pass it by,
    // until the flag is cleared below.
    slot->opening = true;
  }

  auto opened = connect(ctx);
  bool kept = false;
  {
    // A failed open keeps nothing (the slot stays empty): the next call tries again.
    std::lock_guard lock(mu_);
    auto it = sessions_.find(sessionId);
    // The slot is compared as well as the id, because after a Disconnect another call may have
    // added a new slot under the same id.
    bool registered = it != sessions_.end() && it->second == slot;
    std::lock_guard sl(slot->mu);
    slot->opening = false;
    if (opened && registered) {
      slot->session = *opened;
      kept = true;
    }
  }
  // Waiters are woken after a failure too; otherwise they would sleep until their deadline.
  slot->changed.notify_all();
  if (!opened) return opened.error();
  // The downstream session ended while this one was being opened: it serves this call only.
  if (!kept) Closer::Instance().Enqueue(*opened, options_.closeTimeout);
  return *opened;
}

Result<quivra::mcp::CallToolResult> Backend::HandleToolCall(const Context& ctx, const quivra::mcp::CallToolRequest& req) {
  const std::string* sessionId = ctx.Value<std::string>(kSessionIdKey);
  if (!sessionId) return Error("Quivra session is not present");

  json::parse_options po;
  po.max_depth = 512;
  json::error_code ec;
  json::value args = json::parse(req.arguments, ec, json::storage_ptr(), po);
  if (ec) return Error("failed to decode the tool arguments: " + ec.message());

  // One deadline covers opening the session, the call and a possible second try.
  const Context callCtx = ctx.Deadline() ? ctx : ctx.WithTimeout(options_.limits.callTimeout);
  auto session = getSession(callCtx, *sessionId);
  if (!session) return session.error();
  // The pointer held in session raises the use count, which keeps the session from being taken as
  // idle during the call.
  auto result = (*session)->CallTool(callCtx, req.name, args);
  if (!result && result.error().kind() == ErrorKind::kNotFound) {
    // The upstream forgot the session (a restart): a new one, and the call once more.
    log::Info("Upstream MCP session is gone, opening a new one", {{"url", conf_.EndPoint}});
    // The dead session is passed along so that only that one is replaced. A second not-found goes
    // back to the caller; there is no third try.
    auto fresh = getSession(callCtx, *sessionId, *session);
    if (!fresh) return fresh.error();
    result = (*fresh)->CallTool(callCtx, req.name, args);
  }
  return result;
}

Result<ToolList> Backend::GetTools(const Context& ctx) {
  // No page may be larger than what the whole listing may hold (the handshake needs a little).
  ClientOptions o = clientOptions();
  // With maxListBytes at 1 KiB an answer may still have 64 KiB, unless maxResponseBytes is
  // smaller; the tools themselves are counted below.
  o.maxMessageBytes = std::min<uint64_t>(o.maxMessageBytes, std::max<uint64_t>(options_.maxListBytes, 64 << 10));
  // Schemas nest as deep as those of documents may; one that cannot be read skips its tool only.
  o.maxJsonDepth = 1000;
  // This session is not put in sessions_, so it does not count towards maxSessions.
  auto session = ClientSession::Connect(transport_, o, BoundedBy(ctx, options_.connectTimeout));
  if (!session) return session.error();
  ToolList list;
  std::string cursor;
  std::set<std::string> seen;
  uint64_t bytes = 0;
  std::optional<Error> failed;
  for (size_t page = 0;; ++page) {
    if (page >= options_.maxPages) {
      failed = Error("the upstream tool list has more than " + std::to_string(options_.maxPages) + " pages");
      break;
    }
    // The limit applies to each page, so the whole listing may take longer than callTimeout unless
    // ctx ends it.
    auto listed = (*session)->ListTools(BoundedBy(ctx, options_.limits.callTimeout), cursor);
    if (!listed) {
      failed = listed.error();
      break;
    }
    uint64_t pageBytes = 0;
    for (const auto& t : listed->tools) pageBytes += json::serialize(t).size();
    // A page is taken whole or not at all: with a limit of 100, pages of 60 and 50 bytes keep the
    // first and stop at the second.
    if (bytes + pageBytes > options_.maxListBytes) {
      failed = Error(ErrorKind::kResourceExhausted,
                     "the upstream tool list exceeds " + std::to_string(options_.maxListBytes) + " bytes");
      break;
    }
    bytes += pageBytes;
    for (auto& t : listed->tools) list.tools.push_back(std::move(t));
    if (listed->nextCursor.empty()) break;
    // A repeated cursor would otherwise fetch the same pages again until maxPages. The tools of
    // the page that carried it are already in the list.
    if (!seen.insert(listed->nextCursor).second) {
      failed = Error("the upstream tool list repeats the cursor " + Quote(listed->nextCursor.substr(0, 64)));
      break;
    }
    cursor = listed->nextCursor;
  }
  // Ended in the background: an upstream that stalls its DELETE does not hold up the start.
  Closer::Instance().Enqueue(*session, options_.closeTimeout);
  // With some tools read, the failure goes into cut beside the partial list; with none, the call
  // itself fails.
  if (failed) {
    if (list.tools.empty()) return *failed;
    list.cut = std::move(failed);
  }
  return list;
}

// Really runs the tool upstream with these arguments, so any effect it has there takes place.
Result<std::shared_ptr<const openapi::Schema>> Backend::IntrospectOutputSchema(const Context& ctx, const json::object& tool,
                                                                              const json::object& arguments) {
  std::string name;
  if (auto* n = tool.if_contains("name"); n && n->is_string()) name = std::string(n->get_string());
  auto session = connect(ctx);
  if (!session) return session.error();
  auto result = (*session)->CallTool(BoundedBy(ctx, options_.limits.callTimeout), name, arguments);
  // Queued before the result is looked at, so that the error returns below end the session as
  // well.
  Closer::Instance().Enqueue(*session, options_.closeTimeout);
  if (!result) return result.error();
  // ProcessResponse does not look at isError; without this test an error text would be described
  // as the tool's output.
  if (result->isError) return Error("error when introspect tool " + name + ": " + FormatValue(ContentList(*result)));
  auto value = ProcessResponse(*result);
  if (!value) return Error("error when introspect tool " + name + ": " + value.error().message(), value.error());
  auto arena = std::make_shared<openapi::SchemaArena>();
  openapi::SchemaRef ref = parseValueToSchema(*arena, *value);
  return arena->Share(ref.Value);
}

// Needs mu_ held. Slots move from sessions_ to ended, which the caller gives to endSlots once mu_
// is released.
void Backend::takeIdle(std::chrono::steady_clock::time_point before, std::vector<std::shared_ptr<Slot>>& ended) {
  const auto limit = before.time_since_epoch().count();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto& slot = it->second;
    bool idle = slot->used.load() < limit;
    if (idle) {
      // Calls copy the session out of the slot under this lock, so a count of 1 seen here means
      // that the slot alone holds it.
      std::lock_guard sl(slot->mu);
      // A call holds the session besides the slot, or is opening it: not idle.
      idle = !slot->opening && (!slot->session || slot->session.use_count() == 1);
    }
    if (idle) {
      ended.push_back(std::move(slot));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

// Needs mu_ held. Keeps the oldest free slot it meets: with stamps 50, 30 and 40, where 30 is in a
// call, it takes 40. It returns false when no slot is free.
bool Backend::takeLeastRecentlyUsed(std::vector<std::shared_ptr<Slot>>& ended) {
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (oldest != sessions_.end() && it->second->used.load() >= oldest->second->used.load()) continue;
    std::lock_guard sl(it->second->mu);
    if (it->second->opening || (it->second->session && it->second->session.use_count() > 1)) continue;
    oldest = it;
  }
  if (oldest == sessions_.end()) return false;
  // Logged before the erase, because oldest->first goes away with the entry.
  log::Info("Too many upstream MCP sessions: the least recently used one ends",
            {{"url", conf_.EndPoint}, {"session_id", log::ShortId(oldest->first)}});
  ended.push_back(std::move(oldest->second));
  sessions_.erase(oldest);
  return true;
}

void Backend::endSlots(std::vector<std::shared_ptr<Slot>>& ended) {
  for (auto& slot : ended) {
    std::shared_ptr<ClientSession> session;
    {
      std::lock_guard lock(slot->mu);
      // Moving the session out leaves the slot empty, so a call that still holds the slot opens a
      // new session instead of using one about to end.
      session = std::move(slot->session);
    }
    if (session) Closer::Instance().Enqueue(std::move(session), options_.closeTimeout);
  }
  ended.clear();
}

// Age counts from the start of the last call, so a session whose call ran longer than idleFor can
// end at the first sweep after it.
void Backend::EndIdle(std::chrono::steady_clock::duration idleFor) {
  std::vector<std::shared_ptr<Slot>> ended;
  {
    std::lock_guard lock(mu_);
    takeIdle(std::chrono::steady_clock::now() - idleFor, ended);
  }
  if (!ended.empty())
    log::Info("Idle upstream MCP sessions end", {{"url", conf_.EndPoint}, {"count", static_cast<int64_t>(ended.size())}});
  endSlots(ended);
}

// Does not ask whether a call is running, as the idle sweep does. Such a call keeps its own
// reference, and an opening in progress finds its slot gone in getSession and does not store its
// session.
void Backend::Disconnect(const std::string& sessionId) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return;
    slot = std::move(it->second);
    sessions_.erase(it);
  }
  std::shared_ptr<ClientSession> session;
  {
    std::lock_guard lock(slot->mu);
    session = std::move(slot->session);
  }
  if (session) Closer::Instance().Enqueue(std::move(session), options_.closeTimeout);
}

Result<std::shared_ptr<Backend>> New(const json::value& config, const Options& options) {
  auto conf = DecodeConfig(config);
  if (!conf) return conf.error();
  auto& reg = TheRegistry();
  // Held from the search to the insert, so that two calls with the same key cannot create two
  // backends.
  std::lock_guard lock(reg.mu);
  auto key = std::make_pair(conf->EndPoint, conf->AuthToken);
  // An existing backend keeps the options it was made with; the ones passed now have no effect.
  if (auto it = reg.backends.find(key); it != reg.backends.end()) return it->second;
  auto b = std::make_shared<Backend>(std::move(*conf), options);
  reg.backends.emplace(std::move(key), b);
  return b;
}

Result<quivra::mcp::ToolHandler> GetToolHandler(const json::value& config, const Options& options) {
  auto backend = New(config, options);
  if (!backend) return backend.error();
  std::shared_ptr<Backend> b = *backend;
  return quivra::mcp::ToolHandler([b](const Context& ctx, const quivra::mcp::CallToolRequest& req) {
    // An id already in the context wins over that of the request's session. With neither,
    // HandleToolCall returns an error.
    if (!ctx.Value<std::string>(kSessionIdKey) && req.session)
      return b->HandleToolCall(ctx.WithValue<std::string>(kSessionIdKey, req.session->Id()), req);
    return b->HandleToolCall(ctx, req);
  });
}

void DisconnectAll(const std::string& sessionId) {
  std::vector<std::shared_ptr<Backend>> all;
  {
    // The list is copied so that the registry lock is not held while each backend takes its own. A
    // backend added after the copy is not visited.
    auto& reg = TheRegistry();
    std::lock_guard lock(reg.mu);
    all.reserve(reg.backends.size());
    for (const auto& [key, b] : reg.backends) all.push_back(b);
  }
  for (const auto& b : all) b->Disconnect(sessionId);
}

// Each backend judges its own slots, so a downstream session may lose its session at one upstream
// and keep it at another.
void EndIdleSessions(std::chrono::seconds idleFor) {
  std::vector<std::shared_ptr<Backend>> all;
  {
    auto& reg = TheRegistry();
    std::lock_guard lock(reg.mu);
    for (const auto& [key, b] : reg.backends) all.push_back(b);
  }
  for (const auto& b : all) b->EndIdle(idleFor);
}

size_t RegisteredBackends() {
  auto& reg = TheRegistry();
  std::lock_guard lock(reg.mu);
  return reg.backends.size();
}

// Structured content wins over the content list. A "fastmcp" entry in meta decides whether the
// structured object is unpacked.
Result<json::value> ProcessResponse(const quivra::mcp::CallToolResult& r) {
  if (r.structuredContent) {
    const json::object* sc = r.structuredContent->if_object();
    if (!sc) return Error("unknown structure content: " + FormatValue(*r.structuredContent));
    const json::object* meta = r.meta.if_object();
    const json::value* fast = meta ? meta->if_contains("fastmcp") : nullptr;
    // Without that entry the whole object is the value, even if it has a "result" member.
    if (!fast) return json::value(*sc);
    const json::object* fo = fast->if_object();
    // The null given here becomes a nullable schema without a type in parseValueToSchema.
    if (!fo) return json::value(nullptr);
    const json::value* result = sc->if_contains("result");
    if (!result) return Error("fastmcp result not found in response");
    const json::value* wrap = fo->if_contains("wrap_result");
    // Without a true wrap_result the member is taken as it is: {"result": 5} gives 5.
    if (!wrap || !wrap->is_bool() || !wrap->get_bool()) return *result;
    if (!result->is_string()) return Error("wrap_result is true but result is not string");
    json::error_code ec;
    json::parse_options po;
    po.max_depth = 512;
    json::value parsed = json::parse(result->get_string(), ec, json::storage_ptr(), po);
    // Text that is not JSON stays a string: "[1,2]" becomes an array, while "hello" is returned
    // unchanged.
    if (ec) return *result;
    return parsed;
  }
  if (r.content.empty()) return Error("no content in response");
  // A single content item is still returned in a list, so the inferred schema is an array.
  return ContentList(r);
}

}  // namespace quivra::backends::mcp

/*
 * Checks bearer tokens by asking an identity provider and turns its JSON answer into token info or
 * an error. Each check hashes the token, then uses a cached verdict, joins a call already in
 * flight for that hash, or starts a call itself if the two in-flight bounds allow. The check that
 * started the call updates the shared maps under one lock and then hands the outcome to the
 * waiters through the flight. Verdicts, flights and per-address counts belong to one introspector,
 * which the copies of its verifier share.
 */
#include "auth/introspection.h"

#include <openssl/sha.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "auth/form.h"
#include "backends/http/client.h"
#include "util/base64.h"
#include "util/log.h"

namespace quivra::auth {

namespace json = boost::json;

namespace {

// A parse that only looks for a member named twice in one object.
struct DuplicateFinder {
  // basic_parser requires these four limits of its handler; the largest size_t keeps this pass
  // from refusing a body for its size.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // One set of names per object still open, innermost last, so {"a":{"a":1}} passes while
  // {"a":1,"a":2} does not.
  std::vector<std::unordered_set<std::string>> objects;
  // Collects the pieces of the current name; it must be empty again before the next name starts.
  std::string key;
  std::string duplicate;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    objects.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    objects.pop_back();
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  // The parser may hand over a long or escaped name in pieces, with escapes already decoded, so
  // the pieces are joined before names are compared.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  // Receives the last piece of a name, which completes `key`. A name already in the innermost set
  // is kept in `duplicate`, and returning false with `ec` set stops the parse there.
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    key.append(s.data(), s.size());
    if (!objects.back().insert(key).second) {
      duplicate = key;
      ec = json::error::syntax;
      return false;
    }
    key.clear();
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// The member named twice, if any; parse errors are left to the real parse.
std::optional<std::string> DuplicateMember(std::string_view body) {
  json::basic_parser<DuplicateFinder> p(json::parse_options{});
  json::error_code ec;
  // False says that no more input follows. An error left in `ec` is dropped, because
  // ReadIntrospectionAnswer parses the same body again and reports it.
  p.write_some(false, body.data(), body.size(), ec);
  if (!p.handler().duplicate.empty()) return p.handler().duplicate;
  return std::nullopt;
}

// Has three results: an error for a wrong type, an empty optional for an absent or null member,
// and the number. A value written with a fraction or exponent, such as 1.5 or 1e9, is parsed as a
// double and so refused.
Result<std::optional<int64_t>> IntegerMember(const json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (!v || v->is_null()) return std::optional<int64_t>();
  if (v->is_int64()) return std::optional<int64_t>(v->get_int64());
  // Far-future values are capped so that time points cannot overflow.
  if (v->is_uint64()) return std::optional<int64_t>(static_cast<int64_t>(std::min<uint64_t>(v->get_uint64(), 1ull << 36)));
  return Error("introspection answer: " + std::string(name) + " must be an integer");
}

// Returns the 32 raw digest bytes, not hex text. The maps are keyed by this, so they do not hold
// the tokens themselves.
std::string Sha256(const std::string& s) {
  std::string d(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), reinterpret_cast<unsigned char*>(d.data()));
  return d;
}

using Outcome = std::variant<TokenInfo, TokenError>;

// One introspection in flight; later checks of the same token wait for it.
struct Flight {
  // Guards `outcome`, which stays empty until the call has ended; waiters use that as their
  // wake-up condition.
  std::mutex mu;
  std::condition_variable done;
  std::optional<Outcome> outcome;
};

// Verdicts and calls in flight, shared by every check of one verifier.
// Thread-safe: `mu_` guards every member; it is never held during a call.
class Introspector {
 public:
  Introspector(config::ExternalAuthConfig conf, IntrospectionLimits limits,
               std::shared_ptr<backends::http::RetryingClient> client)
      : conf_(std::move(conf)), limits_(limits), client_(std::move(client)) {}

  // Works in two locked sections with the provider call between them, so a slow call does not
  // block checks of other tokens. The first section decides between cache, joining and starting;
  // the second undoes the bookkeeping of a started call.
  Outcome Verify(const Context& ctx, const std::string& token, const std::string& address) {
    const std::string key = Sha256(token);
    std::shared_ptr<Flight> flight;
    bool mine = false;
    {
      std::lock_guard lock(mu_);
      auto now = Context::Clock::now();
      if (auto it = verdicts_.find(key); it != verdicts_.end()) {
        if (it->second.until > now) return it->second.outcome;
        // An entry past its time is removed here, and the check goes on as if the token had not
        // been seen.
        forget(it);
      }
      if (auto it = flights_.find(key); it != flights_.end()) {
        // Joining costs nothing against either bound, even when the waiter comes from another
        // address than the check that started the call.
        flight = it->second;
      } else {
        // Tested before `perAddress_` is touched, so this refusal leaves no entry behind for the
        // address.
        if (flights_.size() >= limits_.maxInFlight)
          return TokenError{TokenError::kUnavailable, "too many token checks in flight"};
        size_t& running = perAddress_[address];
        if (running >= limits_.maxInFlightPerAddress) {
          // The lookup above creates a zero entry for a new address. With a limit of 0 that entry
          // is refused at once, and without this erase the map would gain one entry per address.
          // `running` must not be used after it.
          if (running == 0) perAddress_.erase(address);
          return TokenError{TokenError::kUnavailable, "too many token checks in flight from this address"};
        }
        ++running;
        flight = std::make_shared<Flight>();
        flights_.emplace(key, flight);
        mine = true;
      }
    }
    if (!mine) return await(ctx, *flight);

    // Stays empty unless call() reaches a verdict worth keeping, so after a failed call the next
    // check asks the provider again.
    std::optional<Context::Clock::time_point> cacheUntil;
    Outcome outcome = TokenError{TokenError::kOther, "introspection failed"};
    // Whatever happens, the flight ends and the address's count goes down.
    try {
      outcome = call(ctx, token, cacheUntil);
    } catch (const std::exception& e) {
      log::Err("Token introspection failed", {{"error", e.what()}});
      cacheUntil.reset();
    }
    {
      // The flight is removed and the verdict stored under the same lock. Otherwise a check
      // arriving in between would find neither and start a second call for the token.
      std::lock_guard lock(mu_);
      // Dropping the entry at zero keeps the map down to addresses that have calls running.
      if (auto it = perAddress_.find(address); it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
      flights_.erase(key);
      if (cacheUntil) remember(key, outcome, *cacheUntil);
    }
    {
      // Setting the outcome under the flight's mutex keeps a waiter from testing the condition,
      // missing the notification and then sleeping until its deadline. The flight is already out
      // of the map, but the waiters' shared pointers keep it alive.
      std::lock_guard lock(flight->mu);
      flight->outcome = outcome;
    }
    flight->done.notify_all();
    return outcome;
  }

 private:
  struct Entry {
    Outcome outcome;
    Context::Clock::time_point until;
    // Position of this entry's key in `order_`, which lets forget() unlink it without a search.
    // List iterators stay valid while other keys come and go.
    std::list<std::string>::iterator order;
  };

  // Returns the earlier of the configured timeout from now and the request's own deadline: with a
  // 5 s timeout and 2 s left on the request, the result is 2 s away.
  Context::Clock::time_point callDeadline(const Context& ctx) const {
    auto by = Context::Clock::now() + limits_.timeout;
    if (auto d = ctx.Deadline(); d && *d < by) by = *d;
    return by;
  }

  // Waits under the caller's own deadline. The condition covers both spurious wake-ups and an
  // outcome set before the wait began; a timeout here ends this wait and leaves the flight running
  // for the others.
  Outcome await(const Context& ctx, Flight& flight) const {
    std::unique_lock lock(flight.mu);
    if (!flight.done.wait_until(lock, callDeadline(ctx), [&] { return flight.outcome.has_value(); }))
      return TokenError{TokenError::kUnavailable, "introspection timed out"};
    return *flight.outcome;
  }

  // Makes the one provider call and sorts its result. `cacheUntil` is set for an inactive token
  // and for an active one that qualifies below; transport errors, bad statuses and unreadable
  // answers leave it as it was.
  Outcome call(const Context& ctx, const std::string& token, std::optional<Context::Clock::time_point>& cacheUntil) {
    backends::http::Request req;
    req.method = "POST";
    req.url = conf_.IntrospectionEndpoint;
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    req.headers.Set("Accept", "application/json");
    req.headers.Set("Authorization", "Basic " + Base64Encode(conf_.ClientID + ":" + conf_.ClientSecret));
    req.body = EncodeForm({{"token", token}, {"token_type_hint", "access_token"}});
    req.ctx = ctx.WithDeadline(callDeadline(ctx));
    req.limits.maxBodyBytes = limits_.maxAnswerBytes;
    // The request carries the token and the client secret, so it is not to be passed on to
    // wherever a redirect points.
    req.limits.maxRedirects = 0;
    auto resp = client_->Do(req);
    if (!resp) {
      const Error& e = resp.error();
      log::Err("Token introspection failed", {{"error", e.message()}});
      if (e.kind() == ErrorKind::kResourceExhausted)
        return TokenError{TokenError::kOther, "introspection answer is larger than " +
                                                  std::to_string(limits_.maxAnswerBytes) + " bytes"};
      if (e.kind() == ErrorKind::kCancelled) return TokenError{TokenError::kUnavailable, "introspection cancelled"};
      if (e.kind() == ErrorKind::kTimedOut) return TokenError{TokenError::kUnavailable, "introspection timed out"};
      if (e.kind() == ErrorKind::kUnavailable)
        return TokenError{TokenError::kUnavailable, "introspection endpoint unavailable"};
      return TokenError{TokenError::kOther, "introspection request failed"};
    }
    if (resp->status != 200) {
      const long s = resp->status;
      // These statuses speak of the provider's state, so they become kUnavailable. Another one,
      // such as 401, concerns this server's own request and not the user's token, hence kOther and
      // not kInvalidToken.
      const bool busy = s == 408 || s == 429 || (s >= 500 && s <= 599);
      log::Err("Token introspection failed", {{"status", static_cast<int64_t>(s)}});
      return TokenError{busy ? TokenError::kUnavailable : TokenError::kOther,
                        "introspection failed with status " + std::to_string(s)};
    }
    const auto now = std::chrono::system_clock::now();
    auto verdict =
        ReadIntrospectionAnswer(resp->body, now, std::chrono::seconds(conf_.MaxTokenLifetimeSeconds));
    if (!verdict) {
      log::Err("Token introspection failed", {{"error", verdict.error().message()}});
      return TokenError{TokenError::kOther, verdict.error().message()};
    }
    // "exp" is on the system clock and cache times are on Context::Clock, so the time left is
    // carried from one to the other as a duration.
    const auto steadyNow = Context::Clock::now();
    if (!verdict->active) {
      cacheUntil = steadyNow + limits_.inactiveFor;
      return TokenError{TokenError::kInvalidToken, "invalid token"};
    }
    TokenInfo& info = verdict->info;
    size_t size = info.userId.size();
    for (const auto& s : info.scopes) size += s.size();
    // An expired or oversized verdict is still returned, just not cached; TokenCheck::Evaluate
    // refuses the expired one.
    if (info.expiration && *info.expiration > now && size <= limits_.maxVerdictBytes) {
      auto left = std::chrono::duration_cast<Context::Clock::duration>(*info.expiration - now);
      // With `activeFor` at 60 s, a token with 20 s left is cached for 20 s and one with an hour
      // left for 60 s.
      cacheUntil = steadyNow + std::min<Context::Clock::duration>(left, limits_.activeFor);
    }
    return std::move(info);
  }

  // The caller must hold `mu_`. `order_` and `verdicts_` must hold the same keys, because eviction
  // looks up the front of the list in the map and uses the result unchecked.
  void remember(const std::string& key, const Outcome& outcome, Context::Clock::time_point until) {
    // With a bound of 0 the eviction loop below would go on to read the front of an empty list.
    if (limits_.maxVerdicts == 0) return;
    // emplace does not replace an existing entry, so the old one has to go first, or `order_`
    // would list the key twice.
    if (auto it = verdicts_.find(key); it != verdicts_.end()) forget(it);
    while (verdicts_.size() >= limits_.maxVerdicts) forget(verdicts_.find(order_.front()));
    order_.push_back(key);
    verdicts_.emplace(key, Entry{outcome, until, std::prev(order_.end())});
  }

  // The caller must hold `mu_` and pass a valid entry. The list node goes first, since its
  // iterator is stored in the map entry that the second erase destroys.
  void forget(std::unordered_map<std::string, Entry>::iterator it) {
    order_.erase(it->second.order);
    verdicts_.erase(it);
  }

  const config::ExternalAuthConfig conf_;
  const IntrospectionLimits limits_;
  std::shared_ptr<backends::http::RetryingClient> client_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> verdicts_;  // by the token's SHA-256
  std::list<std::string> order_;                     // cached keys, oldest first
  // Holds a flight from the moment its call is admitted until the call has ended, so its size is
  // the number of calls running.
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  std::unordered_map<std::string, size_t> perAddress_;
};

}  // namespace

Result<IntrospectionVerdict> ReadIntrospectionAnswer(std::string_view body, std::chrono::system_clock::time_point now,
                                                     std::chrono::seconds maxLifetime) {
  // Must come before the real parse, which would silently keep one of the two values.
  if (auto dup = DuplicateMember(body))
    return Error(ErrorKind::kInvalidInput, "introspection answer: member \"" + *dup + "\" appears twice");
  json::error_code ec;
  json::value v = json::parse(body, ec);
  const json::object* o = ec ? nullptr : v.if_object();
  if (!o) return Error(ErrorKind::kInvalidInput, "introspection answer is not a JSON object");
  IntrospectionVerdict out;
  // An absent or null "active" leaves the default false, so the token counts as inactive.
  if (const auto* a = o->if_contains("active"); a && !a->is_null()) {
    if (!a->is_bool()) return Error(ErrorKind::kInvalidInput, "introspection answer: active must be a boolean");
    out.active = a->get_bool();
  }
  if (const auto* s = o->if_contains("scope"); s && !s->is_null()) {
    if (!s->is_string()) return Error(ErrorKind::kInvalidInput, "introspection answer: scope must be a string");
    std::string_view rest = s->get_string();
    // Runs of whitespace separate scopes and yield no empty ones: " read  write " gives "read" and
    // "write".
    while (!rest.empty()) {
      size_t start = rest.find_first_not_of(" \t\r\n");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      size_t end = rest.find_first_of(" \t\r\n");
      out.info.scopes.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
  }
  if (const auto* s = o->if_contains("sub"); s && !s->is_null()) {
    if (!s->is_string()) return Error(ErrorKind::kInvalidInput, "introspection answer: sub must be a string");
    out.info.userId = std::string(s->get_string());
  }
  auto exp = IntegerMember(*o, "exp");
  if (!exp) return Error(ErrorKind::kInvalidInput, exp.error().message());
  auto iat = IntegerMember(*o, "iat");
  if (!iat) return Error(ErrorKind::kInvalidInput, iat.error().message());
  using std::chrono::system_clock;
  if (*exp) {
    // A negative "exp" is raised to 0, the epoch, which is long past.
    out.info.expiration = system_clock::time_point(std::chrono::seconds(std::max<int64_t>(**exp, 0)));
  } else if (maxLifetime.count() <= 0) {
    out.info.expiration = system_clock::time_point();  // refused as expired
  } else {
    auto from = now;
    // With `now` at 1000 and a lifetime of 300, an "iat" of 900 gives 1200, while 1100 lies in the
    // future and gives 1300, counted from `now`. A negative "iat" is ignored.
    if (*iat && **iat >= 0) from = std::min(now, system_clock::time_point(std::chrono::seconds(**iat)));
    out.info.expiration = std::chrono::time_point_cast<system_clock::duration>(from + maxLifetime);
  }
  return out;
}

std::string ClientAddress(std::string_view remoteAddr) {
  if (!remoteAddr.empty() && remoteAddr.front() == '[') {
    size_t close = remoteAddr.find(']');
    return std::string(remoteAddr.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = remoteAddr.rfind(':');
  // More than one colon and no brackets: an IPv6 address without a port.
  if (colon == std::string_view::npos || remoteAddr.find(':') != colon) return std::string(remoteAddr);
  return std::string(remoteAddr.substr(0, colon));
}

TokenVerifier verifyTokenExternalAuth(config::ExternalAuthConfig conf, IntrospectionLimits limits,
                                      std::shared_ptr<backends::http::RetryingClient> client) {
  if (!client) {
    backends::http::RetrySettings once;
    once.keepLastAnswer = true;  // a failing status is reported as such, not retried
    client = backends::http::RetryingClient::Standard(once);
  }
  // The verifier is a std::function and may be copied; the shared pointer makes the copies use one
  // cache and one set of counts.
  auto introspector = std::make_shared<Introspector>(std::move(conf), limits, std::move(client));
  return [introspector](const Context& ctx, const std::string& token, const http::Request& r) {
    return introspector->Verify(ctx, token, ClientAddress(r.remoteAddr));
  };
}

}  // namespace quivra::auth

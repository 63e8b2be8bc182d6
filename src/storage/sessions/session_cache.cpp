/*
 * Keeps recently read sessions in memory and drops them on deletion messages, on age or when the
 * subscription is lost. A reader takes the epoch, fetches from Redis and passes that epoch to Put,
 * which refuses the entry if anything was dropped in between. Separate tables pace lifetime
 * refreshes and remember which sessions this process served, so that their end can be reported
 * through the hook. byId_ and idByKey_ mirror each other and must change together under the same
 * lock.
 */
#include "storage/sessions/session_cache.h"

#include <vector>

namespace quivra::storage {

namespace {
constexpr const char* kPattern = "sessions:*";
// Compared exactly with the message, so it must stay equal to the text the storage publishes on
// deletion.
constexpr const char* kDelMessage = "del session";
}  // namespace

SessionCache::SessionCache(std::shared_ptr<redis::Client> client, size_t maxEntries, Clock::duration maxAge)
    : client_(std::move(client)), maxEntries_(maxEntries), maxAge_(maxAge) {}

std::shared_ptr<SessionCache> SessionCache::Start(std::shared_ptr<redis::Client> client, size_t maxEntries,
                                                  Clock::duration maxAge) {
  std::shared_ptr<SessionCache> cache(new SessionCache(std::move(client), maxEntries, maxAge));
  std::weak_ptr<SessionCache> weak = cache;
  // Subscribing needs a weak pointer to an existing owner, hence the second step after
  // construction. A strong capture would let the callbacks keep the cache alive, and its
  // destructor, which unsubscribes, could not run.
  cache->subscription_ = cache->client_->SubscribePattern(
      kPattern,
      [weak](const std::string& channel, const std::string& message) {
        if (auto c = weak.lock()) c->onMessage(channel, message);
      },
      [weak] {
        if (auto c = weak.lock()) c->reset(true);
      },
      [weak] {
        if (auto c = weak.lock()) c->reset(false);
      });
  return cache;
}

SessionCache::~SessionCache() { client_->UnsubscribePattern(subscription_); }

void SessionCache::reset(bool live) {
  std::lock_guard lk(mu_);
  live_ = live;
  // Entries go both on loss and on confirmation, as deletions in the gap may have gone unheard;
  // the new epoch turns away fetches begun before. Tracked sessions and refresh marks stay.
  ++epoch_;
  byId_.clear();
  idByKey_.clear();
}

void SessionCache::onMessage(const std::string& channel, const std::string& message) {
  if (message != kDelMessage) return;
  std::vector<std::string> ended;
  {
    std::lock_guard lk(mu_);
    ++epoch_;  // a fetch in progress may have read the session before its deletion
    if (auto k = idByKey_.find(channel); k != idByKey_.end()) {
      byId_.erase(k->second);
      idByKey_.erase(k);
    }
    // Looked up apart from the entry, since a session can be tracked with nothing kept, as right
    // after its creation. The storage untracks a session before publishing its own deletion, so
    // that message normally finds nothing here and runs no hook.
    if (auto t = known_.find(channel); t != known_.end()) {
      ended.push_back(std::move(t->second.id));
      known_.erase(t);
    }
  }
  runEndHook(ended, SessionEnd::kGone);
}

void SessionCache::Track(const std::string& id, const std::string& key) {
  const auto now = Clock::now();
  std::lock_guard lk(mu_);
  auto it = known_.find(key);
  if (it != known_.end()) {
    it->second.used = now;
    return;
  }
  // Full: this session's end elsewhere is not followed; what it holds here ends when idle.
  if (known_.size() >= maxEntries_) return;
  known_.emplace(key, Known{id, now});
}

void SessionCache::Untrack(const std::string& id, const std::string& key) {
  std::lock_guard lk(mu_);
  // The table is keyed by channel, so the id is compared too before the record is removed.
  if (auto it = known_.find(key); it != known_.end() && it->second.id == id) known_.erase(it);
}

void SessionCache::SetEndHook(SessionEndHook hook) {
  std::lock_guard lk(hookMu_);
  endHook_ = std::move(hook);
}

void SessionCache::SweepTracked(Clock::duration lifetime) {
  const auto now = Clock::now();
  std::vector<std::string> ended;
  {
    std::lock_guard lk(mu_);
    for (auto it = known_.begin(); it != known_.end();) {
      // Only Track renews `used`. With a lifetime of 3600 s, a session last used 3599 s ago stays
      // and one at 3600 s ends.
      if (now - it->second.used >= lifetime) {
        ended.push_back(std::move(it->second.id));
        it = known_.erase(it);
      } else {
        ++it;
      }
    }
  }
  runEndHook(ended, SessionEnd::kIdleHere);
}

size_t SessionCache::Tracked() {
  std::lock_guard lk(mu_);
  return known_.size();
}

void SessionCache::runEndHook(const std::vector<std::string>& ids, SessionEnd why) {
  if (ids.empty()) return;
  SessionEndHook hook;
  {
    std::lock_guard lk(hookMu_);
    // Copied so that the hook runs with neither lock held and may call back into the cache, even
    // to replace itself.
    hook = endHook_;
  }
  if (!hook) return;
  for (const auto& id : ids) hook(id, why);
}

std::shared_ptr<const SessionCache::Entry> SessionCache::Find(const std::string& id) {
  if (!client_->Connected()) return nullptr;
  const auto now = Clock::now();
  std::lock_guard lk(mu_);
  if (!live_) return nullptr;
  auto it = byId_.find(id);
  if (it == byId_.end()) return nullptr;
  // Age counts from the fetch and hits do not extend it: with a maxAge of 1000 ms an entry is
  // served at 999 ms and removed at 1000 ms.
  if (now - it->second.fetched >= maxAge_) {
    idByKey_.erase(it->second.key);
    byId_.erase(it);
    return nullptr;
  }
  return it->second.entry;
}

uint64_t SessionCache::Epoch() {
  std::lock_guard lk(mu_);
  return epoch_;
}

void SessionCache::Put(const std::string& id, const std::string& key, std::shared_ptr<const Entry> entry,
                       uint64_t epoch) {
  const auto now = Clock::now();
  std::lock_guard lk(mu_);
  // If the epoch was 7 before the fetch and a deletion raised it to 8, the entry is refused. The
  // epoch is shared by all sessions, so another session's drop refuses it too, at the cost of one
  // more read later.
  if (!live_ || epoch != epoch_) return;
  auto it = byId_.find(id);
  if (it == byId_.end()) {
    if (byId_.size() >= maxEntries_) sweep(now);
    if (byId_.size() >= maxEntries_) return;  // full of fresh entries: this one is read each time
    it = byId_.emplace(id, Slot{nullptr, key, now}).first;
    idByKey_[key] = id;
  }
  it->second.entry = std::move(entry);
  it->second.fetched = now;
}

void SessionCache::Drop(const std::string& id) {
  std::lock_guard lk(mu_);
  // Raised even when nothing is kept, because a fetch in progress may hold the old session and
  // must not be put back.
  ++epoch_;
  auto it = byId_.find(id);
  if (it == byId_.end()) return;
  idByKey_.erase(it->second.key);
  byId_.erase(it);
}

bool SessionCache::RefreshDue(const std::string& id) {
  const auto now = Clock::now();
  std::lock_guard lk(mu_);
  auto it = refreshed_.find(id);
  if (it != refreshed_.end()) {
    // Check and mark happen under one lock, so of two threads asking together about a marked
    // session that is due, only one sends the refresh.
    if (now - it->second < maxAge_) return false;
    it->second = now;
    return true;
  }
  if (refreshed_.size() >= maxEntries_) sweep(now);
  // With the table full of recent marks the refresh is sent every time: never a missed one.
  if (refreshed_.size() < maxEntries_) refreshed_.emplace(id, now);
  return true;
}

void SessionCache::sweep(Clock::time_point now) {
  if (now < nextSweep_) return;
  // Limits full scans while a table stays full: a maxAge of 1000 ms allows one every 125 ms. Both
  // tables share this time, so a sweep caused by one also delays the next for the other.
  nextSweep_ = now + maxAge_ / 8;
  for (auto it = byId_.begin(); it != byId_.end();) {
    if (now - it->second.fetched >= maxAge_) {
      idByKey_.erase(it->second.key);
      it = byId_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = refreshed_.begin(); it != refreshed_.end();) {
    if (now - it->second >= maxAge_) it = refreshed_.erase(it);
    else ++it;
  }
}

bool SessionCache::Live() {
  std::lock_guard lk(mu_);
  return live_;
}

size_t SessionCache::Size() {
  std::lock_guard lk(mu_);
  // Includes entries past maxAge that no Find or sweep has removed yet.
  return byId_.size();
}

}  // namespace quivra::storage

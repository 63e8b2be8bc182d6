#pragma once
// The authorization storage in process memory. Every record expires (clients with their secret,
// flows after their lifetime and never past their client, refresh tokens with their client);
// expired entries are swept when a table is full and once a minute. Each table is capped globally
// and per client (clients: per registering address), see AuthLimits.
//
// Thread-safe: each table has a lock of its own (clientsMutex_ and tokensMutex_ reader-writer,
// flowsMutex_, approvalsMutex_); no operation holds two.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "storage/auth/auth_storage.h"

namespace quivra::storage {

// A table whose entries expire and belong to an owner (a client): at most `maxTotal` entries and
// `maxPerOwner` per owner; an owner at its share loses its oldest entry. Not thread-safe: the
// owning storage locks it.
template <class V>
class CappedTable {
 public:
  CappedTable(size_t maxTotal, size_t maxPerOwner) : maxTotal_(maxTotal), maxPerOwner_(maxPerOwner) {}

  // Called with every entry that leaves the table (taken, erased, evicted or swept).
  std::function<void(const std::string& key, const V& value)> onRemove;

  // kResourceExhausted when the table is full of live entries of other owners.
  Status Put(const std::string& key, const std::string& owner, V value, int64_t expiresAt, int64_t now) {
    erase(key);
    if (entries_.size() >= maxTotal_ || now - sweptAt_ >= 60) sweep(now);
    auto& mine = byOwner_[owner];
    while (!mine.empty() && mine.size() >= maxPerOwner_) erase(std::string(mine.begin()->second));
    if (entries_.size() >= maxTotal_) {
      if (byOwner_[owner].empty()) byOwner_.erase(owner);
      return Error(ErrorKind::kResourceExhausted, "table is full");
    }
    uint64_t seq = ++seq_;
    entries_.emplace(key, Entry{std::move(value), owner, expiresAt, seq});
    byOwner_[owner].emplace(seq, key);
    return Ok();
  }
  std::optional<V> Get(const std::string& key, int64_t now) const {
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expiresAt <= now) return std::nullopt;
    return it->second.value;
  }
  std::optional<V> Take(const std::string& key, int64_t now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    bool live = it->second.expiresAt > now;
    V v = it->second.value;
    erase(key);
    if (!live) return std::nullopt;
    return v;
  }
  void Erase(const std::string& key) { erase(key); }
  size_t Size() const { return entries_.size(); }
  size_t SizeOf(const std::string& owner) const {
    auto it = byOwner_.find(owner);
    return it == byOwner_.end() ? 0 : it->second.size();
  }

 private:
  struct Entry {
    V value;
    std::string owner;
    int64_t expiresAt;
    uint64_t seq;
  };
  void erase(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    Entry e = std::move(it->second);
    entries_.erase(it);
    if (auto o = byOwner_.find(e.owner); o != byOwner_.end()) {
      o->second.erase(e.seq);
      if (o->second.empty()) byOwner_.erase(o);
    }
    if (onRemove) onRemove(key, e.value);
  }
  void sweep(int64_t now) {
    sweptAt_ = now;
    std::vector<std::string> gone;
    for (const auto& [k, e] : entries_)
      if (e.expiresAt <= now) gone.push_back(k);
    for (const auto& k : gone) erase(k);
  }

  const size_t maxTotal_, maxPerOwner_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, std::map<uint64_t, std::string>> byOwner_;  // oldest first
  uint64_t seq_ = 0;
  int64_t sweptAt_ = 0;
};

class InMemoryAuthStorage final : public AuthStorage {
 public:
  explicit InMemoryAuthStorage(AuthLimits limits = {});

  Status AddClient(const RegisterResponse& client, const std::string& address) override;
  Result<RegisterResponse> GetClient(const std::string& clientId) override;
  void DeleteClient(const std::string& clientId) override;

  Status PutFlow(FlowSpace space, const std::string& key, const OauthFlow& flow) override;
  Result<OauthFlow> GetFlow(FlowSpace space, const std::string& key) override;
  Result<OauthFlow> TakeFlow(FlowSpace space, const std::string& key) override;

  Status PutApproval(const std::string& subject, const RegisterResponse& client, const std::string& value) override;
  Result<std::string> GetApproval(const std::string& subject, const std::string& clientId) override;

  Status AddAuthToken(const AuthToken& token) override;
  Result<std::shared_ptr<const AuthToken>> GetAuthToken(const std::string& accessToken) override;
  Result<std::shared_ptr<const AuthToken>> GetRefreshToken(const std::string& refreshToken) override;
  Status RefreshToken(const std::string& oldRefreshToken, const AuthToken& next) override;
  Result<std::string> GetRotated(const std::string& oldRefreshToken) override;
  void DeleteAuthToken(const std::string& accessToken) override;

  bool NeverWaits() const override { return true; }

  // Entries held now (tests, metrics).
  size_t ClientCount() const;
  size_t FlowCount() const;
  size_t TokenPairCount() const;

 private:
  struct ClientEntry {
    RegisterResponse client;
    int64_t expiresAt = 0;  // 0: never
    std::string address;
  };
  struct AddressEntry {
    std::deque<int64_t> recent;  // registration times within the last minute
    std::unordered_set<std::string> live;
  };
  struct Pair {
    std::shared_ptr<const AuthToken> token;
    int64_t refreshExpiresAt = 0;
  };

  void sweepClients(int64_t now);            // under clientsMutex_
  void dropClient(const std::string& id);    // under clientsMutex_
  Status putPair(const AuthToken& token, int64_t now);  // under tokensMutex_

  const AuthLimits limits_;
  mutable std::shared_mutex clientsMutex_;
  std::unordered_map<std::string, ClientEntry> clients_;
  std::unordered_map<std::string, AddressEntry> addresses_;
  int64_t clientsSweptAt_ = 0;

  // One key space per kind of flow, one count of flows for the cap over all of them.
  mutable std::mutex flowsMutex_;
  std::map<FlowSpace, CappedTable<OauthFlow>> flows_;

  mutable std::mutex approvalsMutex_;
  CappedTable<std::string> approvals_;

  mutable std::shared_mutex tokensMutex_;  // shared for look-ups: the token check reads it on every request
  CappedTable<std::shared_ptr<Pair>> pairs_;      // by access token
  std::unordered_map<std::string, std::string> byRefresh_;  // refresh token -> access token
  CappedTable<std::string> rotated_;              // old refresh token -> the one it became
};

}  // namespace quivra::storage

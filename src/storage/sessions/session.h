#pragma once
// One MCP session: the engine's state of it, the client's name and version, and its end signal.
// Shared across threads: `mu_` guards the mutable members; the end signal is a cancellable Context.
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace quivra::storage {

class Session {
 public:
  // `state` is the engine's session state: "initializeParams", "initializedParams", "logLevel".
  Session(std::string id, int64_t lastSeen, boost::json::object state, bool initialized);

  const std::string& Id() const { return id_; }
  int64_t LastSeen() const;
  boost::json::object ServerSessionState() const;
  std::string LogLevel() const;
  std::string ClientName() const;
  std::string ClientVersion() const;
  bool Initialized() const;
  // Key hash of the client the session belongs to (its access token, or its address without
  // one); empty when unknown. Sessions are counted per owner.
  std::string Owner() const;

  // Cancelled when the session ends; every waiter sees it.
  const Context& Done() const { return done_; }
  // Runs the cleanup function when one is set ("Session cleaning up").
  Status CleanUp();
  void SetCleanUp(std::function<Status()> fn);
  // Call before waiting on Done: a shared store starts following the session's end only for
  // holders that wait for it. Runs the watch function once; nothing when none is set.
  void Watch();
  void SetWatch(std::function<void()> fn);

  // The stored JSON form: "id", "last_seen", "server_session_state", "client_name",
  // "client_version", "initialized", and "owner" when known.
  boost::json::object ToJson() const;
  static Result<std::shared_ptr<Session>> FromJson(const boost::json::value& v);

  // Mutators for the storages.
  void setLastSeen(int64_t t);
  void markInitialized();
  void setLogLevel(std::string level);
  void setOwner(std::string owner);
  void signalDone() const { done_.Cancel(); }

 private:
  const std::string id_;
  mutable std::mutex mu_;
  int64_t lastSeen_;
  boost::json::object state_;
  bool initialized_;
  std::string owner_;
  Context done_ = Context::Background().WithCancel();
  std::function<Status()> cleanUp_;
  std::function<void()> watch_;
};

// A fresh engine state for a session that sent `initialize` with `params`.
boost::json::object NewServerSessionState(const boost::json::value& initializeParams);

}  // namespace quivra::storage

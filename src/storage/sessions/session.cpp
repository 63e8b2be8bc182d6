/*
 * Keeps one session's data in memory behind a single mutex and converts it to and from the JSON
 * that a store saves. Getters return copies, so callers never hold a reference into guarded state.
 * The watch and cleanup callbacks are taken out under the lock and run after it is released.
 * NewServerSessionState builds the trimmed starting state, which the setters here later complete
 * and ToJson writes out whole.
 */
#include "storage/sessions/session.h"

#include "util/log.h"

namespace quivra::storage {

namespace json = boost::json;

Session::Session(std::string id, int64_t lastSeen, json::object state, bool initialized)
    : id_(std::move(id)), lastSeen_(lastSeen), state_(std::move(state)), initialized_(initialized) {}

int64_t Session::LastSeen() const {
  std::lock_guard lk(mu_);
  return lastSeen_;
}

json::object Session::ServerSessionState() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::string Session::LogLevel() const {
  std::lock_guard lk(mu_);
  if (auto* p = state_.if_contains("logLevel"); p && p->is_string()) return std::string(p->get_string());
  return "info";
}

namespace {
// Takes no lock, so callers must hold the session's mutex. A missing or wrongly typed value at any
// level gives an empty string.
std::string clientInfoMember(const json::object& state, const char* key) {
  auto* params = state.if_contains("initializeParams");
  if (!params || !params->is_object()) return {};
  auto* info = params->get_object().if_contains("clientInfo");
  if (!info || !info->is_object()) return {};
  auto* v = info->get_object().if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}
}  // namespace

std::string Session::ClientName() const {
  std::lock_guard lk(mu_);
  return clientInfoMember(state_, "name");
}

std::string Session::ClientVersion() const {
  std::lock_guard lk(mu_);
  return clientInfoMember(state_, "version");
}

bool Session::Initialized() const {
  std::lock_guard lk(mu_);
  return initialized_;
}

std::string Session::Owner() const {
  std::lock_guard lk(mu_);
  return owner_;
}

void Session::setOwner(std::string owner) {
  std::lock_guard lk(mu_);
  owner_ = std::move(owner);
}

Status Session::CleanUp() {
  std::function<Status()> fn;
  {
    std::lock_guard lk(mu_);
    // Copied, not moved, so every CleanUp call runs the function again. It runs unlocked because
    // the mutex is not recursive and the function may call back into the session.
    fn = cleanUp_;
  }
  if (!fn) return Ok();
  log::Info("Session cleaning up");
  return fn();
}

void Session::Watch() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = std::move(watch_);
    // A moved-from std::function is in an unspecified state, so it is emptied explicitly; a second
    // Watch then finds nothing to run.
    watch_ = nullptr;
  }
  if (fn) fn();
}

void Session::SetWatch(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  watch_ = std::move(fn);
}

void Session::SetCleanUp(std::function<Status()> fn) {
  std::lock_guard lk(mu_);
  cleanUp_ = std::move(fn);
}

json::object Session::ToJson() const {
  std::lock_guard lk(mu_);
  json::object o;
  o["id"] = id_;
  o["last_seen"] = lastSeen_;
  o["server_session_state"] = state_;
  // Derived from the state through the helper, since ClientName() would lock the mutex a second
  // time. FromJson does not read these two members back.
  o["client_name"] = clientInfoMember(state_, "name");
  o["client_version"] = clientInfoMember(state_, "version");
  o["initialized"] = initialized_;
  if (!owner_.empty()) o["owner"] = owner_;
  return o;
}

// Only a string "id" is required. Other members that are missing or of the wrong type fall back to
// 0, an empty state, not initialized and no owner.
Result<std::shared_ptr<Session>> Session::FromJson(const json::value& v) {
  if (!v.is_object()) return Error("session: not a JSON object");
  const auto& o = v.get_object();
  auto* id = o.if_contains("id");
  if (!id || !id->is_string()) return Error("session: missing id");
  int64_t lastSeen = 0;
  if (auto* p = o.if_contains("last_seen"); p && p->is_int64()) lastSeen = p->get_int64();
  json::object state;
  if (auto* p = o.if_contains("server_session_state"); p && p->is_object()) state = p->get_object();
  bool initialized = false;
  if (auto* p = o.if_contains("initialized"); p && p->is_bool()) initialized = p->get_bool();
  auto s = std::make_shared<Session>(std::string(id->get_string()), lastSeen, std::move(state), initialized);
  // Set without the lock because no other thread can see the new object yet.
  if (auto* p = o.if_contains("owner"); p && p->is_string()) s->owner_ = std::string(p->get_string());
  return s;
}

void Session::setLastSeen(int64_t t) {
  std::lock_guard lk(mu_);
  lastSeen_ = t;
}

void Session::markInitialized() {
  std::lock_guard lk(mu_);
  initialized_ = true;
  // Replaces the null from NewServerSessionState. Flag and state change under one lock, so ToJson
  // cannot write one without the other.
  state_["initializedParams"] = json::object();
}

void Session::setLogLevel(std::string level) {
  std::lock_guard lk(mu_);
  state_["logLevel"] = level;
}

namespace {
// What a session keeps of its initialize params: the protocol version, the client's name, title
// and version (each cut to 256 bytes) and its capabilities while they stay small. A client can
// send megabytes there; nothing reads more than this.
constexpr size_t kMaxKeptText = 256;
constexpr size_t kMaxKeptCapabilities = 8 * 1024;

json::value keptText(const json::value& v) {
  if (!v.is_string()) return nullptr;
  std::string_view t = v.get_string();
  if (t.size() <= kMaxKeptText) return v;
  // t[cut] is the first byte dropped. If it continues a UTF-8 character, the cut moves back to
  // that character's first byte: with 255 ASCII bytes followed by a two-byte character, t[256] is
  // a continuation byte, so 255 bytes are kept.
  size_t cut = kMaxKeptText;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  return json::string(t.substr(0, cut));
}

// The serialized size of `v`, counted without building the text, stopping once past `limit`.
size_t sizeUpTo(const json::value& v, size_t limit) {
  size_t n = 0;
  switch (v.kind()) {
    case json::kind::string: return v.get_string().size() + 2;
    case json::kind::array:
      for (const auto& e : v.get_array()) {
        n += sizeUpTo(e, limit) + 1;
        // A part past the limit also puts the enclosing sum past it, so every level returns early
        // and the rest is not visited.
        if (n > limit) return n;
      }
      return n + 2;
    case json::kind::object:
      for (const auto& kv : v.get_object()) {
        // The 4 covers two quotes, a colon and a comma; numbers, booleans and null count a flat 8.
        // So {"a":[1,2]} counts 20 for the array (9 + 9 + 2) and 1 + 4 + 20 + 2 = 27 in all.
        n += kv.key().size() + 4 + sizeUpTo(kv.value(), limit);
        if (n > limit) return n;
      }
      return n + 2;
    default: return 8;
  }
}
}  // namespace

json::object NewServerSessionState(const json::value& initializeParams) {
  json::object kept;
  if (const auto* p = initializeParams.if_object()) {
    if (auto* v = p->if_contains("protocolVersion")) kept["protocolVersion"] = keptText(*v);
    if (auto* c = p->if_contains("capabilities"); c && c->is_object()) {
      // Kept whole or replaced by an empty object, never cut in part; a count of exactly 8192 is
      // still kept.
      if (sizeUpTo(*c, kMaxKeptCapabilities) <= kMaxKeptCapabilities) kept["capabilities"] = *c;
      else kept["capabilities"] = json::object();
    }
    if (auto* i = p->if_contains("clientInfo"); i && i->is_object()) {
      json::object info;
      for (const char* key : {"name", "title", "version"})
        if (auto* v = i->get_object().if_contains(key)) info[key] = keptText(*v);
      kept["clientInfo"] = std::move(info);
    }
  }
  json::object s;
  s["initializeParams"] = std::move(kept);
  s["initializedParams"] = nullptr;
  s["logLevel"] = "info";
  return s;
}

}  // namespace quivra::storage

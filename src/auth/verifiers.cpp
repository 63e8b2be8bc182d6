#include "auth/verifiers.h"

#include <curl/curl.h>

#include <boost/json/parse.hpp>
#include <mutex>
#include <sstream>

#include "util/base64.h"
#include "util/log.h"

namespace quivra::auth {

namespace json = boost::json;

std::vector<std::string> SplitScope(const std::string& scope) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t sp = scope.find(' ', start);
    out.push_back(scope.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) return out;
    start = sp + 1;
  }
}

namespace {

struct Answer {
  long status = 0;
  std::string body;
};

struct Sink {
  std::string* body;
  size_t cap;
  bool over = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->body->size() + len > s->cap) {
    s->over = true;
    return 0;  // stops the transfer
  }
  s->body->append(data, len);
  return len;
}

std::string formEscape(CURL* h, const std::string& v) {
  char* e = curl_easy_escape(h, v.data(), static_cast<int>(v.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// One POST without retries or redirects, within `timeout`, its answer within `cap` bytes.
Result<Answer> postForm(const Context& ctx, const config::ExternalAuthConfig& conf, const std::string& token,
                        const IntrospectionLimits& limits) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto timeout = limits.timeout;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
    if (left < timeout) timeout = left;
  }
  if (timeout.count() <= 0 || ctx.Cancelled()) return Error(ErrorKind::kTimedOut, "introspection timed out");

  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Error(ErrorKind::kInternal, "introspection request failed");
  std::string body = "token=" + formEscape(h.get(), token) + "&token_type_hint=access_token";
  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
  headers = curl_slist_append(headers, "Accept: application/json");
  std::string basic = "Authorization: Basic " + Base64Encode(conf.ClientID + ":" + conf.ClientSecret);
  headers = curl_slist_append(headers, basic.c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hl(headers, curl_slist_free_all);

  Answer a;
  Sink sink{&a.body, limits.maxAnswerBytes};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, conf.IntrospectionEndpoint.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxAnswerBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
    return Error(ErrorKind::kInvalidInput, "introspection answer is larger than " +
                                               std::to_string(limits.maxAnswerBytes) + " bytes");
  if (rc == CURLE_OPERATION_TIMEDOUT) return Error(ErrorKind::kTimedOut, "introspection timed out");
  if (rc != CURLE_OK) return Error(ErrorKind::kUnavailable, std::string("introspection request failed: ") + curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  return a;
}

}  // namespace

TokenVerifier verifyTokenExternalAuth(config::ExternalAuthConfig conf, IntrospectionLimits limits) {
  return [conf = std::move(conf), limits](const Context& ctx, const std::string& token,
                                          const http::Request&) -> std::variant<TokenInfo, TokenError> {
    auto answer = postForm(ctx, conf, token, limits);
    if (!answer) {
      log::Err("Token introspection failed", {{"error", answer.error()}});
      return TokenError{TokenError::kOther, answer.error().message()};
    }
    if (answer->status != 200)
      return TokenError{TokenError::kOther, "introspection failed with status " + std::to_string(answer->status)};
    json::error_code ec;
    json::value v = json::parse(answer->body, ec);
    const json::object* o = ec ? nullptr : v.if_object();
    if (!o) return TokenError{TokenError::kOther, "introspection answer is not a JSON object"};
    bool active = false;
    TokenInfo info;
    int64_t exp = 0;
    if (auto* a = o->if_contains("active"); a && !a->is_null()) {
      if (!a->is_bool()) return TokenError{TokenError::kOther, "introspection answer: active must be a boolean"};
      active = a->get_bool();
    }
    if (auto* s = o->if_contains("scope"); s && !s->is_null()) {
      if (!s->is_string()) return TokenError{TokenError::kOther, "introspection answer: scope must be a string"};
      std::istringstream in{std::string(s->get_string())};
      for (std::string part; in >> part;) info.scopes.push_back(part);
    }
    if (auto* e = o->if_contains("exp"); e && !e->is_null()) {
      if (e->is_int64()) exp = e->get_int64();
      else if (e->is_uint64()) exp = static_cast<int64_t>(std::min<uint64_t>(e->get_uint64(), INT32_MAX * 100ull));
      else return TokenError{TokenError::kOther, "introspection answer: exp must be an integer"};
    }
    if (auto* s = o->if_contains("sub"); s && !s->is_null()) {
      if (!s->is_string()) return TokenError{TokenError::kOther, "introspection answer: sub must be a string"};
      info.userId = std::string(s->get_string());
    }
    if (!active) return TokenError{TokenError::kInvalidToken, "invalid token"};
    // Far-future values are capped so the time point cannot overflow.
    exp = std::clamp<int64_t>(exp, 0, int64_t{1} << 36);
    info.expiration = std::chrono::system_clock::time_point(std::chrono::seconds(exp));
    return info;
  };
}

TokenVerifier verifyTokenOAuth(std::shared_ptr<storage::AuthStorage> storage) {
  return [storage = std::move(storage)](const Context&, const std::string& token,
                                        const http::Request&) -> std::variant<TokenInfo, TokenError> {
    auto pair = storage->GetAuthToken(token);
    if (!pair) {
      log::Err("Error getting auth token", {{"error", pair.error()}});
      // Only a token the storage does not know is invalid; an unreachable storage is an outage.
      if (pair.error().kind() != ErrorKind::kNotFound)
        return TokenError{TokenError::kUnavailable, "authorization storage unavailable"};
      return TokenError{TokenError::kInvalidToken, "invalid access token"};
    }
    TokenInfo info;
    info.scopes = SplitScope((*pair)->Scope);
    info.expiration = (*pair)->ExpiresAt();
    info.token = token;
    info.authToken = *pair;
    return info;
  };
}

}  // namespace quivra::auth

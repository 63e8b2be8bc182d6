#include "integrations/integration.h"

#include "integrations/google/gmail_integration.h"
#include "util/time_format.h"

namespace quivra::integrations {

namespace json = boost::json;

namespace {
// How the zero time reads in stored tokens: a token with no known expiry.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
}  // namespace

bool OAuthToken::Expired(std::chrono::system_clock::time_point now) const {
  return expiry && *expiry - std::chrono::seconds(10) <= now;
}

json::object ToJson(const OAuthToken& t) {
  json::object o;
  o["access_token"] = t.accessToken;
  if (!t.tokenType.empty()) o["token_type"] = t.tokenType;
  if (!t.refreshToken.empty()) o["refresh_token"] = t.refreshToken;
  o["expiry"] = t.expiry ? json::string(FormatRfc3339(*t.expiry)) : json::string(kZeroTime);
  if (t.expiresIn != 0) o["expires_in"] = t.expiresIn;
  return o;
}

Result<OAuthToken> OAuthTokenFromJson(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return Error(ErrorKind::kInvalidInput, "oauth token must be an object");
  OAuthToken t;
  auto text = [&](std::string_view key, std::string& out) -> Status {
    const auto* m = o->if_contains(key);
    if (!m || m->is_null()) return Ok();
    if (!m->is_string()) return Error(ErrorKind::kInvalidInput, "oauth token: \"" + std::string(key) + "\" must be text");
    out = std::string(m->get_string());
    return Ok();
  };
  if (Status s = text("access_token", t.accessToken); !s) return s.error();
  if (Status s = text("token_type", t.tokenType); !s) return s.error();
  if (Status s = text("refresh_token", t.refreshToken); !s) return s.error();
  std::string expiry;
  if (Status s = text("expiry", expiry); !s) return s.error();
  if (!expiry.empty() && expiry != kZeroTime) {
    t.expiry = ParseRfc3339(expiry);
    if (!t.expiry) return Error(ErrorKind::kInvalidInput, "oauth token: \"expiry\" is not an RFC 3339 time");
  }
  if (const auto* e = o->if_contains("expires_in"); e && !e->is_null()) {
    if (auto n = e->if_int64()) t.expiresIn = *n;
    else if (auto u = e->if_uint64()) t.expiresIn = static_cast<int64_t>(*u);
    else return Error(ErrorKind::kInvalidInput, "oauth token: \"expires_in\" must be an integer");
  }
  return t;
}

Result<std::shared_ptr<Integration>> GetIntegration(const config::IntegrationConfig& record) {
  if (record.Type == "google") {
    auto g = google::New(record.Config);
    if (!g) return g.error();
    return std::shared_ptr<Integration>(std::move(*g));
  }
  return Error(ErrorKind::kInvalidInput, "unsupported integration type: " + record.Type);
}

}  // namespace quivra::integrations

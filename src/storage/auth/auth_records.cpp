/*
 * Turns the authorization records into JSON objects and back, and splits URLs into component
 * objects and rejoins them. The readers go through a Reader, which skips absent and null members
 * and keeps the first error. Each FromJson function reads its members first and checks for an
 * error once, at the end, so a partly filled record never reaches its caller. A nested record is
 * decoded by its own function, whose error is handed up to the enclosing Reader. Key names are
 * spelled separately in writer and reader and must stay in step.
 */
#include "storage/auth/auth_records.h"

#include <algorithm>
#include <chrono>

#include "storage/auth/auth_storage.h"

#include "util/percent.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

namespace quivra::storage {

namespace json = boost::json;

namespace {

// An omitted member reads back as an empty string, because Reader::text leaves its target alone
// when the key is absent.
void putText(json::object& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void putList(json::object& o, const char* key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  o[key] = std::move(a);
}

// Reads members by name; the first type mismatch is kept as the error.
class Reader {
 public:
  // The Reader points into v, so v must outlive it. When v is not an object, o_ stays null, find
  // returns null for every key, and the later reads do nothing while this first error stands.
  Reader(const json::value& v, const char* what) : what_(what) {
    if (!v.is_object()) fail("expected an object");
    else o_ = &v.get_object();
  }
  void text(const char* key, std::string& out) {
    if (auto* v = find(key)) {
      if (v->is_string()) out = std::string(v->get_string());
      else if (!v->is_null()) fail(std::string(key) + " must be a string");
    }
  }
  // Items are appended, so out has to start empty. A mismatch stops the loop but keeps what was
  // already added: ["a", 1] leaves "a" in out, and the recorded error makes the caller drop the
  // whole record.
  void list(const char* key, std::vector<std::string>& out) {
    auto* v = find(key);
    if (!v || v->is_null()) return;
    if (!v->is_array()) return fail(std::string(key) + " must be an array of strings");
    for (const auto& item : v->get_array()) {
      if (!item.is_string()) return fail(std::string(key) + " must be an array of strings");
      out.emplace_back(item.get_string());
    }
  }
  template <class I>
  void integer(const char* key, I& out) {
    auto* v = find(key);
    if (!v || v->is_null()) return;
    if (v->is_int64() && (std::is_signed_v<I> || v->get_int64() >= 0)) out = static_cast<I>(v->get_int64());
    else if (v->is_uint64()) out = static_cast<I>(v->get_uint64());
    else fail(std::string(key) + " must be an integer");
  }
  void time(const char* key, std::optional<SysTime>& out) {
    std::string t;
    // A wrong type is recorded inside text and leaves t empty, so the next line returns without
    // trying to parse.
    text(key, t);
    // The zero time is what the OAuthToken writer puts for an unknown expiry, so it reads back as
    // no value.
    if (t.empty() || t == "0001-01-01T00:00:00Z") return;
    if (auto p = ParseRfc3339(t)) out = *p;
    else fail(std::string(key) + " is not a time");
  }
  const json::value* find(const char* key) const { return o_ ? o_->if_contains(key) : nullptr; }
  // The first failure wins, so the message names the earliest bad member in reading order, for
  // example "invalid client: client_id must be a string".
  void fail(std::string why) {
    if (!err_) err_ = Error(ErrorKind::kInvalidInput, std::string("invalid ") + what_ + ": " + why);
  }
  // Keeps a nested decoder's error with the prefix it already carries: a bad client inside a flow
  // is reported as "invalid client", not "invalid oauth flow".
  void take(const Error& e) {
    if (!err_) err_ = e;
  }
  const std::optional<Error>& error() const { return err_; }

 private:
  const char* what_;
  const json::object* o_ = nullptr;
  std::optional<Error> err_;
};

// Writes into the caller's object, which is how a RegisterResponse gets its metadata beside
// client_id instead of in an object of its own.
void appendMetadata(json::object& o, const ClientMetadata& m) {
  putList(o, "redirect_uris", m.RedirectURIs);
  putText(o, "token_endpoint_auth_method", m.TokenEndpointAuthMethod);
  putList(o, "grant_types", m.GrantTypes);
  putList(o, "response_types", m.ResponseTypes);
  putText(o, "client_name", m.ClientName);
  putText(o, "client_uri", m.ClientURI);
  putText(o, "logo_uri", m.LogoURI);
  putText(o, "scope", m.Scope);
  putList(o, "contacts", m.Contacts);
  putText(o, "tos_uri", m.TermsOfServiceURI);
  putText(o, "policy_uri", m.PolicyURI);
  putText(o, "jwks_uri", m.JWKSURI);
  putText(o, "jwks", m.JWKS);
  putText(o, "software_id", m.SoftwareID);
  putText(o, "software_version", m.SoftwareVersion);
  putText(o, "software_statement", m.SoftwareStatement);
}

void readMetadata(Reader& r, ClientMetadata& m) {
  r.list("redirect_uris", m.RedirectURIs);
  r.text("token_endpoint_auth_method", m.TokenEndpointAuthMethod);
  r.list("grant_types", m.GrantTypes);
  r.list("response_types", m.ResponseTypes);
  r.text("client_name", m.ClientName);
  r.text("client_uri", m.ClientURI);
  r.text("logo_uri", m.LogoURI);
  r.text("scope", m.Scope);
  r.list("contacts", m.Contacts);
  r.text("tos_uri", m.TermsOfServiceURI);
  r.text("policy_uri", m.PolicyURI);
  r.text("jwks_uri", m.JWKSURI);
  r.text("jwks", m.JWKS);
  r.text("software_id", m.SoftwareID);
  r.text("software_version", m.SoftwareVersion);
  r.text("software_statement", m.SoftwareStatement);
}

// Absent and null members give nullopt without an error. A failed decode also gives nullopt, and
// only r tells the cases apart, so the caller must check r.error() before it returns the record.
template <class T>
std::optional<T> nested(Reader& r, const char* key, Result<T> (*decode)(const json::value&)) {
  auto* v = r.find(key);
  if (!v || v->is_null()) return std::nullopt;
  auto d = decode(*v);
  if (!d) {
    r.take(d.error());
    return std::nullopt;
  }
  return std::move(d).value();
}

// A decoded path or fragment in its encoded form: bytes other than unreserved characters,
// sub-delimiters, ":", "@", "/" and "?" are percent-encoded.
std::string escapeUrlPart(const std::string& s) { return PercentEncode(s, "-._~!$&'()*+,;=:@/?"); }

}  // namespace

json::object ToJson(const ClientMetadata& m) {
  json::object o;
  appendMetadata(o, m);
  return o;
}

json::object ToJson(const RegisterResponse& r) {
  json::object o;
  // These four members are written even when empty or 0, unlike the metadata that follows them.
  o["client_id"] = r.ClientID;
  o["client_secret"] = r.ClientSecret;
  o["client_id_issued_at"] = r.ClientIDIssuedAt;
  o["client_secret_expires_at"] = r.ClientSecretExpiresAt;
  appendMetadata(o, r.Metadata);
  return o;
}

json::object ToJson(const OAuthToken& t) {
  json::object o;
  o["access_token"] = t.AccessToken;
  putText(o, "token_type", t.TokenType);
  putText(o, "refresh_token", t.RefreshToken);
  o["expiry"] = t.Expiry ? FormatRfc3339Nano(*t.Expiry) : std::string("0001-01-01T00:00:00Z");
  // Leaving out 0 loses nothing: the field defaults to 0 when the member is missing on reading.
  if (t.ExpiresIn != 0) o["expires_in"] = t.ExpiresIn;
  return o;
}

json::object ToJson(const OauthFlow& f) {
  json::object o;
  o["registered_client"] = ToJson(f.RegisteredClient);
  o["redirect_uri"] = f.RedirectURI;
  o["code_challenge"] = f.CodeChallenge;
  o["code_challenge_method"] = f.CodeChallengeMethod;
  o["state"] = f.State;
  o["scope"] = f.Scope;
  o["auth_code"] = f.AuthCode;
  // An empty URL becomes null rather than a URL object with empty parts. OauthFlowFromJson skips
  // null, so the field stays empty.
  if (f.FinalRedirectURL.empty()) o["final_redirect_url"] = nullptr;
  else o["final_redirect_url"] = UrlObject(f.FinalRedirectURL);
  if (f.IntegrationToken) o["integration_token"] = ToJson(*f.IntegrationToken);
  else o["integration_token"] = nullptr;
  o["code_issued_at"] = f.CodeIssuedAt;
  putText(o, "binding", f.Binding);
  putText(o, "browser", f.Browser);
  return o;
}

json::object ToJson(const AuthToken& t) {
  json::object o;
  o["access_token"] = t.AccessToken;
  o["token_type"] = t.TokenType;
  o["expires_in"] = t.ExpiresIn;
  o["refresh_token"] = t.RefreshToken;
  o["scope"] = t.Scope;
  // Left out when there is no client, where a flow writes null for a missing token; nested reads
  // both forms as nullopt.
  if (t.Client) o["client"] = ToJson(*t.Client);
  o["issued_at"] = FormatRfc3339Nano(t.IssuedAt);
  if (t.IntegrationToken) o["integration_token"] = ToJson(*t.IntegrationToken);
  return o;
}

Result<ClientMetadata> ClientMetadataFromJson(const json::value& v) {
  Reader r(v, "client metadata");
  ClientMetadata m;
  readMetadata(r, m);
  if (r.error()) return *r.error();
  return m;
}

Result<RegisterResponse> RegisterResponseFromJson(const json::value& v) {
  Reader r(v, "client");
  RegisterResponse c;
  r.text("client_id", c.ClientID);
  r.text("client_secret", c.ClientSecret);
  r.integer("client_id_issued_at", c.ClientIDIssuedAt);
  r.integer("client_secret_expires_at", c.ClientSecretExpiresAt);
  readMetadata(r, c.Metadata);
  if (r.error()) return *r.error();
  return c;
}

Result<OAuthToken> OAuthTokenFromJson(const json::value& v) {
  Reader r(v, "oauth token");
  OAuthToken t;
  r.text("access_token", t.AccessToken);
  r.text("token_type", t.TokenType);
  r.text("refresh_token", t.RefreshToken);
  r.time("expiry", t.Expiry);
  r.integer("expires_in", t.ExpiresIn);
  if (r.error()) return *r.error();
  return t;
}

Result<OauthFlow> OauthFlowFromJson(const json::value& v) {
  Reader r(v, "oauth flow");
  OauthFlow f;
  // A missing client is no error and leaves the default RegisteredClient; a malformed one is
  // recorded in r and fails the flow at the end.
  if (auto c = nested<RegisterResponse>(r, "registered_client", RegisterResponseFromJson)) f.RegisteredClient = *c;
  r.text("redirect_uri", f.RedirectURI);
  r.text("code_challenge", f.CodeChallenge);
  r.text("code_challenge_method", f.CodeChallengeMethod);
  r.text("state", f.State);
  r.text("scope", f.Scope);
  r.text("auth_code", f.AuthCode);
  if (auto* u = r.find("final_redirect_url"); u && !u->is_null()) {
    // UrlFromObject runs a Reader of its own, so its error has to be handed to r explicitly.
    auto url = UrlFromObject(*u);
    if (url) f.FinalRedirectURL = *url;
    else r.take(url.error());
  }
  f.IntegrationToken = nested<OAuthToken>(r, "integration_token", OAuthTokenFromJson);
  r.integer("code_issued_at", f.CodeIssuedAt);
  r.text("binding", f.Binding);
  r.text("browser", f.Browser);
  if (r.error()) return *r.error();
  return f;
}

Result<AuthToken> AuthTokenFromJson(const json::value& v) {
  Reader r(v, "auth token");
  AuthToken t;
  r.text("access_token", t.AccessToken);
  r.text("token_type", t.TokenType);
  r.integer("expires_in", t.ExpiresIn);
  r.text("refresh_token", t.RefreshToken);
  r.text("scope", t.Scope);
  t.Client = nested<RegisterResponse>(r, "client", RegisterResponseFromJson);
  // Reader::time fills an optional, so the value passes through a local one. Absent, null or
  // zero-time input leaves IssuedAt at its default.
  std::optional<SysTime> issued;
  r.time("issued_at", issued);
  if (issued) t.IssuedAt = *issued;
  t.IntegrationToken = nested<OAuthToken>(r, "integration_token", OAuthTokenFromJson);
  if (r.error()) return *r.error();
  return t;
}

json::object UrlObject(const std::string& text) {
  json::object o;
  // The parsed view refers to text, hence the copies into strings below. Text that is not a valid
  // URI reference goes whole into Path: "a b" is kept there as it is, and UrlFromObject turns it
  // into "a%20b".
  auto parsed = boost::urls::parse_uri_reference(text);
  std::string scheme, opaque, host, path, rawPath, rawQuery, fragment, rawFragment;
  bool user = false, forceQuery = false;
  if (parsed) {
    const auto& u = *parsed;
    scheme = std::string(u.scheme());
    if (u.has_authority()) {
      host = std::string(u.encoded_host_and_port());
      user = u.has_userinfo();
    }
    std::string encodedPath(u.encoded_path());
    // A scheme followed by neither an authority nor a slash is kept undivided: "app:callback"
    // gives Scheme "app" and Opaque "callback", while "app:/callback" gives Path "/callback".
    if (!scheme.empty() && !u.has_authority() && !encodedPath.empty() && encodedPath.front() != '/') {
      opaque = encodedPath;
    } else {
      path = std::string(u.path());
      // Decoding can lose a distinction: "/a%2Fb" has the Path "/a/b", which would be rejoined
      // with a real slash. RawPath keeps the encoded spelling for that case and stays empty when
      // the path has no escapes.
      if (encodedPath.find('%') != std::string::npos) rawPath = encodedPath;
    }
    if (u.has_query()) {
      rawQuery = std::string(u.encoded_query());
      // An empty RawQuery alone cannot tell "/p?" from "/p"; ForceQuery is true just for the
      // first, so the question mark survives the round trip.
      forceQuery = rawQuery.empty();
    }
    if (u.has_fragment()) {
      fragment = std::string(u.fragment());
      std::string ef(u.encoded_fragment());
      if (ef.find('%') != std::string::npos) rawFragment = ef;
    }
  } else {
    path = text;
  }
  o["Scheme"] = scheme;
  o["Opaque"] = opaque;
  if (user) o["User"] = json::object();
  else o["User"] = nullptr;
  o["Host"] = host;
  o["Path"] = path;
  o["RawPath"] = rawPath;
  o["OmitHost"] = false;
  o["ForceQuery"] = forceQuery;
  o["RawQuery"] = rawQuery;
  o["Fragment"] = fragment;
  o["RawFragment"] = rawFragment;
  return o;
}

Result<std::string> UrlFromObject(const json::value& v) {
  Reader r(v, "url");
  std::string scheme, opaque, host, path, rawPath, rawQuery, fragment, rawFragment;
  r.text("Scheme", scheme);
  r.text("Opaque", opaque);
  r.text("Host", host);
  r.text("Path", path);
  r.text("RawPath", rawPath);
  r.text("RawQuery", rawQuery);
  r.text("Fragment", fragment);
  r.text("RawFragment", rawFragment);
  bool forceQuery = false;
  // A ForceQuery of another type counts as false and records no error, unlike the text members.
  if (auto* f = r.find("ForceQuery"); f && f->is_bool()) forceQuery = f->get_bool();
  if (r.error()) return *r.error();
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!host.empty()) out += "//" + host;
    out += rawPath.empty() ? escapeUrlPart(path) : rawPath;
  }
  if (!rawQuery.empty() || forceQuery) out += "?" + rawQuery;
  // The encoded spelling wins again; the decoded fragment is escaped only when there is no
  // RawFragment.
  if (!rawFragment.empty()) {
    out += "#" + rawFragment;
  } else if (!fragment.empty()) {
    out += "#" + escapeUrlPart(fragment);
  }
  return out;
}

int64_t AuthNowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// With a cap of 600 at time 1000, a secret expiring at 1300 gives 300, one expiring at 5000 gives
// 600, and one that expired at 900 gives -100. The result is not clamped at 0, so callers test for
// 0 or less.
int64_t ClientSecondsLeft(const RegisterResponse& client, int64_t cap, int64_t now) {
  if (client.ClientSecretExpiresAt == 0) return cap;
  return std::min(cap, client.ClientSecretExpiresAt - now);
}

}  // namespace quivra::storage

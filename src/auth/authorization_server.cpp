/*
 * Answers the OAuth endpoints: client registration, authorization with a consent page, the
 * callback of an optional third-party integration, token exchange, refresh, revocation and two
 * metadata documents. A sign-in is one flow record that moves through the storage spaces kPending,
 * then kIntegrationState if an integration is in use, then kCode, under a fresh id each time. The
 * token endpoint takes it from kCode and stores a token pair. Handlers share the storage and the
 * options. At each hand-over they read the flow, check it, and only then take it, so a refused
 * request leaves the flow usable.
 */
#include "auth/authorization_server.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "auth/form.h"
#include "auth/verifiers.h"
#include "util/base64.h"
#include "util/error_answer.h"
#include "util/format.h"
#include "util/ids.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace quivra::auth {

namespace json = boost::json;

namespace {

// The value is a random id that leads to a stored approval under "browser:" plus that id. The
// cookie itself grants nothing and says nothing about the user.
constexpr const char* kBrowserCookie = "quivra_browser";
// 30 days, 2592000 seconds. Each approval sends the cookie again and so restarts the period.
constexpr int kBrowserCookieSeconds = 30 * 86400;
// Ten minutes to answer the consent page or to return from the integration. Both short-lived
// cookies use it.
constexpr int kFlowCookieSeconds = 600;

// The storage clock is used so that CodeIssuedAt and the age test in authorizationCodeGrant count
// from the same source.
int64_t nowSeconds() { return storage::AuthNowSeconds(); }

// Returns the 32 raw digest bytes, not hex text. The string can hold zero bytes, so it must be
// handled by size and never as a C string.
std::string sha256(const std::string& s) {
  std::string d(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), reinterpret_cast<unsigned char*>(d.data()));
  return d;
}

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Removes spaces and tabs only. The result is a copy, so it stays valid after the viewed text is
// gone, and a blank input gives an empty string.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Exactly one Content-Type whose media type (parameters aside) is `type`.
bool hasMediaType(const http::Request& r, const char* type) {
  // A repeated header is refused rather than resolved by picking one. "Application/JSON;
  // charset=utf-8" is cut at the semicolon and lowered to "application/json", so `type` must be
  // given in lower case. Without a semicolon, find gives npos and the whole line is compared.
  auto lines = r.headers.Values("Content-Type");
  if (lines.size() != 1) return false;
  return lower(trim(std::string_view(lines[0]).substr(0, lines[0].find(';')))) == type;
}

json::array toArray(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// JSON text for clients: "<", ">" and "&" escaped, a line end after it.
std::string clientJson(const json::value& v) {
  JsonWriteOptions opts;
  opts.html_escape = true;
  return WriteJson(v, opts) + "\n";
}


// Headers are set before WriteHeader sends them. The answer is not to be cached because the
// location may carry a code. The default 307 suits the handlers reached by GET; after a POST the
// caller passes 303, since 307 would make the browser repeat the POST at the target.
void redirect(http::ResponseWriter& w, const std::string& location, int status = 307) {
  w.Header().Set("Location", location);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
}

// The user name and password of "Authorization: Basic ...", when present and well formed.
std::optional<std::pair<std::string, std::string>> basicAuth(const http::Request& r) {
  std::string h = r.headers.Get("Authorization");
  // The length test comes first so that substr(6) below stays in range. The scheme name is matched
  // without regard to case, and the space after it is required.
  if (h.size() < 6 || lower(h.substr(0, 6)) != "basic ") return std::nullopt;
  auto decoded = Base64Decode(trim(h.substr(6)));
  if (!decoded) return std::nullopt;
  // Only the first colon separates the two, so a password may contain colons: "id:a:b" gives "id"
  // and "a:b".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // The parts are form-encoded (RFC 6749 section 2.3.1); a bad escape leaves them as sent.
  auto user = ParseForm("u=" + decoded->substr(0, colon)), pass = ParseForm("p=" + decoded->substr(colon + 1));
  // Each part was parsed as the value of a made-up field, which puts the decoded text in the first
  // pair: "a%2Bb" becomes "a+b". When parsing failed, the raw part is used.
  return std::make_pair(user && !user->empty() ? (*user)[0].second : decoded->substr(0, colon),
                        pass && !pass->empty() ? (*pass)[0].second : decoded->substr(colon + 1));
}

// The value of cookie `name`, when the request carries it.
std::optional<std::string> cookieValue(const http::Request& r, std::string_view name) {
  // Walks each Cookie line piece by piece and returns the first match. The value comes back
  // unchecked, so callers pass it through isId or compare it with SecretEquals before relying on
  // it.
  for (const auto& line : r.headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string part = trim(rest.substr(0, semi));
      // After the last piece there is no semicolon; the empty view then ends the loop.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      // The whole name must match, not just a prefix of it. Only the first "=" separates, so a
      // value may contain further ones.
      if (eq != std::string::npos && part.compare(0, eq, name) == 0 && eq == name.size()) return part.substr(eq + 1);
    }
  }
  return std::nullopt;
}

// Accepts 32 lower-case hex digits. The browser cookie and the flow id of the consent form must
// pass this before they become part of a storage key or a cookie name. Ids from NewId need this
// form too, or cookies issued here would not be recognised later.
bool isId(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The peer's address without its port: registrations are counted per address.
std::string peerAddress(const std::string& remote) {
  // "[::1]:8080" becomes "::1": the closing bracket is at index 4, so 3 characters are taken from
  // index 1.
  if (!remote.empty() && remote[0] == '[') return remote.substr(1, remote.find(']') - 1);
  // Exactly one colon means an IPv4 address or a name with a port. A bare IPv6 address has more
  // and is returned whole.
  if (std::count(remote.begin(), remote.end(), ':') == 1) return remote.substr(0, remote.find(':'));
  return remote;
}

// Gives the host with its port for display on the consent page, or an empty string when the URI
// does not parse.
std::string hostOf(const std::string& uri) {
  auto u = boost::urls::parse_absolute_uri(uri);
  return u ? std::string(u->encoded_host_and_port()) : std::string();
}

// Storage failures are answered by kind: unavailable 503, a cap 429, anything else 500.
int failureStatus(const Error& e) {
  // A status below 500 other than 429 is turned into 500. A 404 for a missing record, for
  // instance, would otherwise blame the client for a fault on this side.
  int status = AnswerFor(e).httpStatus;
  return status >= 500 || status == 429 ? status : 500;
}
// Follows failureStatus: exactly 500 reads as a lasting error, while 429 and the other 5xx
// statuses tell the client that a later try may succeed.
const char* failureCode(const Error& e) {
  int status = failureStatus(e);
  return status == 500 ? "server_error" : "temporarily_unavailable";
}

// Callers handle kNotFound themselves before coming here, because a missing record has its own
// answer at each endpoint. The client gets a general text; the details go to the log alone.
void storageFailure(http::ResponseWriter& w, const char* logLine, const Error& e) {
  log::Err(logLine, {{"error", e}});
  if (failureStatus(e) == 429) w.Header().Set("Retry-After", "60");
  writeOAuthError(w, failureCode(e), failureStatus(e) == 500 ? "Server error" : "Temporarily unavailable",
                  failureStatus(e));
}

// The client's redirect URI with `params` merged into its own query, names in ascending order.
std::string clientRedirect(const std::string& redirectUri, const FormValues& params) {
  // A query that does not parse is replaced by an empty one, so the parameters still reach the
  // client. With an own query of "x=1", adding code "abc" and state "s" gives
  // "code=abc&state=s&x=1".
  FormValues q = ParseForm(QueryOf(redirectUri)).value_or(FormValues{});
  for (const auto& [k, v] : params) SetValue(q, k, v);
  return WithQuery(redirectUri, EncodeForm(q));
}

// Use it only once flow.RedirectURI has been matched against the client's registered list, as
// authorizeRequest does before it fills the flow. The state is echoed only if the client sent one;
// the client needs it to pair the answer with its request.
std::string errorRedirect(const storage::OauthFlow& flow, const std::string& error, const std::string& description) {
  FormValues p = {{"error", error}, {"error_description", description}};
  if (!flow.State.empty()) p.emplace_back("state", flow.State);
  return clientRedirect(flow.RedirectURI, p);
}

// The page shown instead of redirecting when the redirect target cannot be trusted.
void errorPage(http::ResponseWriter& w, const std::string& code, const std::string& description, int status) {
  writeOAuthError(w, code, description, status);
}

// Call this before WriteHeader. The policy blocks scripts and outside resources but allows inline
// styles, which consentPage uses. The form still submits, because form-action does not fall back
// to default-src. Framing is denied so that no other site can overlay the Allow button.
void secureFrameHeaders(http::ResponseWriter& w) {
  w.Header().Set("X-Frame-Options", "DENY");
  w.Header().Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Pragma", "no-cache");
  w.Header().Set("Referrer-Policy", "no-referrer");
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

// The name, scopes and host come from the client and are escaped. flowId and token are inserted as
// they are, so they must be ids from NewId. The redirect host is shown next to the name because a
// registrant is free to choose any name, while the host tells where the user will be sent.
std::string consentPage(const storage::OauthFlow& flow, const std::string& flowId, const std::string& token) {
  const auto& c = flow.RegisteredClient;
  std::string name = c.Metadata.ClientName.empty() ? "An unnamed application" : c.Metadata.ClientName;
  std::string scopes;
  for (const auto& s : SplitScope(flow.Scope))
    if (!s.empty()) scopes += "<li>" + HtmlEscape(s) + "</li>";
  if (scopes.empty()) scopes = "<li>(no scope)</li>";
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Allow access?</title>"
         "<style>body{font-family:sans-serif;max-width:32em;margin:3em auto}</style></head><body>\n"
         "<h1>Allow access?</h1>\n<p><strong>" +
         HtmlEscape(name) + "</strong> asks to act for you. After you allow it, you are sent to <strong>" +
         HtmlEscape(hostOf(flow.RedirectURI)) + "</strong>.</p>\n<p>It asks for:</p><ul>" + scopes +
         "</ul>\n<form method=\"post\" action=\"/oauth/authorize\">\n"
         "<input type=\"hidden\" name=\"flow\" value=\"" + flowId + "\">\n"
         "<input type=\"hidden\" name=\"csrf\" value=\"" + token + "\">\n"
         "<button type=\"submit\" name=\"decision\" value=\"approve\">Allow</button>\n"
         "<button type=\"submit\" name=\"decision\" value=\"deny\">Deny</button>\n</form>\n</body></html>\n";
}

// One cookie per flow, so that two consent pages open in the same browser do not overwrite each
// other's token.
std::string consentCookieName(const std::string& flowId) { return "quivra_consent_" + flowId; }
// The name must be computable from the state alone, because the callback has nothing else to find
// the cookie by. The first 16 characters of the key keep it short and keep the raw state out of
// it.
std::string bindingCookieName(const std::string& state) { return "quivra_state_" + SecureKey(state).substr(0, 16); }

}  // namespace

// The paths are appended directly, so baseUrl must not end in a slash. They have to agree with the
// routes in Mount. Fields not set here are left out of the document if they are empty.
MetaDataConf NewMetaData(const std::string& baseUrl) {
  MetaDataConf m;
  m.Issuer = baseUrl;
  m.RegistrationEndpoint = baseUrl + "/oauth/register";
  m.AuthorizationEndpoint = baseUrl + "/oauth/authorize";
  m.TokenEndpoint = baseUrl + "/oauth/token";
  m.RevocationEndpoint = baseUrl + "/oauth/revoke";
  m.ScopesSupported = kSupportedScopes;
  m.GrantTypesSupported = {"authorization_code", "refresh_token"};
  m.ResponseTypesSupported = {"code"};
  // authorizeRequest checks requests against this list, but the exchange can verify S256 only.
  // Another method added here would pass the first step and fail at the token endpoint.
  m.CodeChallengeMethodsSupported = {"S256"};
  m.TokenEndpointAuthMethodsSupported = kTokenEndpointAuthMethods;
  return m;
}

// Empty fields are omitted, not written as "" or [], so that clients do not take an unsupported
// endpoint for an offered one.
std::string MetaDataJson(const MetaDataConf& m) {
  json::object o;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) o[key] = toArray(v);
  };
  text("issuer", m.Issuer);
  text("registration_endpoint", m.RegistrationEndpoint);
  text("authorization_endpoint", m.AuthorizationEndpoint);
  text("token_endpoint", m.TokenEndpoint);
  text("jwks_uri", m.JwksUri);
  list("scopes_supported", m.ScopesSupported);
  list("grant_types_supported", m.GrantTypesSupported);
  list("response_types_supported", m.ResponseTypesSupported);
  list("code_challenge_methods_supported", m.CodeChallengeMethodsSupported);
  list("token_endpoint_auth_methods_supported", m.TokenEndpointAuthMethodsSupported);
  text("userinfo_endpoint", m.UserinfoEndpoint);
  text("revocation_endpoint", m.RevocationEndpoint);
  text("introspection_endpoint", m.IntrospectionEndpoint);
  return clientJson(o);
}

// True only if each part is in `allowed`: with "a" and "b" allowed, "a c" fails. An empty part
// fails as well, so callers test for an omitted scope before they ask.
bool isScopeValid(const std::vector<std::string>& allowed, const std::string& scope) {
  for (const auto& part : SplitScope(scope))
    if (part.empty() || std::find(allowed.begin(), allowed.end(), part) == allowed.end()) return false;
  return true;
}

// Both sides are hashed first, so that 32 bytes are compared whatever the input lengths.
// CRYPTO_memcmp then takes the same time wherever the first difference lies, which keeps timing
// from revealing how much of a guess was right.
bool SecretEquals(const std::string& a, const std::string& b) {
  std::string da = sha256(a), db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

// The challenge sent at authorization must equal the base64url form of the verifier's SHA-256
// digest. Base64UrlEncode has to leave out padding, since IsPkceS256Challenge accepts 43
// characters without "=".
bool VerifyPkceS256(const std::string& verifier, const std::string& challenge) {
  return SecretEquals(Base64UrlEncode(sha256(verifier)), challenge);
}

// The length and alphabet are those of the PKCE standard, RFC 7636.
bool IsPkceVerifier(const std::string& v) {
  return v.size() >= 43 && v.size() <= 128 && std::all_of(v.begin(), v.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
         });
}

// A digest of 32 bytes is 256 bits; at 6 bits a character that takes 43 characters without
// padding. Checking the shape early refuses a challenge that no verifier could match.
bool IsPkceS256Challenge(const std::string& c) {
  return c.size() == 43 &&
         std::all_of(c.begin(), c.end(), [](unsigned char ch) { return std::isalnum(ch) || ch == '-' || ch == '_'; });
}

// The IPv6 loopback is accepted with and without brackets, because the URL parser reports an IPv6
// host inside brackets.
bool IsLoopbackHost(std::string_view host) {
  std::string h = lower(std::string(host));
  if (h == "localhost" || h == "[::1]" || h == "::1") return true;
  // 127.0.0.0/8 in dotted-decimal form only: "127.0.0.1.example" is a name like any other.
  int parts = 0, value = -1, first = -1;
  for (size_t i = 0; i <= h.size(); ++i) {
    if (i == h.size() || h[i] == '.') {
      // -1 means that no digit has been read since the last dot, so "127..1" and a trailing dot
      // are refused here.
      if (value < 0 || value > 255) return false;
      if (parts++ == 0) first = value;
      value = -1;
    } else if (h[i] >= '0' && h[i] <= '9') {
      value = (value < 0 ? 0 : value * 10) + (h[i] - '0');
      // Stopping at once keeps the number small: a long run of digits ends by its fourth
      // significant digit at the latest and cannot overflow the int.
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 4 && first == 127;
}

// Returns Ok or an error whose text is meant for the client. The host rules at the end depend on
// the earlier checks, which establish that a host exists and that it is the one a browser would
// visit.
Status ValidateRedirectUri(const std::string& uri, const std::vector<std::string>& allowedHosts) {
  auto bad = [](const std::string& why) { return Error(ErrorKind::kInvalidInput, why); };
  if (uri.empty() || uri.size() > 2000) return bad("redirect URI must be 1 to 2000 characters");
  // The scheme first: "data:" and "javascript:" URIs are refused for what they are.
  size_t colon = uri.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(uri[0])) &&
      std::all_of(uri.begin(), uri.begin() + colon, [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; })) {
    std::string scheme = lower(uri.substr(0, colon));
    if (scheme != "https" && scheme != "http") return bad("redirect URI scheme must be https or http");
  }
  auto u = boost::urls::parse_absolute_uri(uri);
  if (!u) {
    // An absolute URI cannot carry a fragment; tell that case apart from a relative one.
    auto ref = boost::urls::parse_uri(uri);
    // parse_absolute_uri refuses fragments, whereas parse_uri accepts them. Success here therefore
    // means the fragment was the obstacle.
    if (ref && ref->has_fragment()) return bad("redirect URI must not have a fragment");
    return bad("redirect URI must be absolute");
  }
  std::string scheme = lower(std::string(u->scheme()));
  if (scheme != "https" && scheme != "http") return bad("redirect URI scheme must be https or http");
  if (!u->has_authority() || u->encoded_host().empty()) return bad("redirect URI must name a host");
  // Text before "@" can make a URI look as if it pointed to another host than it does.
  if (u->has_userinfo()) return bad("redirect URI must not carry user information");
  std::string host = lower(std::string(u->encoded_host()));
  // The host as a browser reads it: everything between "//" and the path, less the port. The
  // parser must agree ("http://127.0.0.1.evil.example/" is not a loopback URI).
  size_t start = uri.find("//") + 2;
  // The authority ends at the first "/", "?" or "#", or at the end of the text. The has_authority
  // check above is what guarantees that "//" was found.
  std::string authority = lower(uri.substr(start, uri.find_first_of("/?#", start) - start));
  // Two forms agree with the parser: the bare host and the host with its port. Anything else means
  // that the text and the parsed result name different places.
  if (authority != host && authority != lower(std::string(u->encoded_host_and_port())))
    return bad("redirect URI host is malformed");
  // Loopback comes before the other host rules, so that native applications listening on the
  // user's own machine work over plain http and need no entry in the list.
  if (IsLoopbackHost(host)) return Ok();
  if (!allowedHosts.empty()) {
    // Entries are compared without regard to case and against the host without its port, so an
    // entry that includes a port matches nothing.
    bool listed = std::any_of(allowedHosts.begin(), allowedHosts.end(), [&](const std::string& h) { return lower(h) == host; });
    if (!listed) return bad("redirect URI host is not allowed");
    return Ok();
  }
  // Reached only when no host list is configured and the host is not loopback.
  if (scheme != "https") return bad("redirect URI must use https unless its host is loopback");
  return Ok();
}

// An empty result means success; any other text is the reason, meant for the log. The token
// handler logs it and tells the client no more than that authentication failed.
std::string ClientAuthenticationFailure(const storage::RegisterResponse& client, const PresentedCredentials& p) {
  // A record without a method is treated as the first entry of the list, the same default that
  // registration fills in.
  std::string method = client.Metadata.TokenEndpointAuthMethod.empty() ? kTokenEndpointAuthMethods[0]
                                                                       : client.Metadata.TokenEndpointAuthMethod;
  // Merely sending both counts, even if one is empty, because the optionals record presence and
  // not content.
  if (p.basicSecret && p.postSecret) return "more than one client authentication method";
  if (method == "none") {
    // Only a non-empty secret is refused. A public client may send "client_secret=" or a Basic
    // header with an empty password, as some libraries do.
    if ((p.basicSecret && !p.basicSecret->empty()) || (p.postSecret && !p.postSecret->empty()))
      return "a public client sent a secret";
    return "";
  }
  // The registered method decides where the secret is looked for. A client registered for
  // client_secret_post that sends a Basic header instead is told that its secret is missing.
  const std::optional<std::string>& given = method == "client_secret_post" ? p.postSecret : p.basicSecret;
  if (method != "client_secret_post" && method != "client_secret_basic") return "unsupported authentication method";
  // The stored secret is tested too, so a record with an empty one cannot be authenticated by any
  // input.
  if (!given || given->empty() || client.ClientSecret.empty()) return "client secret missing for " + method;
  if (!SecretEquals(*given, client.ClientSecret)) return "invalid client secret";
  return "";
}

// The order matters: headers first, then the status, then the body. A failed write can only be
// logged, because the status has already gone out.
void writeOAuthError(http::ResponseWriter& w, const std::string& code, const std::string& description, int status) {
  json::object o;
  o["error"] = code;
  o["error_description"] = description;
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  if (auto st = w.Write(clientJson(o)); !st) log::Err("Failed to write error response: " + st.error().message());
}

// The metadata text is rendered once, from the options just moved into o_. This needs o_ to be
// declared before metaDataJson_ in the class, since members are initialised in declaration order.
AuthorizationServer::AuthorizationServer(AuthorizationServerOptions options)
    : o_(std::move(options)), metaDataJson_(MetaDataJson(o_.metaData)) {
  // Over plain http, browsers may drop or withhold a Secure cookie, and the consent step would
  // then fail for lack of its token. The attribute is therefore tied to the issuer's scheme.
  secureCookies_ = lower(o_.metaData.Issuer).rfind("https://", 0) == 0;
}

// The handlers capture `this`, so the server must outlive the router. Registration, token and
// revocation are called by scripts and get the `cors` wrapper. The authorize routes are visited by
// navigation and do without it, and the metadata handler sets its own headers.
void AuthorizationServer::Mount(http::Router& router, const std::function<http::Handler(http::Handler)>& cors) {
  auto bind = [this](void (AuthorizationServer::*h)(http::ResponseWriter&, http::Request&)) -> http::Handler {
    return [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); };
  };
  router.Handle("/.well-known/oauth-authorization-server", bind(&AuthorizationServer::smpHandler));
  router.Handle("/oauth/register", cors(bind(&AuthorizationServer::oauthRegisterHandler)));
  router.Handle("/oauth/token", cors(bind(&AuthorizationServer::oauthTokenHandler)));
  router.Handle("/oauth/revoke", cors(bind(&AuthorizationServer::oauthRevokeHandler)));
  router.Handle("/oauth/authorize", bind(&AuthorizationServer::oauthAuthorizeHandler));
  if (o_.integration)
    router.Handle("/oauth/integrations/authorize", bind(&AuthorizationServer::oauthIntegrationAuthHandler));
}

void AuthorizationServer::commonHeaders(http::ResponseWriter& w) {
  if (o_.addCommonHeaders) o_.addCommonHeaders(w);
}

// The value goes in unencoded, so pass only ids or an empty string. To delete a cookie, call it
// with the same name and path and a maxAge of 0; with another path the browser would keep the old
// one.
std::string AuthorizationServer::cookie(const std::string& name, const std::string& value, const std::string& path,
                                        int maxAge, const char* sameSite) const {
  return name + "=" + value + "; Path=" + path + "; Max-Age=" + std::to_string(maxAge) + "; HttpOnly; SameSite=" + sameSite +
         (secureCookies_ ? "; Secure" : "");
}

// When it returns false the 403 has already been written, and the caller must return without
// touching the response again. With no check configured, requests pass.
bool AuthorizationServer::passesCrossOrigin(http::ResponseWriter& w, const http::Request& r) {
  if (!o_.crossOriginCheck) return true;
  auto st = o_.crossOriginCheck(r);
  if (st) return true;
  log::Err("Failed to check cross origin authorization header", {{"error", st.error()}});
  http::TextError(w, st.error().message(), 403);
  return false;
}

void AuthorizationServer::smpHandler(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Access-Control-Allow-Methods", "GET, OPTIONS");
  w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    return;
  }
  if (r.method != "GET") {
    http::TextError(w, "Method not allowed", 405);
    return;
  }
  commonHeaders(w);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  // The same server may be reached under several public addresses. The document must name the one
  // that this client used, or the client would find an issuer it did not ask for.
  std::string base = o_.publicBase ? o_.publicBase(r) : o_.metaData.Issuer;
  Status st = Ok();
  if (base == o_.metaData.Issuer) {
    st = w.Write(metaDataJson_);
  } else {
    MetaDataConf m = o_.metaData;
    // The pointers refer to the local copy `m`, so the shared options stay unchanged while other
    // requests read them.
    for (std::string* url : {&m.Issuer, &m.RegistrationEndpoint, &m.AuthorizationEndpoint, &m.TokenEndpoint,
                             &m.JwksUri, &m.UserinfoEndpoint, &m.RevocationEndpoint, &m.IntrospectionEndpoint})
      *url = RebaseUrl(*url, o_.metaData.Issuer, base);
    st = w.Write(MetaDataJson(m));
  }
  if (!st) log::Err("Failed to write meta data document response", {{"error", st.error()}});
}

// The size and media type are checked before parsing, and the metadata before anything is stored.
// A refused registration therefore leaves no record behind.
void AuthorizationServer::oauthRegisterHandler(http::ResponseWriter& w, http::Request& r) {
  if (!passesCrossOrigin(w, r)) return;
  commonHeaders(w);
  if (r.method != "POST") return w.WriteHeader(405);
  // The media type decides, as at the MCP endpoint: "application/json; charset=utf-8" is JSON too.
  if (!hasMediaType(r, "application/json")) return w.WriteHeader(400);
  // Registration is open to anyone: a record's size is bounded so the client table's is.
  if (r.body.size() > o_.maxRegistrationBytes) {
    log::Err("Failed to read register body", {{"error", "request body too large"}});
    return w.WriteHeader(413);
  }
  json::error_code ec;
  json::value body = json::parse(r.body, ec);
  // A parse error is turned into the same result type as a conversion error, so that the single
  // test below covers both.
  Result<storage::ClientMetadata> meta =
      ec ? Result<storage::ClientMetadata>(Error(ec.message())) : storage::ClientMetadataFromJson(body);
  if (!meta) {
    log::Err("Failed to unmarshal register request", {{"error", meta.error()}});
    return w.WriteHeader(400);
  }
  // Redirect targets are checked where they enter: a code is only ever sent to one of these.
  const auto& uris = meta->RedirectURIs;
  if (uris.empty() || uris.size() > o_.maxRedirectUris)
    return writeOAuthError(w, "invalid_redirect_uri",
                           "redirect_uris must list 1 to " + std::to_string(o_.maxRedirectUris) + " URIs", 400);
  for (const auto& uri : uris) {
    if (auto st = ValidateRedirectUri(uri, o_.allowedRedirectHosts); !st) {
      log::Err("Refused redirect URI at registration", {{"error", st.error()}});
      return writeOAuthError(w, "invalid_redirect_uri", st.error().message(), 400);
    }
  }
  // This is a reference, so the default is written into the metadata itself. The stored record and
  // the answer then name the method that the token endpoint will apply.
  auto& method = meta->TokenEndpointAuthMethod;
  if (method.empty()) method = kTokenEndpointAuthMethods[0];
  if (std::find(kTokenEndpointAuthMethods.begin(), kTokenEndpointAuthMethods.end(), method) == kTokenEndpointAuthMethods.end())
    return writeOAuthError(w, "invalid_client_metadata", "Unsupported token_endpoint_auth_method", 400);
  // An omitted list is accepted; only values that the token endpoint cannot serve are refused. The
  // same holds for response types below.
  for (const auto& g : meta->GrantTypes)
    if (g != "authorization_code" && g != "refresh_token")
      return writeOAuthError(w, "invalid_client_metadata", "Unsupported grant type", 400);
  for (const auto& t : meta->ResponseTypes)
    if (t != "code") return writeOAuthError(w, "invalid_client_metadata", "Unsupported response type", 400);

  storage::RegisterResponse client;
  client.ClientID = NewId();
  // A secret is issued whatever the method. For a client registered as "none",
  // ClientAuthenticationFailure does not consult it.
  client.ClientSecret = NewId();
  client.ClientIDIssuedAt = nowSeconds();
  client.ClientSecretExpiresAt = client.ClientIDIssuedAt + 1800;
  // `uris` and `method` refer into `meta` and must not be used after this move.
  client.Metadata = std::move(meta).value();
  std::string text = clientJson(storage::ToJson(client));
  if (auto st = o_.storage->AddClient(client, peerAddress(r.remoteAddr)); !st) {
    log::Err("Failed to store client", {{"error", st.error()}});
    // The cap on registrations is the one storage failure whose own message is passed on, with a
    // hint to wait a minute. The others get a general text.
    if (st.error().kind() == ErrorKind::kResourceExhausted) {
      w.Header().Set("Retry-After", "60");
      return writeOAuthError(w, "temporarily_unavailable", st.error().message(), 429);
    }
    return writeOAuthError(w, failureCode(st.error()), "Server error", failureStatus(st.error()));
  }
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Pragma", "no-cache");
  w.WriteHeader(201);
  if (auto st = w.Write(text); !st) log::Err("Failed to write error response: " + st.error().message());
}

// The page's form posts back to the path that served it. The consent cookie is limited to that
// path, so moving one of the two would lose the token.
void AuthorizationServer::oauthAuthorizeHandler(http::ResponseWriter& w, http::Request& r) {
  commonHeaders(w);
  if (r.method == "GET") return authorizeRequest(w, r);
  if (r.method == "POST") return consentAnswer(w, r);
  w.WriteHeader(405);
}

void AuthorizationServer::authorizeRequest(http::ResponseWriter& w, http::Request& r) {
  // A query that does not parse becomes an empty one and then fails the redirect_uri check below.
  FormValues q = ParseForm(r.query).value_or(FormValues{});
  std::string clientId = FirstValue(q, "client_id"), challenge = FirstValue(q, "code_challenge"),
              method = FirstValue(q, "code_challenge_method"), state = FirstValue(q, "state"),
              redirectUri = FirstValue(q, "redirect_uri"), scope = FirstValue(q, "scope"),
              responseType = FirstValue(q, "response_type");

  // Until the redirect URI is known to be the client's, errors are shown here, never redirected.
  if (!boost::urls::parse_absolute_uri(redirectUri)) {
    log::Err("Failed to parse redirect URI");
    return errorPage(w, "invalid_request", "The redirect_uri parameter is missing or invalid", 400);
  }
  auto client = o_.storage->GetClient(clientId);
  if (!client) {
    // A storage outage must not be reported as an unknown client, which might lead the client to
    // discard a valid registration.
    if (client.error().kind() != ErrorKind::kNotFound) return storageFailure(w, "Failed to get client", client.error());
    log::Err("Failed to get client", {{"error", client.error()}});
    return errorPage(w, "invalid_client", "Invalid client_id", 400);
  }
  const auto& uris = client->Metadata.RedirectURIs;
  // The comparison is exact, character by character. A URI that differs only by a trailing slash
  // is not the registered one.
  if (std::find(uris.begin(), uris.end(), redirectUri) == uris.end())
    return errorPage(w, "invalid_request", "The redirect_uri parameter is missing or invalid", 400);

  storage::OauthFlow flow;
  // The flow keeps its own copy of the client record, and later steps work from that copy, not
  // from a new lookup.
  flow.RegisteredClient = *client;
  flow.RedirectURI = redirectUri;
  flow.CodeChallenge = challenge;
  flow.CodeChallengeMethod = method;
  flow.State = state;
  flow.Scope = scope;

  // Later checks replace what earlier ones reported: the redirect names the last failure.
  std::string error, description;
  auto fail = [&](const char* e, const char* d) {
    error = e;
    description = d;
    log::Err(d);
  };
  const auto& methods = o_.metaData.CodeChallengeMethodsSupported;
  // An omitted method is an empty string and fails here, so clients have to send S256 explicitly.
  if (std::find(methods.begin(), methods.end(), method) == methods.end())
    fail("invalid_request", "Invalid code_challenge_method");
  if (responseType != "code") fail("unsupported_response_type", "Invalid response_type");
  if (!scope.empty() && !isScopeValid(kSupportedScopes, scope)) fail("invalid_scope", "Invalid scope");
  if (!challenge.empty() && !IsPkceS256Challenge(challenge)) fail("invalid_request", "Invalid code_challenge");
  // As the last check this one wins: a request with a wrong method and no challenge is answered
  // with "Missing code_challenge".
  if (challenge.empty()) fail("invalid_request", "Missing code_challenge");
  if (!error.empty()) return redirect(w, errorRedirect(flow, error, description));

  // Approved before in this browser: no page. The remembered value is the integration account.
  auto browser = cookieValue(r, kBrowserCookie);
  // A cookie of any other form is ignored, and the user simply sees the consent page.
  if (browser && isId(*browser)) {
    auto approval = o_.storage->GetApproval("browser:" + *browser, clientId);
    if (approval) {
      // Carried along so that the integration callback can update the approval of this browser.
      flow.Browser = *browser;
      return grant(w, std::move(flow), 307, *approval);
    }
    if (approval.error().kind() != ErrorKind::kNotFound) {
      log::Err("Failed to read approval", {{"error", approval.error()}});
      return redirect(w, errorRedirect(flow, failureCode(approval.error()), "Server error"));
    }
  }

  // The consent page. Its answer must carry the token that only this page and its cookie hold.
  std::string flowId = NewId(), token = NewId();
  // Storage receives only the key derived from the token. What is stored is therefore not enough
  // to forge a consent answer.
  flow.Binding = SecureKey(token);
  // The flow is stored before the page is sent, so that even an immediate answer finds it.
  if (auto st = o_.storage->PutFlow(storage::FlowSpace::kPending, flowId, flow); !st) {
    log::Err("Failed to add oauth flow", {{"error", st.error()}});
    return redirect(w, errorRedirect(flow, failureCode(st.error()), "Server error"));
  }
  secureFrameHeaders(w);
  // Strict fits here because the form is posted from this server's own page; a post started by
  // another site arrives without the cookie.
  w.Header().Add("Set-Cookie", cookie(consentCookieName(flowId), token, "/oauth/authorize", kFlowCookieSeconds, "Strict"));
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  if (auto st = w.Write(consentPage(flow, flowId, token)); !st) log::Err("Failed to write consent page", {{"error", st.error()}});
}

// The form token is first compared with the cookie and then with the binding in the stored flow.
// The first shows that the answer comes from the browser that got the page, the second that the
// token belongs to this flow.
void AuthorizationServer::consentAnswer(http::ResponseWriter& w, http::Request& r) {
  secureFrameHeaders(w);
  auto form = hasMediaType(r, "application/x-www-form-urlencoded") ? ParseForm(r.body) : std::nullopt;
  if (!form) return errorPage(w, "invalid_request", "The consent answer is not a form", 400);
  std::string flowId = FirstValue(*form, "flow"), token = FirstValue(*form, "csrf");
  auto held = isId(flowId) ? cookieValue(r, consentCookieName(flowId)) : std::nullopt;
  // Another site can make a browser post this form, but cannot read the page's token or set the cookie.
  if (!held || token.empty() || !SecretEquals(*held, token)) {
    log::Err("Refused consent answer without its anti-forgery token");
    return errorPage(w, "access_denied", "The consent answer could not be verified", 403);
  }
  // Read without taking, so that an answer with a wrong token does not use up the user's pending
  // sign-in.
  auto flow = o_.storage->GetFlow(storage::FlowSpace::kPending, flowId);
  if (!flow) {
    if (flow.error().kind() != ErrorKind::kNotFound) return storageFailure(w, "Failed to get oauth flow", flow.error());
    return errorPage(w, "invalid_request", "This sign-in has expired or was answered already", 400);
  }
  if (!SecretEquals(SecureKey(token), flow->Binding)) {
    log::Err("Refused consent answer without its anti-forgery token");
    return errorPage(w, "access_denied", "The consent answer could not be verified", 403);
  }
  // If the form is submitted twice at once, both may pass the checks above, but only one takes the
  // flow. The other is told that it was already answered.
  auto taken = o_.storage->TakeFlow(storage::FlowSpace::kPending, flowId);
  if (!taken) {
    if (taken.error().kind() != ErrorKind::kNotFound) return storageFailure(w, "Failed to get oauth flow", taken.error());
    return errorPage(w, "invalid_request", "This sign-in has expired or was answered already", 400);
  }
  w.Header().Add("Set-Cookie", cookie(consentCookieName(flowId), "", "/oauth/authorize", 0, "Strict"));
  storage::OauthFlow f = std::move(*taken);
  // This binding belonged to the consent step. grant sets a new one if the flow goes on to the
  // integration.
  f.Binding.clear();
  // Anything other than "approve", a missing value included, counts as a denial.
  if (FirstValue(*form, "decision") != "approve") {
    log::Info("User denied the authorization request");
    return redirect(w, errorRedirect(f, "access_denied", "The user denied the request"), 303);
  }
  auto browser = cookieValue(r, kBrowserCookie);
  // An existing id is kept so that approvals already remembered for other clients still apply.
  std::string b = browser && isId(*browser) ? *browser : NewId();
  // Lax is needed because the next authorization request arrives as a navigation from the client's
  // site, where a Strict cookie would be withheld.
  w.Header().Add("Set-Cookie", cookie(kBrowserCookie, b, "/oauth", kBrowserCookieSeconds, "Lax"));
  std::string account;
  // The account learned in an earlier sign-in is read first, because the PutApproval below would
  // otherwise store an empty one over it.
  if (auto prev = o_.storage->GetApproval("browser:" + b, f.RegisteredClient.ClientID); prev) account = *prev;
  // Remembering is a convenience: a failure costs the user another page later, not this sign-in.
  if (auto st = o_.storage->PutApproval("browser:" + b, f.RegisteredClient, account); !st)
    log::Warn("Failed to remember approval", {{"error", st.error()}});
  f.Browser = b;
  grant(w, std::move(f), 303, account);
}

// Ends in one of two ways: with a code sent to the client, or with a redirect to the integration
// whose callback issues the code later. `status` is 307 when called from the GET request and 303
// after the posted form.
void AuthorizationServer::grant(http::ResponseWriter& w, storage::OauthFlow flow, int status, const std::string& account) {
  std::string integrationState = o_.integration ? NewId() : std::string();
  // True unless the account is known and has approved this client before. A failed lookup also
  // leaves it true, so in doubt the integration is told to ask.
  bool askConsent = true;
  if (o_.integration && !account.empty())
    askConsent = !o_.storage->GetApproval("account:" + account, flow.RegisteredClient.ClientID).ok();
  std::string consentUrl = o_.integration ? o_.integration->GetOAuthRedirectURL(integrationState, askConsent) : "";
  // This covers both the absence of an integration and one that returns no URL; either way the
  // code is issued directly.
  if (consentUrl.empty()) {
    flow.AuthCode = NewId();
    flow.CodeIssuedAt = nowSeconds();
    if (auto st = o_.storage->PutFlow(storage::FlowSpace::kCode, flow.AuthCode, flow); !st) {
      log::Err("Failed to add oauth flow", {{"error", st.error()}});
      return redirect(w, errorRedirect(flow, failureCode(st.error()), "Server error"), status);
    }
    FormValues p = {{"code", flow.AuthCode}};
    if (!flow.State.empty()) p.emplace_back("state", flow.State);
    return redirect(w, clientRedirect(flow.RedirectURI, p), status);
  }
  // The callback must come back to this user agent: it holds the secret behind the binding.
  std::string binding = NewId();
  flow.Binding = SecureKey(binding);
  // A non-empty value marks the flow as waiting for the integration. The callback refuses a flow
  // without it.
  flow.FinalRedirectURL = flow.RedirectURI;
  // Stored before the browser is sent away, or a quick return could find no flow.
  if (auto st = o_.storage->PutFlow(storage::FlowSpace::kIntegrationState, integrationState, flow); !st) {
    log::Err("Failed to add oauth flow by code", {{"error", st.error()}});
    return redirect(w, errorRedirect(flow, failureCode(st.error()), "Server error"), status);
  }
  // Lax: the callback is a top-level navigation from the integration's site.
  w.Header().Add("Set-Cookie", cookie(bindingCookieName(integrationState), binding, "/oauth/integrations/authorize",
                                      kFlowCookieSeconds, "Lax"));
  redirect(w, consentUrl, status);
}

// Receives the browser on its way back from the integration. The state finds the flow, the cookie
// ties it to the browser that started it, and taking the flow makes the state single-use before
// the integration's code is exchanged.
void AuthorizationServer::oauthIntegrationAuthHandler(http::ResponseWriter& w, http::Request& r) {
  commonHeaders(w);
  if (r.method != "GET" || !o_.integration) return w.WriteHeader(405);
  FormValues q = ParseForm(r.query).value_or(FormValues{});
  std::string state = FirstValue(q, "state");
  // Only integration states are looked up here: a client id or a code is never a state.
  auto flow = state.empty() ? Result<storage::OauthFlow>(Error(ErrorKind::kNotFound, "flow not found"))
                            : o_.storage->GetFlow(storage::FlowSpace::kIntegrationState, state);
  if (!flow && flow.error().kind() != ErrorKind::kNotFound)
    return storageFailure(w, "Failed to get oauth flow by OAuth state", flow.error());
  if (!flow || flow->FinalRedirectURL.empty()) {
    log::Err("Failed to get oauth flow by OAuth state");
    return errorPage(w, "invalid_state", "The state parameter is missing or invalid", 400);
  }
  auto held = cookieValue(r, bindingCookieName(state));
  // The flow holds only the key derived from the binding, so the cookie value has to go through
  // SecureKey before the comparison. A state forwarded to someone else's browser fails here.
  if (!held || !SecretEquals(SecureKey(*held), flow->Binding)) {
    log::Err("Refused integration callback from another user agent");
    return errorPage(w, "invalid_state", "The state parameter is missing or invalid", 400);
  }
  // The integration's state is good for one consent.
  auto taken = o_.storage->TakeFlow(storage::FlowSpace::kIntegrationState, state);
  // Of two callbacks with the same state, the later one finds nothing to take and is answered as
  // invalid.
  if (!taken) {
    if (taken.error().kind() != ErrorKind::kNotFound)
      return storageFailure(w, "Failed to get oauth flow by OAuth state", taken.error());
    return errorPage(w, "invalid_state", "The state parameter is missing or invalid", 400);
  }
  w.Header().Add("Set-Cookie", cookie(bindingCookieName(state), "", "/oauth/integrations/authorize", 0, "Lax"));
  storage::OauthFlow f = std::move(*taken);
  f.Binding.clear();
  std::string error = FirstValue(q, "error"), code = FirstValue(q, "code");
  // By now the flow has been taken, so after an error the client must start a new authorization
  // request.
  if (!error.empty()) {
    log::Err("Integration returned error", {{"error", error}});
    return redirect(w, errorRedirect(f, error, "Server error"));
  }
  if (code.empty()) {
    log::Err("Integration did not return auth code for exchange");
    return redirect(w, errorRedirect(f, "access_denied", "Third party integration auth failed"));
  }
  auto token = o_.integration->ExchangeOauthCode(r.ctx, code);
  if (!token) {
    log::Err("Failed to exchange oauth code with integration", {{"error", token.error()}});
    return redirect(w, errorRedirect(f, "access_denied", "Third party integration auth failed"));
  }
  // The token travels with the flow into kCode and from there into the AuthToken made at the
  // exchange.
  f.IntegrationToken = *token;
  // Now the integration has named the user: remember that this account approved this client.
  if (auto account = o_.integration->UserIdentity(r.ctx, *token); account && !account->empty()) {
    // The value is empty because grant only asks whether this record exists.
    if (auto st = o_.storage->PutApproval("account:" + *account, f.RegisteredClient, ""); !st)
      log::Warn("Failed to remember approval", {{"error", st.error()}});
    if (!f.Browser.empty()) {
      // Links the browser to the account. On the next visit authorizeRequest reads the account
      // from this record, grant then finds the "account:" record, and the integration is told that
      // it need not ask again.
      if (auto st = o_.storage->PutApproval("browser:" + f.Browser, f.RegisteredClient, *account); !st)
        log::Warn("Failed to remember approval", {{"error", st.error()}});
    }
  } else if (!account) {
    log::Warn("Failed to learn the integration account", {{"error", account.error()}});
  }
  f.AuthCode = NewId();
  // The code's lifetime starts here, so time spent at the integration does not count against it.
  f.CodeIssuedAt = nowSeconds();
  if (auto st = o_.storage->PutFlow(storage::FlowSpace::kCode, f.AuthCode, f); !st) {
    log::Err("Failed to update oauth flow", {{"error", st.error()}});
    return redirect(w, errorRedirect(f, failureCode(st.error()), "Server error"));
  }
  FormValues p = {{"code", f.AuthCode}};
  if (!f.State.empty()) p.emplace_back("state", f.State);
  redirect(w, clientRedirect(f.RedirectURI, p));
}

// Authenticates the client first, whatever the grant type, and then hands over to the matching
// grant. Both grants rely on `client` being authenticated already.
void AuthorizationServer::oauthTokenHandler(http::ResponseWriter& w, http::Request& r) {
  if (!passesCrossOrigin(w, r)) return;
  commonHeaders(w);
  if (r.method != "POST") return w.WriteHeader(405);
  // Parameters come from the form body only: a query string would end up in logs and histories.
  auto form = hasMediaType(r, "application/x-www-form-urlencoded") ? ParseForm(r.body) : std::nullopt;
  if (!form) {
    log::Err("Failed to parse form");
    return w.WriteHeader(400);
  }
  auto basic = basicAuth(r);
  std::string formId = FirstValue(*form, "client_id");
  // An id in both places is fine as long as they agree. If they differ, it would be unclear which
  // client is to be authenticated.
  if (basic && !formId.empty() && formId != basic->first) {
    log::Err("Two different client ids in token request");
    return writeOAuthError(w, "invalid_request", "Two different client ids", 400);
  }
  std::string clientId = basic ? basic->first : formId;
  if (clientId.empty()) {
    log::Err("Missing client_id in token request");
    return writeOAuthError(w, "invalid_request", "Missing client_id", 400);
  }
  auto client = o_.storage->GetClient(clientId);
  PresentedCredentials presented;
  if (basic) presented.basicSecret = basic->second;
  // Presence is recorded even for an empty value, so that ClientAuthenticationFailure can notice
  // two methods in one request. If the field is repeated, the last one counts.
  for (const auto& [k, v] : *form)
    if (k == "client_secret") presented.postSecret = v;
  std::string failure = client ? ClientAuthenticationFailure(*client, presented) : "";
  // This comes before the 401 so that a storage outage does not look like wrong credentials.
  if (!client && client.error().kind() != ErrorKind::kNotFound)
    return storageFailure(w, "Failed to get client", client.error());
  // An unknown client and a wrong secret get the same answer, so the reply does not tell which ids
  // exist. The log has the difference.
  if (!client || !failure.empty()) {
    log::Err("Client authentication failed in token request", {{"error", client ? failure : client.error().message()}});
    // The challenge header is sent only to clients that tried Basic, as RFC 6749 asks.
    if (basic) w.Header().Set("WWW-Authenticate", "Basic realm=\"oauth\"");
    return writeOAuthError(w, "invalid_client", "Client authentication failed", 401);
  }
  std::string grant = FirstValue(*form, "grant_type");
  if (grant == "authorization_code")
    return authorizationCodeGrant(w, *client, FirstValue(*form, "code"), FirstValue(*form, "code_verifier"));
  if (grant == "refresh_token")
    return refreshTokenGrant(w, *client, FirstValue(*form, "refresh_token"), FirstValue(*form, "scope"));
  log::Err("Invalid grant_type", {{"grant_type", grant}});
  writeOAuthError(w, "invalid_grant", "Invalid grant_type", 400);
}

// Builds a pair with two fresh ids and stores nothing. Callers must store it successfully before
// writeToken, or the client would hold tokens that the server does not know.
storage::AuthToken AuthorizationServer::newToken(const std::string& scope,
                                                 const std::optional<storage::RegisterResponse>& client,
                                                 const std::optional<storage::OAuthToken>& integrationToken) const {
  storage::AuthToken t;
  t.AccessToken = NewId();
  t.TokenType = "Bearer";
  t.ExpiresIn = o_.tokenExpirationSeconds;
  t.RefreshToken = NewId();
  t.Scope = scope;
  t.Client = client;
  t.IssuedAt = std::chrono::system_clock::now();
  t.IntegrationToken = integrationToken;
  return t;
}

namespace {

// Only the pair issued here is written. The integration token inside the record stays on the
// server.
void writeToken(http::ResponseWriter& w, const storage::AuthToken& t) {
  json::object o;
  o["access_token"] = t.AccessToken;
  o["token_type"] = t.TokenType;
  o["expires_in"] = t.ExpiresIn;
  o["refresh_token"] = t.RefreshToken;
  o["scope"] = t.Scope;
  o["issued_at"] = FormatRfc3339Nano(t.IssuedAt);
  w.Header().Set("Content-Type", "application/json");
  // Token answers must not be kept by caches on the way.
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Pragma", "no-cache");
  w.WriteHeader(200);
  if (auto st = w.Write(clientJson(o)); !st) log::Err("Failed to write auth token response", {{"error", st.error()}});
}

}  // namespace

// The checks run from the cheapest to the storage lookups, and the code is taken only after all of
// them pass. A wrong verifier or another client's attempt therefore does not spend it.
void AuthorizationServer::authorizationCodeGrant(http::ResponseWriter& w, const storage::RegisterResponse& client,
                                                 const std::string& code, const std::string& verifier) {
  if (verifier.empty()) {
    log::Err("Missing code_verifier in token request");
    return writeOAuthError(w, "invalid_request", "Missing code_verifier", 400);
  }
  if (!IsPkceVerifier(verifier)) {
    log::Err("Malformed code_verifier in token request");
    return writeOAuthError(w, "invalid_request", "Invalid code_verifier", 400);
  }
  if (code.empty()) {
    log::Err("Missing code in token request");
    return writeOAuthError(w, "invalid_request", "Missing code", 400);
  }
  // Codes have a key space of their own: a client id or an integration state is never a code.
  auto flow = o_.storage->GetFlow(storage::FlowSpace::kCode, code);
  if (!flow) {
    if (flow.error().kind() != ErrorKind::kNotFound) return storageFailure(w, "Failed to get oauth flow", flow.error());
    log::Err("Invalid auth code in token request");
    return writeOAuthError(w, "invalid_grant", "The authorization code is invalid", 400);
  }
  // A code works only for the client it was issued to. An age exactly equal to the lifetime is
  // still accepted; one second more is not. Both cases get the same answer as an unknown code.
  if (flow->RegisteredClient.ClientID != client.ClientID ||
      nowSeconds() - flow->CodeIssuedAt > storage::kAuthCodeLifetimeSeconds) {
    log::Err("Invalid auth code in token request");
    return writeOAuthError(w, "invalid_grant", "The authorization code is invalid", 400);
  }
  if (!VerifyPkceS256(verifier, flow->CodeChallenge)) {
    log::Err("PKCE verification failed. Invalid code challenge in token request");
    return writeOAuthError(w, "invalid_grant", "PKCE verification failed", 400);
  }
  // A code is good for one exchange: of two concurrent ones only one takes it.
  auto taken = o_.storage->TakeFlow(storage::FlowSpace::kCode, code);
  if (!taken) {
    if (taken.error().kind() != ErrorKind::kNotFound) return storageFailure(w, "Failed to get oauth flow", taken.error());
    log::Err("Invalid auth code in token request", {{"error", taken.error()}});
    return writeOAuthError(w, "invalid_grant", "The authorization code is invalid", 400);
  }
  // Uses the flow that was taken, not the copy read earlier, because only the take shows that this
  // request owns the code.
  storage::AuthToken token = newToken(taken->Scope, client, taken->IntegrationToken);
  if (auto st = o_.storage->AddAuthToken(token); !st) {
    // The code has been used up by now, so the client needs a new authorization request and not a
    // retry.
    if (st.error().kind() == ErrorKind::kNotFound) {
      log::Err("Failed to add auth token", {{"error", st.error()}});
      return writeOAuthError(w, "invalid_grant", "The authorization code is invalid", 400);
    }
    return storageFailure(w, "Failed to add auth token", st.error());
  }
  writeToken(w, token);
}

// Called when a refresh token is presented that is no longer live. If A was replaced by B and B by
// C, presenting A finds B, which is not live either, and then C, whose pair is deleted. The
// current holder has to sign in again, since it cannot be told who of the two is the rightful one.
void AuthorizationServer::revokeDescendants(const std::string& refreshToken) {
  std::string current = refreshToken;
  // Rotations chain; a bounded walk finds the live pair issued from the reused token.
  for (int i = 0; i < 32; ++i) {
    auto next = o_.storage->GetRotated(current);
    // A token without a recorded successor was never rotated, or is no longer remembered, and
    // there is nothing to revoke.
    if (!next) return;
    log::Warn("Rotated refresh token presented again: revoking the pair issued from it");
    auto pair = o_.storage->GetRefreshToken(*next);
    if (pair) {
      // Deleting by access token ends the whole pair, its refresh token included.
      o_.storage->DeleteAuthToken((*pair)->AccessToken);
      return;
    }
    current = *next;
  }
}

// Each refresh replaces the pair, so a refresh token is good for one use. Presenting it again
// counts as reuse and ends the pair that came from it.
void AuthorizationServer::refreshTokenGrant(http::ResponseWriter& w, const storage::RegisterResponse& client,
                                            const std::string& refreshToken, const std::string& scope) {
  if (refreshToken.empty()) {
    log::Err("Missing refresh_token in token request");
    return writeOAuthError(w, "invalid_grant", "Missing refresh_token", 400);
  }
  auto pair = o_.storage->GetRefreshToken(refreshToken);
  if (!pair && pair.error().kind() != ErrorKind::kNotFound)
    return storageFailure(w, "Failed to get auth token by refresh token", pair.error());
  if (!pair || !(*pair)->Client || (*pair)->Client->ClientID != client.ClientID) {
    log::Err("Failed to get auth token by refresh token",
             {{"error", pair ? "issued to another client" : pair.error().message()}});
    // Only a token that is not live can have been rotated. If a live one was issued to another
    // client, the request is refused and that client's pair is left alone.
    if (!pair) revokeDescendants(refreshToken);
    return writeOAuthError(w, "invalid_grant", "Invalid refresh_token", 400);
  }
  // Refers into the record held by `pair`, which must stay in scope while `old` is in use.
  const storage::AuthToken& old = **pair;
  // A requested scope is measured against the old token's scope and not against the server's full
  // list, so a refresh cannot gain rights.
  if (!scope.empty() && !isScopeValid(SplitScope(old.Scope), scope)) {
    log::Err("Invalid token scope in token request");
    return writeOAuthError(w, "invalid_grant", "Invalid token scope", 400);
  }
  storage::AuthToken next = newToken(old.Scope, client, old.IntegrationToken);
  // This call decides between concurrent refreshes. The one that loses gets kNotFound and revokes
  // the winner's new pair as well, so a client must not send the same refresh token twice in
  // parallel.
  if (auto st = o_.storage->RefreshToken(refreshToken, next); !st) {
    if (st.error().kind() != ErrorKind::kNotFound) return storageFailure(w, "Failed to refresh token", st.error());
    // Taken by a concurrent refresh (or just expired): a reuse all the same.
    log::Err("Failed to refresh token", {{"error", st.error()}});
    revokeDescendants(refreshToken);
    return writeOAuthError(w, "invalid_grant", "Invalid refresh_token", 400);
  }
  writeToken(w, next);
}

void AuthorizationServer::oauthRevokeHandler(http::ResponseWriter& w, http::Request& r) {
  if (!passesCrossOrigin(w, r)) return;
  commonHeaders(w);
  if (r.method != "POST") return w.WriteHeader(405);
  auto form = hasMediaType(r, "application/x-www-form-urlencoded") ? ParseForm(r.body) : std::nullopt;
  if (!form) {
    log::Err("Failed to parse form");
    return w.WriteHeader(400);
  }
  std::string token = FirstValue(*form, "token");
  if (token.empty()) return writeOAuthError(w, "invalid_request", "Missing token", 400);
  // An access token or a refresh token: either ends the pair.
  auto pair = o_.storage->GetRefreshToken(token);
  if (!pair && pair.error().kind() != ErrorKind::kNotFound)
    return storageFailure(w, "Failed to get auth token by refresh token", pair.error());
  // If the lookup found a pair, its access token is used; otherwise the given text is taken to be
  // an access token itself. An unknown token is also answered with 200, as RFC 7009 prescribes.
  o_.storage->DeleteAuthToken(pair ? (*pair)->AccessToken : token);
  w.WriteHeader(200);
}

// Builds the handler for the document that names a protected resource and its authorization
// servers. Everything it needs is captured by value, so the handler can outlive the arguments.
http::Handler ProtectedResourceMetadataHandler(std::string resource, std::vector<std::string> authorizationServers,
                                               std::vector<std::string> scopes, PublicBaseFn publicBase,
                                               std::string configuredBase) {
  auto document = [resource, authorizationServers, scopes](std::string_view from, std::string_view to) {
    json::object doc;
    doc["resource"] = RebaseUrl(resource, from, to);
    if (!authorizationServers.empty()) {
      std::vector<std::string> servers;
      for (const auto& s : authorizationServers) servers.push_back(RebaseUrl(s, from, to));
      doc["authorization_servers"] = toArray(servers);
    }
    if (!scopes.empty()) doc["scopes_supported"] = toArray(scopes);
    return clientJson(doc);
  };
  // With both bases empty this gives the document as configured. It is rendered once and reused
  // for requests that arrive under the configured base.
  std::string text = document("", "");
  return [text, document, publicBase, configuredBase](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Access-Control-Allow-Origin", "*");
    w.Header().Set("Access-Control-Allow-Methods", "GET, OPTIONS");
    w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
    if (r.method == "OPTIONS") return w.WriteHeader(204);
    if (r.method != "GET") return http::TextError(w, "Method not allowed", 405);
    std::string base = publicBase ? publicBase(r) : configuredBase;
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    // Only a request under another public base has its document rendered anew, with the URLs moved
    // from the configured base to that one.
    const std::string answer = base == configuredBase ? text : document(configuredBase, base);
    if (auto st = w.Write(answer); !st) log::Err("Failed to encode metadata", {{"error", st.error()}});
  };
}

}  // namespace quivra::auth

/*
 * Turns tool calls and resource reads into HTTP requests to one configured API, and the answers
 * back into results. New checks the configuration, parses its templates and picks a client,
 * leaving a shared State that requests read without altering its fields. CallTool and the handler
 * from GetResourceHandler both pass through prepareRequest, which builds URL, body and headers
 * from the arguments. The URL is put together as text, then parsed and checked, and its query is
 * decoded and encoded afresh once an API key may have joined it. A failure at any of these steps
 * ends the call before anything is sent.
 */
#include "backends/http/http_backend.h"


#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "backends/http/content_sniff.h"
#include "backends/http/param_serializer.h"
#include "backends/resource_helpers.h"
#include "observability/trace.h"
#include "util/base64.h"
#include "util/files.h"
#include "util/format.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/text_template.h"

namespace quivra::backends::http {

namespace json = boost::json;
using TemplatePtr = std::shared_ptr<const texttemplate::Template>;

// Filled by New and shared by the backend and the resource handlers made from it. The template
// maps hold only those headers and cookies whose configured value contains "{{"; a key missing
// there is handled by its plain value in prepareRequest.
struct HttpBackend::State {
  Config conf;
  Limits limits;
  std::string templateOrigin;  // "scheme://host:port" of a URL template
  std::shared_ptr<RetryingClient> client;
  TemplatePtr urlTemplate;
  TemplatePtr payloadTemplate;
  std::map<std::string, TemplatePtr> headerTemplate;
  std::map<std::string, TemplatePtr> cookiesTemplate;
};

namespace {

constexpr const char* kUserAgent = "Quivra web/http backend";

// Puts the fixed text on the first line and the cause below it, and passes the cause on with the
// new error. HandleToolCall joins its messages in the same way.
Error Wrap(const char* text, const Error& cause) { return Error(std::string(text) + "\n" + cause.message(), cause); }

// Returns -1 for anything but a hex digit; both escape decoders test for a negative value before
// they use the result.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- URLs ------------------------------------------------------------------------------------

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // host part without a port
  std::string base;    // everything before the query, encoded
  std::string rawQuery;
  bool forceQuery = false;  // the URL ended in a bare "?"

  std::string String() const {
    if (rawQuery.empty() && !forceQuery) return base;
    return base + "?" + rawQuery;
  }
};

bool UriChar(unsigned char c, bool inAuthority) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Brackets are legal only around an IP literal in the authority; in a path they get
  // percent-encoded.
  if (c == '[' || c == ']') return inAuthority;
  // strchr also finds the terminating zero of its string, so a zero byte has to be ruled out
  // separately.
  return std::strchr("-._~:/?#@!$&'()*+,;=%", c) != nullptr && c != 0;
}

// Parses leniently, as browsers and most clients do: characters that may not stand in a URL
// (spaces, quotes, braces, non-ASCII bytes) are percent-encoded; control characters and broken
// escapes are errors. The fragment is dropped.
Result<ParsedUrl> ParseUrl(std::string_view raw) {
  // The whole input is checked, the fragment included, before anything is cut off.
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return Error("parse " + Quote(raw) + ": invalid control character in URL");
  std::string_view s = raw.substr(0, raw.find('#'));
  ParsedUrl u;
  auto q = s.find('?');
  if (q != std::string_view::npos) {
    // The query is taken over as it stands, with neither its characters encoded nor its escapes
    // checked. prepareRequest does that later by passing it through ParseQuery and EncodeQuery.
    u.rawQuery = std::string(s.substr(q + 1));
    u.forceQuery = u.rawQuery.empty();
    s = s.substr(0, q);
  }
  size_t authStart = std::string_view::npos, authEnd = std::string_view::npos;
  if (auto p = s.find("://"); p != std::string_view::npos) {
    authStart = p + 3;
    authEnd = s.find('/', authStart);
    if (authEnd == std::string_view::npos) authEnd = s.size();
  }
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return Error("parse " + Quote(raw) + ": invalid URL escape " + Quote(s.substr(i, 3)));
      }
      // A valid escape is copied whole, so "%2F" stays "%2F" and is not encoded a second time.
      u.base += s.substr(i, 3);
      i += 2;
      continue;
    }
    bool inAuth = authStart != std::string_view::npos && i >= authStart && i < authEnd;
    if (UriChar(c, inAuth)) {
      u.base += static_cast<char>(c);
    } else {
      // One byte becomes three characters, high half first: a space (0x20) gives "%20", and "é" in
      // UTF-8 gives "%C3%A9".
      static const char kHex[] = "0123456789ABCDEF";
      u.base += '%';
      u.base += kHex[c >> 4];
      u.base += kHex[c & 15];
    }
  }
  // Encoding repairs single characters only; this parse rejects text whose structure is still not
  // a URL reference, such as a malformed port.
  auto parsed = boost::urls::parse_uri_reference(u.base);
  if (!parsed) return Error("parse " + Quote(raw) + ": " + parsed.error().message());
  u.scheme = ToLower(parsed->scheme());
  if (parsed->has_authority()) {
    std::string_view auth = parsed->encoded_authority();
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    u.host = std::string(auth.substr(0, auth.find(':')));
  }
  return u;
}

// Decodes form-style text, where "+" stands for a space: "a+b%26c" becomes "a b&c". A "%" without
// two hex digits after it fails the whole text.
Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Error("invalid URL escape " + Quote(bad));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

using QueryValues = std::map<std::string, std::vector<std::string>>;

// Reads "a=1&b=2": pairs that cannot be read are skipped; the first problem is reported in `err`.
QueryValues ParseQuery(std::string_view q, std::optional<Error>* err) {
  QueryValues values;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (err && !*err) *err = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // A pair without "=" counts as a name with an empty value, so "a" is written back by
    // EncodeQuery as "a=".
    auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      if (err && !*err) *err = key.error();
      continue;
    }
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      if (err && !*err) *err = value.error();
      continue;
    }
    values[*key].push_back(std::move(*value));
  }
  return values;
}

// Names in ascending order, values of one name in their order, all encoded as form values.
std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

// ---- values ----------------------------------------------------------------------------------

// The default text of an argument: text unchanged, numbers in their shortest form, booleans.
std::string DefaultText(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return std::string(v.get_string());
    case json::kind::bool_: return v.get_bool() ? "true" : "false";
    case json::kind::int64: return FormatNumberV(static_cast<double>(v.get_int64()), 6);
    case json::kind::uint64: return FormatNumberV(static_cast<double>(v.get_uint64()), 6);
    case json::kind::double_: return FormatNumberV(v.get_double(), 6);
    case json::kind::null: return "";
    // Arrays and objects are written as JSON text.
    default: return WriteJson(v);
  }
}

bool CookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// All cookies travel in one "Cookie" header, in the order they were added. Values that come from
// call arguments are escaped (`fromArguments`), so they can never end their cookie or add another;
// configured values keep their bytes, less those a cookie cannot hold.
void AddCookie(Headers& h, std::string_view name, std::string_view value, bool fromArguments = false) {
  std::string n;
  // A line break in the name would end the header line, so it is replaced by "-".
  for (char c : name) n += (c == '\r' || c == '\n') ? '-' : c;
  std::string v;
  if (fromArguments) {
    v = CookieEscape(value);
  } else {
    for (unsigned char c : value)
      if (CookieValueByte(c)) v += static_cast<char>(c);
  }
  // Values with a space or a comma are wrapped in double quotes. A configured value cannot hold a
  // quote of its own at this point, because CookieValueByte drops it.
  if (v.find(' ') != std::string::npos || v.find(',') != std::string::npos) v = "\"" + v + "\"";
  std::string pair = n + "=" + v;
  std::string existing = h.Get("Cookie");
  // The new pair is joined to the cookies already there: "a=1" followed by b with value 2 gives
  // "a=1; b=2". An empty header is replaced, which avoids a leading "; ".
  if (h.Has("Cookie") && !existing.empty()) h.Set("Cookie", existing + "; " + pair);
  else h.Set("Cookie", pair);
}

// User information in a URL may carry a password: keep it out of the log.
std::string HidePassword(std::string url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto start = scheme + 3;
  auto end = url.find_first_of("/?#", start);
  auto at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return url;
  auto colon = url.find(':', start);
  if (colon != std::string::npos && colon < at) url.replace(colon + 1, at - colon - 1, "xxxxx");
  return url;
}

std::string BodyStyle(const ParamEncoding& e) { return e.Style.empty() ? "form" : e.Style; }

// "scheme://host:port" with the scheme's default port filled in; empty for a URL without a host.
std::string OriginOf(const ParsedUrl& u) {
  auto parsed = boost::urls::parse_uri_reference(u.base);
  if (!parsed || !parsed->has_authority()) return "";
  std::string port(parsed->port());
  if (port.empty()) port = u.scheme == "https" ? "443" : u.scheme == "http" ? "80" : "";
  return u.scheme + "://" + ToLower(u.host) + ":" + port;
}

// Argument values as a URL template places them: texts escaped, a sub-path segment by segment.
json::value EscapeForUrl(const json::value& v, bool subPath) {
  switch (v.kind()) {
    case json::kind::string: {
      std::string_view text = v.get_string();
      if (!subPath) return json::value(ComponentEscape(text));
      std::string out;
      while (true) {
        auto slash = text.find('/');
        // Each segment is escaped without its slash, and the slash is then put back. An empty
        // segment stays empty, so a leading, trailing or doubled "/" survives.
        out += ComponentEscape(text.substr(0, slash));
        if (slash == std::string_view::npos) break;
        out += '/';
        text.remove_prefix(slash + 1);
      }
      return json::value(out);
    }
    case json::kind::array: {
      json::array a;
      for (const auto& item : v.get_array()) a.push_back(EscapeForUrl(item, subPath));
      return a;
    }
    case json::kind::object: {
      json::object o;
      // Keys inside an object are escaped too, so a template finds a nested key with special
      // characters under its escaped name. Top-level argument names keep their spelling, since
      // prepareRequest stores them as they are.
      for (const auto& kv : v.get_object()) o[ComponentEscape(kv.key())] = EscapeForUrl(kv.value(), subPath);
      return o;
    }
    default: return v;
  }
}

// Whether a path holds a "." or ".." segment, also when its dots are percent-encoded.
bool HasDotSegment(std::string_view path) {
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    // Collects the dots of one segment in decoded form: ".%2E" gives "..", which is a hit, while
    // "..." is an ordinary name.
    std::string dots;
    for (size_t i = 0; i < seg.size(); ++i) {
      if (seg[i] == '.') dots += '.';
      else if (seg[i] == '%' && i + 2 < seg.size() && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
        dots += '.';
        i += 2;
      } else {
        // Any other character settles the segment. Replacing the dots seen so far matters for
        // names such as ".a", which would otherwise pass for ".".
        dots = "x";
        break;
      }
    }
    if (dots == "." || dots == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

std::string_view PathOf(std::string_view base) {
  auto scheme = base.find("://");
  if (scheme == std::string_view::npos) return base;
  auto slash = base.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view() : base.substr(slash);
}

}  // namespace

// ---- building --------------------------------------------------------------------------------

Result<std::unique_ptr<HttpBackend>> New(const json::value& configJson, const std::vector<std::string>& allowed,
                                         const Options& options) {
  auto decoded = DecodeConfig(configJson);
  if (!decoded) return decoded.error();
  auto state = std::make_shared<HttpBackend::State>();
  state->conf = std::move(*decoded);
  // Refers into the shared state and not to the decoded value, which has been moved from.
  const Config& c = state->conf;

  // The comparison is exact, so the method must be spelled as in the allowed list, case included.
  if (std::find(allowed.begin(), allowed.end(), c.Method) == allowed.end())
    return Error("invalid method " + c.Method);
  if (c.Url.empty()) return Error("URL is not set");
  // A URL template is parsed here as well: ParseUrl percent-encodes its braces, so the actions do
  // not get in the way. The result serves the mTLS checks below; requests start again from the
  // configured text.
  auto url = ParseUrl(c.Url);
  if (!url) return url.error();
  if (c.Method == "GET" && !c.GetMethodPayload && (!c.PayloadTemplate.empty() || !c.PayloadTemplateFile.empty()))
    return Error("payload template is not supported for GET requests");
  if (!c.PayloadTemplate.empty() && !c.PayloadTemplateFile.empty())
    return Error("payload template and payload template file are both set");

  if (size_t action = c.Url.find("{{"); action != std::string::npos) {
    auto t = texttemplate::Parse("URL", c.Url);
    if (!t) return t.error();
    state->urlTemplate = *t;
    // Call arguments may shape the path and query, never where the request goes.
    std::string_view fixed = std::string_view(c.Url).substr(0, action);
    auto scheme = fixed.find("://");
    if (scheme == std::string_view::npos || fixed.find_first_of("/?#", scheme + 3) == std::string_view::npos)
      return Error("URL template must fix the scheme, host and port before its first action");
    auto prefix = ParseUrl(fixed);
    if (!prefix) return prefix.error();
    // prepareRequest compares this with the origin of each finished URL.
    state->templateOrigin = OriginOf(*prefix);
  }
  for (const auto& [key, value] : c.XHeaders) {
    // Only values with an action are parsed. The others, empty ones included, are told apart in
    // prepareRequest.
    if (value.find("{{") == std::string::npos) continue;
    auto t = texttemplate::Parse("header-" + key, value);
    if (!t) return t.error();
    state->headerTemplate[key] = *t;
  }
  for (const auto& [key, value] : c.Cookies) {
    if (value.find("{{") == std::string::npos) continue;
    auto t = texttemplate::Parse("cookie-" + key, value);
    if (!t) return t.error();
    state->cookiesTemplate[key] = *t;
  }
  if (!c.PayloadTemplate.empty()) {
    auto text = DecodeBase64(c.PayloadTemplate);
    if (!text) return text.error();
    auto t = texttemplate::Parse("payload", *text);
    if (!t) return t.error();
    state->payloadTemplate = *t;
  } else if (!c.PayloadTemplateFile.empty()) {
    // The file is read once, here; requests use the parsed template, so a later change to the file
    // has no effect on this backend.
    auto text = ReadFile(c.PayloadTemplateFile);
    if (!text) return text.error();
    std::string base = c.PayloadTemplateFile;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // The template is named after the last part of the path: "/etc/app/body.tmpl" gives
    // "body.tmpl".
    if (auto slash = base.rfind('/'); slash != std::string::npos && base.size() > 1) base = base.substr(slash + 1);
    auto t = texttemplate::Parse(base, *text);
    if (!t) return t.error();
    state->payloadTemplate = *t;
  }

  state->limits = options.limits;
  RetrySettings retry{c.NumberOfRetries, options.retryWaitMin, options.retryWaitMax};
  if (c.MTls) {
    if (url->scheme != "https") return Error("only https scheme supported with mTLS");
    auto tls = LoadTlsMaterial(c.MTls->CertFile, c.MTls->KeyFile, c.MTls->RootCAFile);
    if (!tls) return tls.error();
    auto& pool = ClientsPool::Instance();
    if (auto existing = pool.Get(url->host)) {
      state->client = existing;
    } else {
      state->client = RetryingClient::MutualTls(retry, std::move(*tls));
      pool.Set(url->host, state->client);
    }
  } else {
    state->client = RetryingClient::Standard(retry);
  }
  return std::make_unique<HttpBackend>(std::move(state));
}

const Config& HttpBackend::conf() const { return state_->conf; }
const std::shared_ptr<RetryingClient>& HttpBackend::client() const { return state_->client; }

// ---- requests --------------------------------------------------------------------------------

Result<Request> HttpBackend::prepareRequest(const Context& ctx, const json::object& args) const {
  const State& st = *state_;
  const Config& c = st.conf;
  const json::value argsValue(args);

  std::string url = c.Url;
  if (st.urlTemplate) {
    json::object data;
    // Without path encodings the template sees the arguments themselves, escaped by EscapeForUrl.
    // With them it sees only the parameters named there, each already serialised to text.
    if (c.PathEncoding.empty()) {
      for (const auto& kv : args) {
        bool subPath = std::find(c.RawPathParams.begin(), c.RawPathParams.end(), kv.key()) != c.RawPathParams.end();
        data[kv.key()] = EscapeForUrl(kv.value(), subPath);
      }
    } else {
      for (const auto& [name, enc] : c.PathEncoding) {
        auto it = args.find(name);
        if (it == args.end() || it->value().is_null()) continue;
        auto s = SerializeParam(enc.Style, enc.Explode, name, it->value(), ParamLocation::Path);
        if (!s) return Wrap("failed to prepare in-path params", s.error());
        data[name] = *s;
      }
    }
    auto out = texttemplate::Execute(*st.urlTemplate, json::value(std::move(data)));
    if (!out) return Wrap("failed to apply URL template", out.error());
    url = std::move(*out);
  }

  // At this point the URL does not yet contain the parameters from QueryEncoding or an API key, so
  // neither appears in this log entry.
  log::Info("routing tool call to specified API backend endpoint", {{"method", c.Method}, {"url", HidePassword(url)}});

  if (!c.QueryEncoding.empty()) {
    bool hadQuery = url.find('?') != std::string::npos;
    if (!hadQuery) url += '?';
    // The first parameter needs no "&" only when the "?" was added just now: "/p" becomes
    // "/p?a=1", and "/p?x=1" becomes "/p?x=1&a=1". If no parameter has a value, the bare "?" stays
    // and ParseUrl records it in forceQuery.
    bool first = !hadQuery;
    for (const auto& [name, enc] : c.QueryEncoding) {
      auto it = args.find(name);
      if (it == args.end() || it->value().is_null()) continue;
      auto s = SerializeParam(enc.Style, enc.Explode, name, it->value(), ParamLocation::Query);
      if (!s) return Wrap("failed to prepare in-query params", s.error());
      if (!first) url += '&';
      first = false;
      url += *s;
    }
  }

  std::optional<std::string> body;
  if (c.Method != "GET" || c.GetMethodPayload) {
    // A payload template sees all arguments and decides the whole body; the "input" rule below
    // applies only without one.
    if (st.payloadTemplate) {
      auto out = texttemplate::Execute(*st.payloadTemplate, argsValue);
      if (!out) return Wrap("failed to apply payload template", out.error());
      body = std::move(*out);
    } else {
      auto input = args.find("input");
      // An object argument called "input" is the body by itself, and the other arguments are left
      // out of it. If "input" is missing or not an object, all arguments together form the body.
      const json::value& source =
          (input != args.end() && input->value().is_object()) ? input->value() : argsValue;
      if (c.ContentTypeHeader == "application/x-www-form-urlencoded") {
        std::string joined;
        for (const auto& kv : source.get_object()) {
          if (kv.value().is_null()) continue;
          std::string name(kv.key());
          // These defaults hold for fields without an entry in PayloadEncoding; an entry replaces
          // both, with an empty style read as "form".
          std::string style = "form";
          bool explode = true;
          if (auto e = c.PayloadEncoding.find(name); e != c.PayloadEncoding.end()) {
            style = BodyStyle(e->second);
            explode = e->second.Explode;
          }
          // A form body has the same name=value pairs as a query, hence the query location.
          auto s = SerializeParam(style, explode, name, kv.value(), ParamLocation::Query);
          if (!s) return Wrap("failed to prepare request payload", s.error());
          if (!joined.empty()) joined += '&';
          joined += *s;
        }
        std::optional<Error> err;
        // Decoding and encoding again gives the body one uniform form, sorted by name. Here an
        // unreadable pair fails the request, whereas in the URL's query below it is dropped.
        auto values = ParseQuery(joined, &err);
        if (err) return Wrap("failed to prepare request payload", *err);
        body = EncodeQuery(values);
      } else {
        body = WriteJson(source, JsonWriteOptions{true, true, ""});
      }
    }
  }

  auto parsed = ParseUrl(url);
  if (!parsed) return Wrap("failed to create request", parsed.error());
  // A relative URL parses without error but names no server to send to.
  if (parsed->scheme.empty()) return Wrap("failed to create request", Error("missing protocol scheme in " + Quote(url)));
  if (st.urlTemplate) {
    // This looks at the URL after the arguments have been filled in, which the check in New could
    // not see. Scheme, host and effective port must equal those of the template's fixed start.
    if (OriginOf(*parsed) != st.templateOrigin)
      return Wrap("failed to apply URL template", Error("the URL leaves the scheme, host and port of its template"));
    // An argument of ".." would turn "/v1/users/{{.id}}" into "/v1/users/..", which resolves to
    // "/v1/" and so to another endpoint.
    if (HasDotSegment(PathOf(parsed->base)))
      return Wrap("failed to apply URL template", Error("the URL path holds a \".\" or \"..\" segment"));
  }

  Request req;
  req.method = c.Method;
  req.body = std::move(body);
  req.ctx = ctx;
  req.limits.maxBodyBytes = st.limits.maxResponseBytes;
  req.limits.maxDecompressionRatio = st.limits.maxDecompressionRatio;
  req.limits.maxRedirects = st.limits.maxRedirects;
  Headers& h = req.headers;
  h.Set("User-Agent", kUserAgent);

  // Without an error slot, pairs that cannot be read vanish quietly: "a=%zz&b=2" continues as
  // "b=2". Empty pairs, as from a doubled "&", are skipped as well.
  QueryValues query = ParseQuery(parsed->rawQuery, nullptr);
  // At most one kind of credential is sent: basic authentication comes before the bearer token,
  // and that before the API key.
  if (c.Basic) {
    h.Set("Authorization", "Basic " + Base64Encode(c.Basic->Username + ":" + c.Basic->Password));
  } else if (!c.AuthToken.empty()) {
    h.Set("Authorization", "Bearer " + c.AuthToken);
  } else if (c.ApiKey) {
    if (c.ApiKey->In == "query") {
      query[c.ApiKey->Name].push_back(c.ApiKey->ApiKey);
      // The name is stored in the escaped form in which EncodeQuery writes it into the URL.
      req.secretQueryParam = QueryEscape(c.ApiKey->Name);
    } else if (c.ApiKey->In == "cookie") {
      AddCookie(h, c.ApiKey->Name, c.ApiKey->ApiKey);
    } else if (c.ApiKey->In == "header") {
      h.Set(c.ApiKey->Name, c.ApiKey->ApiKey);
    }
  }
  // From here on the query is in its final form, sorted by name and fully encoded, whatever the
  // configuration or a template wrote.
  parsed->rawQuery = EncodeQuery(query);
  req.url = parsed->String();

  h.Set("Content-Type", c.ContentTypeHeader.empty() ? "application/json" : c.ContentTypeHeader);
  h.Set("Accept", c.AcceptHeader.empty() ? "application/json" : c.AcceptHeader);

  // Each entry is one of three cases, and the header's name depends on which. For the key
  // "Tenant", a template or an empty value sends "X-Tenant", the latter with the argument "Tenant"
  // as its value. A literal value is sent under "Tenant" itself. An empty value whose argument is
  // absent or null sends no header.
  for (const auto& [key, value] : c.XHeaders) {
    if (auto t = st.headerTemplate.find(key); t != st.headerTemplate.end()) {
      auto out = texttemplate::Execute(*t->second, argsValue);
      if (!out) return Wrap("failed to apply X-header template", out.error());
      h.Set("X-" + key, std::move(*out));
    } else if (!value.empty()) {
      h.Set(key, value);
    } else if (auto a = args.find(key); a != args.end() && !a->value().is_null()) {
      h.Set("X-" + key, DefaultText(a->value()));
    }
  }

  for (const auto& [name, enc] : c.HeaderEncoding) {
    auto it = args.find(name);
    if (it == args.end() || it->value().is_null()) continue;
    auto s = SerializeParam(enc.Style, enc.Explode, name, it->value(), ParamLocation::Header);
    if (!s) return Wrap("failed to prepare in-header params", s.error());
    h.Set(name, std::move(*s));
  }

  // The same three cases as for xHeaders, but the cookie's name is the key in each. Template
  // output and arguments are marked as coming from the call, so AddCookie escapes them; a literal
  // value is only filtered.
  for (const auto& [key, value] : c.Cookies) {
    if (auto t = st.cookiesTemplate.find(key); t != st.cookiesTemplate.end()) {
      auto out = texttemplate::Execute(*t->second, argsValue);
      if (!out) return Wrap("failed to apply cookie template", out.error());
      AddCookie(h, key, *out, true);
    } else if (!value.empty()) {
      AddCookie(h, key, value);
    } else if (auto a = args.find(key); a != args.end() && !a->value().is_null()) {
      AddCookie(h, key, DefaultText(a->value()), true);
    }
  }

  for (const auto& [name, enc] : c.CookieEncoding) {
    auto it = args.find(name);
    if (it == args.end() || it->value().is_null()) continue;
    auto s = SerializeParam(enc.Style, enc.Explode, name, it->value(), ParamLocation::Cookie);
    if (!s) return Wrap("failed to prepare in-cookie params", s.error());
    // Styles that write name=value pairs ("form" and the delimited ones) already name the cookie:
    // each pair becomes a cookie of its own instead of being nested in a cookie of the same name.
    bool pairs = enc.Style == "form" || enc.Style == "spaceDelimited" || enc.Style == "pipeDelimited" ||
                 enc.Style == "deepObject";
    // The serialiser has escaped the values already.
    if (!pairs) {
      AddCookie(h, name, *s);
      continue;
    }
    std::string_view rest = *s;
    // A serialised "id=1&id=2" thus ends in the header as "id=1; id=2".
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      auto eq = pair.find('=');
      // A piece without "=" has no name of its own and takes that of the parameter.
      if (eq == std::string_view::npos) AddCookie(h, name, pair);
      else AddCookie(h, pair.substr(0, eq), pair.substr(eq + 1));
    }
  }
  return req;
}

// ---- tool calls ------------------------------------------------------------------------------

namespace {

mcp::Content Text(std::string text) {
  mcp::Content c;
  c["type"] = "text";
  c["text"] = std::move(text);
  return c;
}

// The path of an absolute URL, without its query or fragment ("/" when it has none).
std::string RequestPath(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : url.find('/', scheme + 3);
  if (start == std::string_view::npos) return "/";
  std::string_view path = url.substr(start);
  path = path.substr(0, path.find_first_of("?#"));
  return path.empty() ? "/" : std::string(path);
}

// The API sees this call as a child of the caller's span.
void AddTraceHeaders(const trace::Span& span, Headers& h) {
  // Without a trace the headers are left alone; "tracestate" is sent only along with
  // "traceparent", and only when it has content.
  if (!span.HasTrace()) return;
  h.Set("traceparent", span.Traceparent());
  if (!span.Tracestate().empty()) h.Set("tracestate", span.Tracestate());
}

// A span's record of the answer: its status only.
void RecordStatus(trace::Span& span, const Result<Response>& resp) {
  // An exchange that failed has no status to record, so the span is just marked as an error.
  if (!resp) return span.SetError();
  span.SetAttribute("http.response.status_code", static_cast<int64_t>(resp->status));
  if (resp->status >= 400) span.SetError();
}

// The fixed text becomes the content a client sees, while the cause is kept apart in `error`.
// HandleToolCall relies on the text being the first content item.
ToolCallOutcome Failure(const char* text, const Error& cause) {
  ToolCallOutcome o;
  o.result.content.push_back(Text(text));
  o.result.isError = true;
  o.error = cause;
  return o;
}

}  // namespace

// Runs one call from parsing its arguments to shaping the answer. `error` is set when the call
// itself failed, for instance on bad arguments, no connection or an unreadable answer. A status of
// 400 or more is instead an ordinary result with isError set and the details in its structured
// content.
ToolCallOutcome HttpBackend::CallTool(const Context& ctx, const mcp::CallToolRequest& call) const {
  log::Info("http-backend received tool call", {{"tool_name", call.name}});

  json::object args;
  {
    std::string_view raw = call.arguments;
    while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
    while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
    // Missing arguments and a JSON null both mean a call without arguments. The white space has to
    // be trimmed first for this comparison to work.
    if (!raw.empty() && raw != "null") {
      boost::system::error_code ec;
      json::value v = json::parse(raw, ec);
      if (ec) return Failure("failed to parse parameters", Error(ec.message()));
      if (!v.is_object())
        return Failure("failed to parse parameters", Error("arguments must be a JSON object, not " +
                                                            std::string(json::to_string(v.kind()))));
      args = std::move(v.get_object());
    }
  }

  // A call that brings no deadline of its own gets the transfer time-out.
  const Context callCtx = ctx.Deadline() ? ctx : ctx.WithTimeout(state_->limits.callTimeout);
  auto req = prepareRequest(callCtx, args);
  if (!req) return Failure("failed to prepare request", req.error());
  trace::Span span(callCtx, req->method, trace::Kind::kClient);
  span.SetAttribute("http.request.method", req->method);
  // The headers must be in place before the client sends the request, and they need the span,
  // which therefore starts first. A request that could not be prepared gets no span.
  AddTraceHeaders(span, req->headers);
  auto resp = state_->client->Do(*req);
  RecordStatus(span, resp);
  if (!resp) return Failure("failed to send request to backend", resp.error());

  // Images and audio reach the client as what they are, not as text.
  if (resp->status < 400) {
    // MediaType drops parameters and case, so "Image/PNG; q=1" is recognised and passed on as
    // "image/png".
    std::string media = MediaType(resp->headers.Get("Content-Type"));
    bool image = media.rfind("image/", 0) == 0;
    if (image || media.rfind("audio/", 0) == 0) {
      // The limit applies to the raw bytes; base64 then makes four characters of every three. A
      // body of exactly the limit is accepted.
      if (resp->body.size() > kMaxMediaBytes) {
        return Failure("media answer too large",
                       Error(ErrorKind::kInvalidInput, "an answer of " + media + " has " + std::to_string(resp->body.size()) +
                                                           " bytes, more than the " + std::to_string(kMaxMediaBytes) +
                                                           " bytes passed on as media content"));
      }
      std::string data = Base64Encode(resp->body);
      ToolCallOutcome o;
      // The data is copied here and moved into the structured content afterwards, so the two
      // statements cannot change places.
      o.result.content.push_back(mcp::Content{{"type", image ? "image" : "audio"}, {"data", data}, {"mimeType", media}});
      o.result.structuredContent = json::value(json::object{
          {"output", json::object{{"mimeType", media}, {"data", std::move(data)}}},
          {"content-type", resp->headers.Get("Content-Type")}});
      return o;
    }
  }

  // Stays null for an empty body, which is therefore no parse error.
  json::value output;
  if (!resp->body.empty()) {
    boost::system::error_code ec;
    output = json::parse(resp->body, ec);
    // An error answer is often an HTML or plain-text page (from a proxy, say): its status is the
    // news, and its text is kept as the output.
    if (ec && resp->status < 400) return Failure("failed to parse response body", Error(ec.message()));
    if (ec) output = json::string(resp->body);
  }

  ToolCallOutcome o;
  json::object structured;
  if (resp->status < 400) {
    // The text is the body exactly as received; the parsed form goes only into the structured
    // content.
    o.result.content.push_back(Text(resp->body));
    structured["output"] = std::move(output);
    structured["content-type"] = resp->headers.Get("Content-Type");
  } else {
    std::string text = "backend returned status code " + std::to_string(resp->status);
    if (!resp->body.empty()) text += ", response payload: " + resp->body;
    o.result.content.push_back(Text(std::move(text)));
    structured["output"] = std::move(output);
    // The facts a caller branches on: the status, its phrase and the request that got it (method
    // and path only: the host and query stay out of what clients see).
    structured["status"] = resp->status;
    // The standard phrase where there is one: HTTP/2 answers carry none, and servers' own vary.
    std::string phrase = StatusText(resp->status);
    structured["statusText"] = phrase.empty() ? resp->reason : phrase;
    structured["request"] = req->method + " " + RequestPath(req->url);
    // `error` stays unset, so HandleToolCall hands this answer on as a result and not as an Error.
    o.result.isError = true;
  }
  o.result.structuredContent = json::value(std::move(structured));
  return o;
}

// Offers CallTool's outcome as a plain Result. On failure the fixed text and the cause become one
// message, for example "failed to prepare request", a line break and the cause.
Result<mcp::CallToolResult> HttpBackend::HandleToolCall(const Context& ctx, const mcp::CallToolRequest& req) const {
  ToolCallOutcome o = CallTool(ctx, req);
  if (o.error) {
    std::string fixed(o.result.content.front().at("text").as_string());
    return Error(fixed + "\n" + o.error->message(), *o.error);
  }
  return std::move(o.result);
}

// ---- resources -------------------------------------------------------------------------------

Result<std::vector<DynamicResource>> HttpBackend::GetDynamicResources(const std::string&, const std::string&) {
  return std::vector<DynamicResource>{};
}

mcp::ResourceHandler HttpBackend::GetResourceHandler(std::shared_ptr<const uritemplate::Template> tmpl,
                                                     const std::string& mimeType) {
  // The handler holds a backend of its own that shares the State, so it stays usable after this
  // object is gone.
  HttpBackend self(state_);
  return [self, tmpl, mimeType](const Context& ctx, const mcp::ReadResourceRequest& read)
             -> Result<mcp::ReadResourceResult> {
    // The values taken from the URI play the part of a tool call's arguments, so the same
    // templates and encodings apply.
    json::object args = GetArgumentsFromURI(tmpl, read.uri);
    const Context callCtx = ctx.Deadline() ? ctx : ctx.WithTimeout(self.state_->limits.callTimeout);
    auto req = self.prepareRequest(callCtx, args);
    if (!req) return req.error();
    trace::Span span(callCtx, req->method, trace::Kind::kClient);
    span.SetAttribute("http.request.method", req->method);
    AddTraceHeaders(span, req->headers);
    auto resp = self.client()->Do(*req);
    RecordStatus(span, resp);
    if (!resp) return resp.error();
    // Unlike in CallTool, a status of 400 or more is an Error here, and the body of the answer is
    // not passed on.
    if (resp->status >= 400) return Error(std::to_string(resp->status) + " " + resp->reason);

    std::string mime;
    // The body is examined only when the header is missing. A header that is present but
    // unreadable gives an empty type, and the resource's declared one is used below.
    if (resp->headers.Has("Content-Type")) mime = MediaType(resp->headers.Get("Content-Type"));
    else mime = DetectContentType(resp->body);
    if (mime.empty()) mime = mimeType;

    mcp::ResourceContents contents;
    contents.uri = read.uri;
    contents.mimeType = mime;
    // The body is moved out for text, so this has to come after DetectContentType has read it.
    // Other content is carried as base64.
    if (IsText(mime)) contents.text = std::move(resp->body);
    else contents.blob = Base64Encode(resp->body);
    mcp::ReadResourceResult result;
    result.contents.push_back(std::move(contents));
    return result;
  };
}

}  // namespace quivra::backends::http

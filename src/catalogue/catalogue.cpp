/*
 * Assembles the catalogue of callable functions and makes it searchable. Operation and tool names
 * become method names that are made unique, titles and descriptions are reduced to bounded plain
 * text, and each function is stored as a callable tool and as a metadata record, tied together by
 * its name. To change a published catalogue, Draft copies it, the Record and Add functions work on
 * the copy, and Finish moves it into shared ownership and builds the index. That index points into
 * ToolMetaData, so the list must not grow after Finish.
 */
#include "catalogue/catalogue.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "catalogue/bm25/bm25.h"
#include "catalogue/tsgen/generator.h"
#include "catalogue/tsgen/plain_text.h"
#include "config/loader.h"
#include "util/format.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/utf8.h"

namespace quivra::catalogue {

// Returns an empty string when nothing but underscores is left, so a caller has to be ready for a
// function without a usable name.
std::string OperationMethodName(const std::string& operationId, const std::string& httpMethod,
                                const std::string& path) {
  std::string name = operationId;
  if (name.empty()) {
    std::string p;
    for (char c : path) {
      if (c == '/') p += '_';
      else if (c != '{' && c != '}') p += c;
    }
    // GET with /user/{id} gives "get__user_id" at this point: the leading slash adds the second
    // underscore, and the braces are gone.
    name = ToLower(httpMethod) + "_" + p;
  }
  RE2::GlobalReplace(&name, config::NonIdentifierPattern(), "_");
  RE2::GlobalReplace(&name, config::UnderscoreRunPattern(), "_");
  size_t b = name.find_first_not_of('_');
  if (b == std::string::npos) return "";
  size_t e = name.find_last_not_of('_');
  return name.substr(b, e - b + 1);
}

// Unlike OperationMethodName, no step here collapses underscore runs or trims the ends.
std::string ToolMethodName(const std::string& toolName) {
  std::string name = toolName;
  RE2::GlobalReplace(&name, config::NonIdentifierPattern(), "_");
  return name;
}

std::string NamespaceOrDefault(const std::string& ns) { return ns.empty() ? "sdk" : ns; }

// These names already mean something on a JavaScript object: await calls a "then" method, for
// example, and JSON.stringify calls "toJSON". The comparison is case-sensitive.
bool ReservedMethodName(std::string_view method) {
  static const char* const kReserved[] = {
      "then",          "catch",         "finally",          "constructor",          "prototype",
      "__proto__",     "toString",      "toLocaleString",   "valueOf",              "hasOwnProperty",
      "isPrototypeOf", "propertyIsEnumerable", "__defineGetter__", "__defineSetter__", "__lookupGetter__",
      "__lookupSetter__", "toJSON"};
  for (const char* r : kReserved)
    if (method == r) return true;
  return false;
}

// An underscore and six characters make seven bytes, the room that the cuts to kMaxMethodNameBytes
// - 7 leave free.
std::string NameSuffix(std::string_view original) { return "_" + SecureKey(original).substr(0, 6); }

namespace {
std::string CutMethodName(const std::string& method, size_t max) {
  std::string cut = method.substr(0, max);
  return cut;  // method names are ASCII: any cut is a character boundary
}
}  // namespace

// The suffix comes from the original name rather than the cut one, so two long names with the same
// beginning can still be told apart.
std::string SafeMethodName(std::string method, std::string_view original) {
  if (method.size() > kMaxMethodNameBytes)
    method = CutMethodName(method, kMaxMethodNameBytes - 7) + NameSuffix(original);
  if (ReservedMethodName(method)) method += "_";
  return method;
}

// The result runs parallel to `requests`; an empty string means that no free name was found. If
// "a.b" and "a_b" both ask for a_b, the second keeps it because it is spelled that way, and the
// first gets a suffix. If "a.b" and "a-b" ask, neither has a better claim and both get one.
std::vector<std::string> AssignMethodNames(const std::vector<NameRequest>& requests,
                                           const std::function<bool(const std::string&)>& taken) {
  std::map<std::string, size_t> asked;             // candidate -> how many ask for it
  std::map<std::string, size_t> exactOwner;        // candidate -> first request whose original it is
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    ++asked[r.candidate];
    // try_emplace keeps the first owner, so a later request with the same original falls through
    // to the suffix pass.
    if (r.candidate == r.original) exactOwner.try_emplace(r.candidate, i);
  }
  std::vector<std::string> out(requests.size());
  std::map<std::string, size_t> given;
  auto give = [&](size_t i, const std::string& name) {
    // `taken` is asked before the name is entered in `given`, so a refused name is not recorded as
    // handed out.
    if (name.empty() || taken(name) || !given.emplace(name, i).second) return false;
    out[i] = name;
    return true;
  };
  // Plain names first, so that no suffixed name can take one.
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& c = requests[i].candidate;
    auto owner = exactOwner.find(c);
    bool mine = owner != exactOwner.end() ? owner->second == i : asked[c] == 1;
    if (mine) give(i, c);
  }
  // Requests still unnamed get the suffix whatever their length. An entry stays empty if that name
  // is gone too.
  for (size_t i = 0; i < requests.size(); ++i) {
    if (!out[i].empty()) continue;
    const auto& r = requests[i];
    give(i, CutMethodName(r.candidate, kMaxMethodNameBytes - 7) + NameSuffix(r.original));
  }
  return out;
}

void RecordFullName(Catalogue& cat, const std::string& fullName) { cat.toolUsed.insert(fullName); }

namespace {

// Appends a text with its code-fence runs ("```", "~~~") escaped and control characters blanked;
// `lines` keeps line feeds (others become blanks). Line breaks of every kind become line feeds.
std::string MarkdownSafe(std::string_view text, bool lines) {
  std::string out;
  out.reserve(text.size());
  bool lineStart = true;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    char32_t cp = c < 0x80 ? c : DecodeUtf8(text.substr(i), &len);
    bool lineBreak = cp == '\n' || cp == '\r' || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (lineBreak) {
      // A carriage return followed by a line feed counts as one break, so both bytes are skipped.
      if (cp == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++len;
      out += lines ? '\n' : ' ';
      lineStart = lines;
    } else if (cp == kInvalidCodePoint) {
      out += "\xEF\xBF\xBD";
      lineStart = false;
    } else if (cp < 0x20 || cp == 0x7f) {
      // Tabs land here too. lineStart is left alone, so a # that follows leading blanks is still
      // escaped.
      out += ' ';
    } else if ((cp == '`' || cp == '~') && text.substr(i, 3) == std::string(3, static_cast<char>(cp))) {
      // A fence needs three in a row: escaping each keeps the text and opens nothing.
      while (i < text.size() && text[i] == static_cast<char>(cp)) {
        out += '\\';
        out += static_cast<char>(cp);
        ++i;
      }
      lineStart = false;
      // i already stands behind the run; going on to the shared step would skip one more byte.
      continue;
    } else if (cp == '#' && lineStart) {
      out += "\\#";  // not a heading of its own
      lineStart = false;
    } else {
      out.append(text.substr(i, len));
      if (cp != ' ' && cp != '\t') lineStart = false;
    }
    i += len;
  }
  return out;
}

}  // namespace

// Titles and descriptions are read as text: HTML in them becomes the text it shows.
std::string TitleText(std::string_view text) {
  // Cutting to four times the limit first bounds the work on huge input and leaves room for markup
  // that the conversion removes. The final cut comes last because escaping lengthens the text.
  std::string plain = tsgen::HtmlToText(text.substr(0, std::min(text.size(), 4 * kMaxTitleBytes)));
  return tsgen::TruncateText(MarkdownSafe(plain, false), kMaxTitleBytes);
}

std::string DescriptionText(std::string_view text) {
  std::string plain = tsgen::HtmlToText(text.substr(0, std::min(text.size(), 4 * kMaxDescriptionBytes)));
  return tsgen::TruncateText(MarkdownSafe(plain, true), kMaxDescriptionBytes);
}

void RecordNamespace(Catalogue& cat, const std::string& ns, const std::string& description) {
  if (cat.nsUsed.count(ns)) log::Info("➔ using namespace", {{"name_space", ns}});
  else cat.nsUsed.insert(ns);
  log::Info("➔ Using name space", {{"name_space", ns}});
  // Fetched before the test so that a namespace without a description gets an entry as well;
  // repeated calls append to the same list.
  auto& list = cat.NameSpaces[ns];
  if (!description.empty()) list.push_back(DescriptionText(description));
}

void AddSdkFunction(Catalogue& cat, config::Tool tool, config::ToolMetadata meta, const std::string& ns) {
  // Copied now because meta is moved from on the next line.
  std::string name = meta.Name;
  cat.ToolMetaData.push_back(std::move(meta));
  log::Debug("adding SDK method", {{"method_name", name}});
  if (cat.ToolsToCall.count(name)) {
    log::Err("method is already present in name space!", {{"method_name", name}});
    return;
  }
  cat.ToolsToCall.emplace(name, std::move(tool));
  // Counts only functions that were stored. NamespaceUnavailable takes a missing count to mean
  // that the namespace has nothing to call.
  cat.nsStats[ns] += 1;
  log::Debug("✅ method created", {{"method_name", name}});
}

// JSON logs carry the bare text. A negative indent counts as 0.
std::string GetLogMessage(const config::Config& conf, int indent, const std::string& marker, const std::string& text) {
  if (conf.LogJson) return text;
  return std::string(indent > 0 ? indent : 0, ' ') + marker + " " + text;
}
std::string TopLine(const config::Config& conf, const std::string& text) { return GetLogMessage(conf, 0, "──", text); }
std::string SubLine(const config::Config& conf, const std::string& text) { return GetLogMessage(conf, 5, "└──", text); }

// The index reads the catalogue list in place: a large catalogue is hundreds of megabytes, and
// the list is frozen from here on (a Catalogue moved later keeps its elements where they are).
void BuildSearchIndex(Catalogue& conf) {
  // Each function's route ("GET /user") is searched with it.
  std::vector<std::string> routes;
  routes.reserve(conf.ToolMetaData.size());
  for (const auto& m : conf.ToolMetaData) {
    std::string route;
    if (auto it = conf.ToolsToCall.find(m.Name); it != conf.ToolsToCall.end() && !it->second.Path.empty()) {
      if (const auto* cfg = it->second.Backend.Config.if_object())
        if (const auto* method = cfg->if_contains("method"); method && method->is_string()) route = method->get_string();
      // With no method in the backend's settings, the route is a blank and the path.
      route += " " + it->second.Path;
    }
    // Pushed even when empty, because routes are matched to documents by position.
    routes.push_back(std::move(route));
  }
  conf.BM25Search = bm25::NewBM25Index(conf.ToolMetaData, std::move(routes));
}

// One stored function is enough to keep a namespace available, even when an upstream of the same
// name is listed as unreachable.
bool Catalogue::NamespaceUnavailable(const std::string& ns) const {
  return !nsStats.count(ns) && UnavailableIn(ns) != nullptr;
}

// Points into Unavailable, so the result is good only until that list changes.
const UnavailableUpstream* Catalogue::UnavailableIn(const std::string& ns) const {
  for (const auto& u : Unavailable)
    if (u.ns == ns) return &u;
  return nullptr;
}

// Applies the same test as NamespaceUnavailable and names each namespace once, in the order of the
// list.
std::vector<std::string> UnavailableNamespaces(const Catalogue& cat) {
  std::vector<std::string> out;
  for (const auto& u : cat.Unavailable)
    if (!cat.nsStats.count(u.ns) && std::find(out.begin(), out.end(), u.ns) == out.end()) out.push_back(u.ns);
  return out;
}

std::string UnavailableText(const std::string& ns) {
  return "namespace `" + ns + "` is unavailable: its upstream MCP server is not reachable; retrying";
}

// The search index is left out on purpose: its pointers lead into the published list, not into
// this copy. A field added to Catalogue has to be copied here to carry over.
Catalogue Draft(const Catalogue& published) {
  Catalogue d;
  d.nsUsed = published.nsUsed;
  d.nsStats = published.nsStats;
  d.toolUsed = published.toolUsed;
  d.ToolsToCall = published.ToolsToCall;
  d.ToolMetaData = published.ToolMetaData;
  d.NameSpaces = published.NameSpaces;
  d.Unavailable = published.Unavailable;
  return d;
}

// The draft reaches its final owner before it is indexed. Passing it with std::move saves copying
// the whole catalogue.
std::shared_ptr<Catalogue> Finish(Catalogue draft) {
  auto cat = std::make_shared<Catalogue>(std::move(draft));
  BuildSearchIndex(*cat);
  return cat;
}

void ShowSdkInfo(const Catalogue& conf) {
  if (conf.ToolsToCall.empty()) return;
  log::Info("JS/TS SDK summary");
  for (const auto& m : conf.ToolMetaData)
    log::Debug("➔ JS/TS SDK method available", {{"method_name", m.Name}, {"method_title", m.Title}});
  for (const auto& [ns, n] : conf.nsStats)
    log::Info("➔ JS/TS runtime namespace created", {{"methods_num", n}, {"namespace", ns}});
  log::Info("➔ JS/TS runtime SDK created", {{"methods_num_total", conf.ToolsToCall.size()},
                                           {"mode", "QUIVRa Meta Tool Search (TS/JS SDK runtime)"},
                                           {"jit_enabled", true}});
}

}  // namespace quivra::catalogue

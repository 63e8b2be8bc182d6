#include "codemode/search_docs.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cstdint>
#include <map>
#include <sstream>
#include <unordered_set>

#include "codemode/answers.h"
#include "openapi/schema.h"
#include "util/log.h"

namespace quivra::codemode {
namespace {

constexpr size_t kMaxTypesAsked = 20;
// A query is a phrase, not a document: longer ones are refused before they are split into terms.
constexpr size_t kMaxQueryBytes = 4096;
constexpr size_t kMaxQueryTerms = 64;

// Runs of letters and digits (any byte from 0x80 counts as a letter), counted up to `stop`.
size_t countTerms(std::string_view q, size_t stop) {
  size_t n = 0;
  bool in = false;
  for (unsigned char c : q) {
    bool word = std::isalnum(c) || c >= 0x80;
    if (word && !in && ++n > stop) return n;
    in = word;
  }
  return n;
}

// A function matches the query's words when it holds at least this share of them (each word or
// one of its synonyms), or is named by the query.
constexpr double kStrongCoverage = 0.6;
// ... and scores at least this share of the best function's score.
constexpr double kStrongShare = 0.25;
// Names offered when nothing matches.
constexpr size_t kClosestNames = 5;

// Lower-cased ASCII letters and digits of a name or query, at most 64 of them.
std::string Letters(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (out.size() == 64) break;
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c + 32);
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// The letter pairs of a text, sorted (a single letter stands as a pair with itself).
std::vector<uint16_t> Pairs(const std::string& s) {
  std::vector<uint16_t> out;
  if (s.size() == 1) out.push_back(static_cast<uint16_t>(s[0] << 8 | s[0]));
  for (size_t i = 0; i + 1 < s.size(); ++i) out.push_back(static_cast<uint16_t>(s[i] << 8 | s[i + 1]));
  std::sort(out.begin(), out.end());
  return out;
}

// Dice coefficient of two texts' sorted letter pairs, 0 to 1.
double PairSimilarity(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  if (a.empty() || b.empty()) return 0;
  size_t common = 0;
  for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] == b[j]) ++common, ++i, ++j;
    else if (a[i] < b[j]) ++i;
    else ++j;
  }
  return 2.0 * static_cast<double>(common) / static_cast<double>(a.size() + b.size());
}

// The first line of a namespace's descriptions, shortened to a line.
std::string OneLine(const std::vector<std::string>& descriptions) {
  constexpr size_t kMax = 160;
  for (const auto& d : descriptions) {
    size_t at = 0;
    while (at < d.size()) {
      size_t end = d.find('\n', at);
      if (end == std::string::npos) end = d.size();
      std::string_view line(d.data() + at, end - at);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
      if (!line.empty()) {
        if (line.size() <= kMax) return std::string(line);
        size_t cut = kMax;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        return std::string(line.substr(0, cut)) + "…";
      }
      at = end + 1;
    }
  }
  return "";
}

void Append(std::string& doc, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) doc.append(p);
}

// Shared types in the order the listed functions reach them (each function's own types first,
// then the types those refer to); the first declaration met for a name stays.
struct Registry {
  std::vector<const config::SharedType*> types;
  std::unordered_set<std::string_view> names;
  void add(const config::SharedType* t) {
    if (names.insert(t->Name).second) types.push_back(t);
  }
  bool empty() const { return types.empty(); }
};

std::string Entry(std::string_view name, const std::string& decl) {
  std::string e;
  Append(e, {"**", name, "**:\n\n```typescript\n", decl, "```\n\n"});
  return e;
}

// Whole declarations while they fit in `room` (which shrinks); the names of the others go to `left`.
void AppendRegistry(std::string& doc, const char* title, const Registry& registry, size_t* room,
                    std::vector<std::string_view>* left) {
  if (registry.empty()) return;
  doc += title;
  for (const config::SharedType* t : registry.types) {
    std::string e = Entry(t->Name, t->Declaration);
    if (room && e.size() > *room) {
      left->push_back(t->Name);
      continue;
    }
    if (room) *room -= e.size();
    doc += e;
  }
  doc += "---\n\n";
}

// One short line for what did not fit, and the query that reads it.
void AppendLeftOut(std::string& doc, const std::vector<std::string_view>& left) {
  if (left.empty()) return;
  std::string names, query;
  const size_t shown = std::min(left.size(), kMaxTypesAsked);
  for (size_t i = 0; i < shown; ++i) {
    names += (names.empty() ? "`" : ", `") + std::string(left[i]) + "`";
    query += (query.empty() ? "" : " ") + std::string(left[i]);
  }
  if (left.size() > shown) names += " and " + std::to_string(left.size() - shown) + " more";
  doc += "**Left out to keep this answer short:** " + names + ". Read them with the query \"type " + query + "\".\n";
}

}  // namespace

std::string SearchDocs::getToolPayloadJson(const openapi::Schema& schema) const {
  if (schema.Properties.empty()) return "";
  {
    std::shared_lock lock(examplesMu_);
    if (auto it = examples_.find(&schema); it != examples_.end()) return it->second;
  }
  std::string text = example_(schema);
  std::unique_lock lock(examplesMu_);
  return examples_.try_emplace(&schema, std::move(text)).first->second;
}

Result<mcp::CallToolResult> SearchDocs::Handle(const Context&, const mcp::CallToolRequest& req) {
  boost::system::error_code ec;
  boost::json::value args = boost::json::parse(req.arguments.empty() ? "{}" : req.arguments, ec);
  if (ec || !args.is_object()) {
    std::string why = ec ? ec.message() : "arguments are not a JSON object";
    log::Err("Failed to unmarshal arguments", {{"error", why}});
    return PlainError("failed to parse parameters");
  }
  auto it = args.get_object().find("query");
  if (it == args.get_object().end() || !it->value().is_string()) {
    log::Err("Failed to read parameter query");
    return PlainError("failed to read parameter query");
  }
  std::string_view asked = it->value().get_string();
  if (asked.size() > kMaxQueryBytes)
    return PlainError("the query is too long: at most " + std::to_string(kMaxQueryBytes) + " bytes (this one has " +
                      std::to_string(asked.size()) + "); search for one thing at a time");
  if (countTerms(asked, kMaxQueryTerms) > kMaxQueryTerms)
    return PlainError("the query has too many words: at most " + std::to_string(kMaxQueryTerms) +
                      "; search for one thing at a time");
  std::string query(asked);
  size_t limit = kDefaultLimit;
  if (auto l = args.get_object().find("limit"); l != args.get_object().end() && !l->value().is_null()) {
    auto n = l->value().to_number<double>(ec);
    if (ec || n < 1 || n > static_cast<double>(kMaxLimit) || n != static_cast<double>(static_cast<size_t>(n)))
      return PlainError("limit must be an integer from 1 to " + std::to_string(kMaxLimit));
    limit = static_cast<size_t>(n);
  }
  if (auto types = typeAnswer(query)) return MarkdownResult(std::move(*types), false);

  std::vector<bm25::SearchHit> hits = search_ ? search_(query, limit) : std::vector<bm25::SearchHit>{};
  if (hits.size() > limit) hits.resize(limit);

  std::string doc;
  size_t size = 1024 + query.size();
  for (const auto& h : hits) size += 1024 + h.tool->InputTs.size() + h.tool->OutputTs.size() + h.tool->Description.size();
  doc.reserve(size);
  std::string sessionId = req.session ? req.session->Id() : "";
  if (markIntro_(sessionId)) {
    doc += "# General instructions before using SDK!\n\n";
    doc += "**IMPORTANT** - These namespaces are available and must be used as much as possible to complete user's task\n\n";
    for (const auto& [ns, descriptions] : cat_.NameSpaces) {
      Append(doc, {"## namespace `", ns, "`\n\n"});
      for (const auto& d : descriptions) Append(doc, {d, "\n\n"});
    }
    for (const auto& ns : catalogue::UnavailableNamespaces(cat_)) Append(doc, {catalogue::UnavailableText(ns), "\n\n"});
    doc += "\n---\n\n";
  }
  // A function matches the query's words, or is only a weak match.
  const double top = hits.empty() ? 0 : hits.front().score;
  std::vector<bool> strong;
  size_t strongCount = 0;
  // A query that names a function asks for that one: the others are at best related.
  const bool named = !hits.empty() && hits.front().exactName;
  for (const auto& h : hits) {
    strong.push_back(h.exactName || (!named && h.coverage >= kStrongCoverage && h.score >= kStrongShare * top));
    strongCount += strong.back();
  }
  Append(doc, {"### Search Results for: \"", query, "\"\n"});
  appendUnavailable(doc, query);
  if (hits.empty()) {
    appendNoMatch(doc, query);
    return MarkdownResult(std::move(doc), false);
  }
  std::string n = std::to_string(hits.size());
  if (strongCount == hits.size())
    Append(doc, {"Found ", n, hits.size() == 1 ? " SDK function" : " SDK functions", " matching your words.\n"});
  else if (strongCount > 0)
    Append(doc, {"Found ", n, " SDK functions: ", std::to_string(strongCount), " matching your words, ",
                 std::to_string(hits.size() - strongCount), hits.size() - strongCount == 1 ? " weak match" : " weak matches",
                 " (marked as such; they may not do what you asked).\n"});
  else
    Append(doc, {"No SDK function matches all your words; ", n, hits.size() == 1 ? " weak match follows" : " weak matches follow",
                 ". If none fits, search again with other words or a function's name.\n"});
  doc += "Review the signatures below to select the appropriate action to write JavaScript code:\n\n";

  // Type name -> declaration; the first declaration met for a name stays.
  Registry inputRegistry, responseRegistry;
  for (size_t i = 0; i < hits.size(); ++i) {
    const config::ToolMetadata& meta = *hits[i].tool;
    const std::string& name = meta.Name;
    auto tool = cat_.ToolsToCall.find(name);
    if (tool == cat_.ToolsToCall.end()) continue;
    const openapi::Schema* input = tool->second.InputSchema.get();
    if (!input) {
      log::Err("Failed to get input json schema, skipping", {{"tool_name", name}});
      continue;
    }
    bool payload = !input->Properties.empty();

    Append(doc, {"#### ", std::to_string(i + 1), ". `", name, "(", payload ? "payload" : "", ")` [Relevance: ",
                 strong[i] ? "matches your words" : "weak match", "]\n\n", meta.Title, "\n"});
    if (meta.Description == meta.Title) doc += "\n\n";
    else Append(doc, {meta.Description, "\n\n"});
    if (!meta.Insights.empty()) {
      doc += "##### Important Insights!\n\n";
      for (const auto& ins : meta.Insights) Append(doc, {" * ", ins, "\n"});
      doc += "\n\n";
    }
    doc += "**Payload Structure:**\n\n";
    if (!payload) {
      doc += "No input payload.\n\n";
    } else if (!meta.InputTs.empty()) {
      Append(doc, {"**Input Payload TypeScript Type Declaration**\n\n```typescript\n", meta.InputTs, "```\n\n"});
      if (!meta.InputSharedTypes.empty()) {
        doc += "Please see **Input Payload TypeScript Shared Types Declaration Registry**\n\n";
        for (const auto& t : meta.InputSharedTypes) inputRegistry.add(t.get());
      }
    }
    Append(doc, {"**Example Usage Code:**\n\n```javascript\nconst result = await ", name, "(", getToolPayloadJson(*input),
                 ");\nreturn result;\n```\n\n**Expected Response Structure:**\n\n"});
    if (!meta.OutputTs.empty()) {
      Append(doc, {"**Response TypeScript Type Declaration**\n\n```typescript\n", meta.OutputTs, "```\n\n"});
      if (!meta.OutputSharedTypes.empty()) {
        doc += "Please see **Response TypeScript Shared Types Declaration Registry**\n\n";
        for (const auto& t : meta.OutputSharedTypes) responseRegistry.add(t.get());
      }
    } else {
      doc += "No Output.\n\n";
    }
    doc += "---\n\n";
  }
  // The functions are always shown whole; past the budget the shared types give way.
  size_t budget = kDefaultMaxBytes;
  if (conf_.Governance && conf_.Governance->SearchDocsMaxBytes) budget = conf_.Governance->SearchDocsMaxBytes;
  if (inputRegistry.empty() && responseRegistry.empty()) return MarkdownResult(std::move(doc), false);
  std::string full = doc;
  AppendRegistry(full, "### Input Payload TypeScript Shared Types Declaration Registry\n\n", inputRegistry, nullptr, nullptr);
  AppendRegistry(full, "### Response TypeScript Shared Types Declaration Registry\n\n", responseRegistry, nullptr, nullptr);
  if (full.size() <= budget) return MarkdownResult(std::move(full), false);
  // Room for the registries' titles and the left-out line (at most 20 names) is kept aside.
  const size_t reserve = std::min<size_t>(2048, budget / 8);
  size_t room = budget > doc.size() + reserve ? budget - doc.size() - reserve : 0;
  std::vector<std::string_view> left;
  AppendRegistry(doc, "### Input Payload TypeScript Shared Types Declaration Registry\n\n", inputRegistry, &room, &left);
  AppendRegistry(doc, "### Response TypeScript Shared Types Declaration Registry\n\n", responseRegistry, &room, &left);
  AppendLeftOut(doc, left);
  return MarkdownResult(std::move(doc), false);
}

void SearchDocs::appendNoMatch(std::string& doc, const std::string& query) {
  doc += "No SDK function matches your query.\n\n";
  // Names closest to the query, by the letter pairs they share (with or without the namespace).
  std::call_once(namesIndexed_, [this] {
    names_.reserve(cat_.ToolsToCall.size());
    for (const auto& [name, tool] : cat_.ToolsToCall) {
      size_t dot = name.find('.');
      names_.push_back({&name, Pairs(Letters(name)),
                        dot == std::string::npos ? std::vector<uint16_t>{} : Pairs(Letters(std::string_view(name).substr(dot + 1)))});
    }
  });
  const auto q = Pairs(Letters(query));
  std::vector<std::pair<double, const std::string*>> closest;
  auto closer = [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : *a.second < *b.second; };
  for (const auto& n : names_) {
    double sim = std::max(PairSimilarity(q, n.full), PairSimilarity(q, n.method));
    if (sim <= 0) continue;
    std::pair<double, const std::string*> c{sim, n.name};
    if (closest.size() == kClosestNames && !closer(c, closest.back())) continue;
    closest.insert(std::upper_bound(closest.begin(), closest.end(), c, closer), c);
    if (closest.size() > kClosestNames) closest.pop_back();
  }
  if (!closest.empty()) {
    doc += "Function names closest to your query:\n";
    for (const auto& [sim, name] : closest) Append(doc, {"- `", *name, "`\n"});
    doc += "\n";
  }
  const auto unavailable = catalogue::UnavailableNamespaces(cat_);
  if (!cat_.NameSpaces.empty() || !unavailable.empty()) {
    doc += "Namespaces:\n";
    for (const auto& [ns, descriptions] : cat_.NameSpaces) {
      std::string line = OneLine(descriptions);
      Append(doc, {"- `", ns, "`", line.empty() ? "" : ": ", line, "\n"});
    }
    for (const auto& ns : unavailable) Append(doc, {"- ", catalogue::UnavailableText(ns), "\n"});
    doc += "\n";
  }
  doc += "Search again with other words (what the function does, or the thing it acts on), or with one of these names.\n";
}

std::optional<std::string> SearchDocs::typeAnswer(const std::string& query) {
  if (query.rfind("type ", 0) != 0) return std::nullopt;
  std::istringstream words(query.substr(5));
  std::vector<std::string> names;
  for (std::string w; words >> w;) {
    if (names.size() == kMaxTypesAsked) break;
    names.push_back(w);
  }
  if (names.empty()) return std::nullopt;
  std::call_once(typesIndexed_, [this] {
    config::ForEachSharedType(cat_.ToolMetaData, [this](const config::SharedType& t) { typesByName_.emplace(t.Name, &t); });
  });
  std::string doc = "### Shared Type Declarations for: \"" + query + "\"\n\n";
  for (const auto& n : names) {
    auto it = typesByName_.find(n);
    if (it == typesByName_.end()) return std::nullopt;  // an ordinary query that starts with "type"
    doc += Entry(n, it->second->Declaration);
  }
  return doc;
}

void SearchDocs::appendUnavailable(std::string& doc, const std::string& query) const {
  const auto unavailable = catalogue::UnavailableNamespaces(cat_);
  if (unavailable.empty()) return;
  std::string spaced;  // the query's words, lower case, each between blanks
  for (char c : query) spaced += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'
                                    ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                                    : ' ';
  spaced = " " + spaced + " ";
  bool any = false;
  for (const auto& ns : unavailable) {
    std::string lower;
    for (char c : ns) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (spaced.find(" " + lower + " ") == std::string::npos) continue;
    Append(doc, {"> ", catalogue::UnavailableText(ns), "\n"});
    any = true;
  }
  if (any) doc += "\n";
}

boost::json::object SearchDocs::Definition(const catalogue::Catalogue& conf) {
  boost::json::object query{
      {"type", "string"},
      {"description",
       "Natural language keywords or specific function names to look up (e.g., 'fetch user transactions' or "
       "'billing'). See examples for some available items to search"}};
  if (conf.ToolsToCall.size() <= 100) {
    boost::json::array examples;
    std::map<std::string, const config::ToolMetadata*> metaByName;
    for (const auto& m : conf.ToolMetaData) metaByName.emplace(m.Name, &m);
    for (const auto& [name, tool] : conf.ToolsToCall) {
      std::string ns = name.substr(0, name.find('.'));
      std::string title, description;
      if (auto it = metaByName.find(name); it != metaByName.end()) {
        title = it->second->Title;
        description = it->second->Description;
      }
      examples.push_back(boost::json::string(ns + ", " + (title.empty() ? description : title)));
    }
    query["examples"] = std::move(examples);
  }
  boost::json::object limit{
      {"type", "integer"},
      {"minimum", 1},
      {"maximum", kMaxLimit},
      {"default", kDefaultLimit},
      {"description", "How many functions to return, best first (1 to 10, default 3)"}};
  return boost::json::object{
      {"name", "search_docs"},
      {"title", "Search the JavaScript SDK documentation and API reference manual to get functions relevant to user's request."},
      {"description",
       "Search the SDK documentation and API reference manual. Use this whenever you need to find the correct function "
       "names and parameter layouts to write a JavaScript code required to complete the user's request."},
      {"inputSchema",
       {{"type", "object"},
        {"properties", {{"query", std::move(query)}, {"limit", std::move(limit)}}},
        {"required", boost::json::array{"query"}}}},
      {"annotations",
       {{"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false}, {"readOnlyHint", true}}},
  };
}

}  // namespace quivra::codemode

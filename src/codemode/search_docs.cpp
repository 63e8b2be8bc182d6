/*
 * Answers a documentation query with markdown held to a byte budget: ranked functions with
 * signatures and an example call, the declarations of named shared types, or the closest names
 * when nothing matches. Handle checks the arguments, tries the query as a list of type names, then
 * searches, composes a section per usable hit and lets Fit choose how much detail to show. Fit
 * measures before it writes, so the size helpers and the writers must agree byte for byte.
 * Examples, type splits and name indexes are built on first use and then shared between requests,
 * holding pointers into the catalogue.
 */
#include "codemode/search_docs.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cstdint>
#include <map>
#include <sstream>
#include <unordered_set>

#include "catalogue/examples/examples.h"
#include "codemode/answers.h"
#include "openapi/schema.h"
#include "util/log.h"

namespace quivra::codemode {
namespace {

// Bounds both the names LeftOutLine puts in its suggested query and the names typeAnswer reads, so
// a suggested query does not name more types than the answer to it takes in.
constexpr size_t kMaxTypesAsked = 20;
// Optional members an example call names in its comment line.
constexpr size_t kMaxOptionalNamed = 12;
// A query is a phrase, not a document: longer ones are refused before they are split into terms.
constexpr size_t kMaxQueryBytes = 4096;
constexpr size_t kMaxQueryTerms = 64;

// Runs of letters and digits (any byte from 0x80 counts as a letter), counted up to `stop`.
size_t countTerms(std::string_view q, size_t stop) {
  size_t n = 0;
  bool in = false;
  for (unsigned char c : q) {
    bool word = std::isalnum(c) || c >= 0x80;
    // A word is counted at its first byte, when `in` is still false. Passing the limit ends the
    // scan with stop + 1: with a stop of 64, the 65th word returns 65, which is all the caller
    // needs to refuse the query.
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
    // The cap bounds the work of comparing a long query with the whole list of names; separators
    // do not count towards it.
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
  // Written as i + 1 < size so that an empty text gives no pairs instead of wrapping below zero.
  // "abc" gives ab and bc.
  for (size_t i = 0; i + 1 < s.size(); ++i) out.push_back(static_cast<uint16_t>(s[i] << 8 | s[i + 1]));
  std::sort(out.begin(), out.end());
  return out;
}

// Dice coefficient of two texts' sorted letter pairs, 0 to 1.
double PairSimilarity(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  // Without this, two empty lists would divide zero by zero.
  if (a.empty() || b.empty()) return 0;
  size_t common = 0;
  for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    // Both sides advance on a match, so a repeated pair counts as often as both texts hold it.
    // "pets" (pe, et, ts) against "pet" (pe, et) shares two pairs: 2 * 2 / (3 + 2) = 0.8.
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
        // The line is longer than kMax here, so line[cut] is in range. If it is a UTF-8
        // continuation byte, the cut moves back to the start of that character; the ellipsis then
        // comes on top of the 160 bytes.
        size_t cut = kMax;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        return std::string(line.substr(0, cut)) + "…";
      }
      // Blank lines are passed over, and a description made of nothing else gives way to the next
      // one.
      at = end + 1;
    }
  }
  return "";
}

// No part may be a view into `doc`: an earlier append can move its buffer and leave the later
// views dangling. Temporaries such as std::to_string(...) are fine, as they live until the call
// ends.
void Append(std::string& doc, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) doc.append(p);
}

constexpr std::string_view kInputRegistryTitle = "### Input Payload TypeScript Shared Types Declaration Registry\n\n";
constexpr std::string_view kResponseRegistryTitle = "### Response TypeScript Shared Types Declaration Registry\n\n";
constexpr std::string_view kRegistryEnd = "---\n\n";
constexpr std::string_view kCutMark = "/* … cut to keep this answer short */\n";

// Has to count exactly what AppendEntry writes. A change to one without the other makes Fit and
// typeAnswer misjudge what fits the budget.
size_t EntrySize(std::string_view name, const std::string& decl) {
  return std::string_view("**").size() + name.size() + std::string_view("**:\n\n```typescript\n").size() + decl.size() +
         std::string_view("```\n\n").size();
}

// The closing fence follows `decl` directly, so a declaration must end with a newline for the
// fence to stand on a line of its own.
void AppendEntry(std::string& doc, std::string_view name, const std::string& decl) {
  Append(doc, {"**", name, "**:\n\n```typescript\n", decl, "```\n\n"});
}

// Whether `name` stands in `text` as a whole word (the declaration names the type itself).
bool NamesType(std::string_view text, std::string_view name) {
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
  // The search resumes one byte after a failed hit, so a later whole word is still found: "Pet" is
  // rejected inside "PetList" but accepted in "PetList | Pet[]".
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    bool before = at == 0 || !word(text[at - 1]);
    bool after = at + name.size() >= text.size() || !word(text[at + name.size()]);
    if (before && after) return true;
  }
  return false;
}

// Whether `title` only repeats the start of `description` (white space aside, and cut short with
// "…" or not).
bool Restates(std::string_view title, std::string_view description) {
  constexpr std::string_view kEllipsis = "…";
  if (title.size() >= kEllipsis.size() && title.substr(title.size() - kEllipsis.size()) == kEllipsis)
    title.remove_suffix(kEllipsis.size());
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  // White space is skipped on both sides rather than compared, so a title on one line matches a
  // description that wraps: "List all pets…" restates "List all\npets of the store".
  size_t i = 0, j = 0;
  while (true) {
    while (i < title.size() && space(title[i])) ++i;
    while (j < description.size() && space(description[j])) ++j;
    // The title ran out first, so it is a prefix of the description. A title that is empty, or was
    // nothing but the ellipsis, does not count as a restatement.
    if (i == title.size()) return !title.empty();
    if (j == description.size() || title[i] != description[j]) return false;
    ++i, ++j;
  }
}

// One short line naming what did not fit, at most kMaxTypesAsked names (`types` holds the first
// of `typesTotal` types), with the queries that read it.
std::string LeftOutLine(const std::vector<std::string_view>& types, size_t typesTotal,
                        const std::vector<std::string_view>& functions) {
  if (typesTotal == 0 && functions.empty()) return "";
  std::string line = "**Left out to keep this answer short:** ";
  // One allowance for both lists, and functions draw on it first: with 3 functions left out, at
  // most 17 types are named.
  size_t shown = 0;
  auto list = [&](const std::vector<std::string_view>& names, size_t total, std::string* query) {
    std::string out;
    size_t i = 0;
    for (; i < names.size() && shown < kMaxTypesAsked; ++i, ++shown) {
      out += (out.empty() ? "`" : ", `") + std::string(names[i]) + "`";
      // The query gathers just the names shown, in the form typeAnswer reads: "type " and then
      // names parted by blanks.
      if (query) *query += (query->empty() ? "" : " ") + std::string(names[i]);
    }
    // `total` may exceed the names passed in, since callers stop collecting at kMaxTypesAsked.
    // With 25 types left out and 17 named, this adds " and 8 more".
    if (i < total) out += " and " + std::to_string(total - i) + " more";
    return out;
  };
  if (!functions.empty()) {
    line += "the functions " + list(functions, functions.size(), nullptr) + " (search for a function's name to read it)";
    if (typesTotal) line += "; the types ";
  }
  if (typesTotal) {
    std::string query;
    std::string names = list(types, typesTotal, &query);
    line += names + ". Read them with the query \"type " + query + "\"";
  }
  return line + ".\n";
}

// `decl` cut at a line boundary so that it holds at most `max` bytes, marked where cut.
std::string CutDeclaration(const std::string& decl, size_t max) {
  if (decl.size() <= max) return decl;
  // The mark takes its share of `max` first. It is 40 bytes long, so a max of 100 leaves 60 for
  // the declaration, which then ends at the last newline within those 60 bytes.
  size_t room = max > kCutMark.size() ? max - kCutMark.size() : 0;
  size_t end = decl.rfind('\n', room ? room - 1 : 0);
  // With no newline in reach, the mark stands alone rather than after half a line.
  std::string out = end == std::string::npos || room == 0 ? std::string() : decl.substr(0, end + 1);
  return out + std::string(kCutMark);
}

// The last resort for an answer that cannot be made to fit otherwise: cut at a line boundary,
// closing a code block left open.
void CutToBudget(std::string& doc, size_t budget) {
  if (doc.size() <= budget) return;
  constexpr std::string_view kMark = "\n… (cut to keep this answer short)\n";
  constexpr std::string_view kFence = "```\n";
  // Room is set aside for both the closing fence and the mark before cutting, so adding them
  // cannot push the text over the budget again. Together they take 41 bytes: a budget of 1000
  // leaves 959 for the text.
  size_t room = budget > kMark.size() + kFence.size() ? budget - kMark.size() - kFence.size() : 0;
  size_t end = room ? doc.rfind('\n', room - 1) : std::string::npos;
  // Without a newline in the room left, nothing of the text is kept.
  doc.resize(end == std::string::npos ? 0 : end + 1);
  size_t fences = 0;
  for (size_t at = doc.find("```"); at != std::string::npos; at = doc.find("```", at + 3)) ++fences;
  // An odd number of fences means the cut fell inside a code block. Left open, it would swallow
  // the mark and whatever the reader appends after it.
  if (fences % 2) doc += kFence;
  // A budget smaller than the mark itself gets no mark, so the limit holds here too.
  if (doc.size() + kMark.size() <= budget) doc += kMark;
}

}  // namespace

size_t SearchDocs::maxBytes() const {
  // A configured value of 0 counts as not set and gives the default.
  if (conf_.Governance && conf_.Governance->SearchDocsMaxBytes) return conf_.Governance->SearchDocsMaxBytes;
  return kDefaultMaxBytes;
}

// Cached by the schema's address, so the schema has to outlive this object. The lookup takes a
// shared lock and the build runs under no lock. The reference is used after the lock is released,
// which needs a map whose elements stay in place on insertion and entries that are not erased.
const SearchDocs::Example& SearchDocs::example(const openapi::Schema& schema) const {
  {
    std::shared_lock lock(examplesMu_);
    if (auto it = examples_.find(&schema); it != examples_.end()) return it->second;
  }
  Example ex;
  // A schema without properties is cached with both texts empty, which makes the example a call
  // with no argument.
  if (!schema.Properties.empty()) {
    ex.literal = example_(schema);
    size_t total = 0;
    auto names = examples::LeftOutMembers(&schema, kMaxOptionalNamed, &total);
    if (!names.empty()) {
      ex.optional = "// Optional: ";
      for (size_t i = 0; i < names.size(); ++i) ex.optional += (i ? ", " : "") + names[i];
      // `total` counts the members beyond the cap as well: 12 names out of 15 end in " and 3
      // more".
      if (total > names.size()) ex.optional += " and " + std::to_string(total - names.size()) + " more";
      // The line brings its own newline because ComposeSection puts it straight before the call;
      // an empty text then leaves no blank line.
      ex.optional += "\n";
    }
  }
  std::unique_lock lock(examplesMu_);
  // Two requests may build the same example at once. try_emplace keeps the first to arrive, and
  // both callers get that one.
  return examples_.try_emplace(&schema, std::move(ex)).first->second;
}

// Follows the same pattern as example(): shared lookup, build outside the lock, first insert wins.
// The key is the metadata's address, so the catalogue must stay in place while the cache is in
// use.
const SearchDocs::FunctionTypes& SearchDocs::functionTypes(const config::ToolMetadata& meta) const {
  {
    std::shared_lock lock(typesMu_);
    if (auto it = functionTypes_.find(&meta); it != functionTypes_.end()) return it->second;
  }
  // The types a declaration names itself come first, then those reached through them.
  auto split = [](const config::SharedTypes& shared, const std::string& declaration, std::vector<const config::SharedType*>& out,
                  std::shared_ptr<const config::SharedTypeList>& keep) {
    if (shared.empty()) return size_t{0};
    // `out` holds raw pointers into this list, so the list is stored next to them to keep the
    // types alive for as long as the cached entry.
    keep = shared.list();
    std::vector<const config::SharedType*> later;
    for (const auto& t : *keep) (NamesType(declaration, t->Name) ? out : later).push_back(t.get());
    // The entries before this index are named by the declaration itself, the rest are reached
    // through other types. Fit relies on this boundary to offer the first group before the second.
    size_t direct = out.size();
    out.insert(out.end(), later.begin(), later.end());
    return direct;
  };
  FunctionTypes ft;
  ft.inputDirect = split(meta.InputSharedTypes, meta.InputTs, ft.input, ft.keepInput);
  ft.outputDirect = split(meta.OutputSharedTypes, meta.OutputTs, ft.output, ft.keepOutput);
  std::unique_lock lock(typesMu_);
  return functionTypes_.try_emplace(&meta, std::move(ft)).first->second;
}

Result<mcp::CallToolResult> SearchDocs::Handle(const Context&, const mcp::CallToolRequest& req) {
  boost::system::error_code ec;
  // Empty arguments are read as an empty object, so the caller is told about the missing query
  // rather than about a parse failure.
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
  // A view into `args`, good for the two size checks without a copy. The byte check runs first so
  // that the word count works on a bounded text.
  std::string_view asked = it->value().get_string();
  if (asked.size() > kMaxQueryBytes)
    return PlainError("the query is too long: at most " + std::to_string(kMaxQueryBytes) + " bytes (this one has " +
                      std::to_string(asked.size()) + "); search for one thing at a time");
  if (countTerms(asked, kMaxQueryTerms) > kMaxQueryTerms)
    return PlainError("the query has too many words: at most " + std::to_string(kMaxQueryTerms) +
                      "; search for one thing at a time");
  std::string query(asked);
  size_t limit = kDefaultLimit;
  // A limit that is absent or null leaves the default in place.
  if (auto l = args.get_object().find("limit"); l != args.get_object().end() && !l->value().is_null()) {
    auto n = l->value().to_number<double>(ec);
    // The range is tested before the cast, because converting a double that does not fit size_t is
    // undefined. The last test refuses fractions: 2.5 casts to 2, which differs from 2.5.
    if (ec || n < 1 || n > static_cast<double>(kMaxLimit) || n != static_cast<double>(static_cast<size_t>(n)))
      return PlainError("limit must be an integer from 1 to " + std::to_string(kMaxLimit));
    limit = static_cast<size_t>(n);
  }
  // Runs before the introduction is asked for, so neither a refused request nor a type answer uses
  // up the session's one introduction.
  if (auto types = typeAnswer(query)) return MarkdownResult(std::move(*types), false);

  std::vector<bm25::SearchHit> hits = search_ ? search_(query, limit) : std::vector<bm25::SearchHit>{};
  // `strong` and the sections are sized by the hits, so the limit is enforced here whatever the
  // search returned.
  if (hits.size() > limit) hits.resize(limit);

  const size_t budget = maxBytes();
  std::string head = introduction(req.session ? req.session->Id() : "", budget / 4);
  // A function matches the query's words, or is only a weak match.
  const double top = hits.empty() ? 0 : hits.front().score;
  std::vector<bool> strong;
  size_t strongCount = 0;
  // A query that names a function asks for that one: the others are at best related.
  const bool named = !hits.empty() && hits.front().exactName;
  // The first hit's score serves as the best one, so the search has to return its hits best first.
  for (const auto& h : hits) {
    // With a best score of 12, a hit needs a score of at least 3 and a coverage of at least 0.6.
    // If the first hit is named exactly, these shares no longer count and just the exact names are
    // strong.
    strong.push_back(h.exactName || (!named && h.coverage >= kStrongCoverage && h.score >= kStrongShare * top));
    strongCount += strong.back();
  }
  Append(head, {"### Search Results for: \"", query, "\"\n"});
  // Placed ahead of the results, so that a query for a namespace out of service is told so even
  // when other functions match.
  appendUnavailable(head, query);
  if (hits.empty()) {
    appendNoMatch(head, query);
    CutToBudget(head, budget);
    return MarkdownResult(std::move(head), false);
  }
  std::string n = std::to_string(hits.size());
  if (strongCount == hits.size())
    Append(head, {"Found ", n, hits.size() == 1 ? " SDK function" : " SDK functions", " matching your words.\n"});
  else if (strongCount > 0)
    Append(head, {"Found ", n, " SDK functions: ", std::to_string(strongCount), " matching your words, ",
                  std::to_string(hits.size() - strongCount), hits.size() - strongCount == 1 ? " weak match" : " weak matches",
                  " (marked as such; they may not do what you asked).\n"});
  else
    Append(head, {"No SDK function matches all your words; ", n, hits.size() == 1 ? " weak match follows" : " weak matches follow",
                  ". If none fits, search again with other words or a function's name.\n"});
  head += "Review the signatures below to select the appropriate action to write JavaScript code:\n\n";

  std::vector<Section> sections;
  sections.reserve(hits.size());
  // `i` indexes both `hits` and `strong`, so a skipped hit must not shift it. Sections may
  // therefore end up fewer than hits, down to none.
  for (size_t i = 0; i < hits.size(); ++i) {
    const config::ToolMetadata& meta = *hits[i].tool;
    auto tool = cat_.ToolsToCall.find(meta.Name);
    if (tool == cat_.ToolsToCall.end()) continue;
    const openapi::Schema* input = tool->second.InputSchema.get();
    if (!input) {
      log::Err("Failed to get input json schema, skipping", {{"tool_name", meta.Name}});
      continue;
    }
    Section sec;
    sec.meta = &meta;
    sec.input = input;
    // Types and example are pointers into the caches, and meta and input into the catalogue, so a
    // section copies none of them.
    sec.types = &functionTypes(meta);
    sec.example = &example(*input);
    // The first function starts in full, the others by signature (see Fit).
    sec.level = sections.empty() ? Section::kFull : Section::kBrief;
    sec.strong = strong[i];
    Append(sec.heading, {"#### ", std::to_string(i + 1), ". `", meta.Name, "(", input->Properties.empty() ? "" : "payload",
                         ")` [Relevance: ", strong[i] ? "matches your words" : "weak match", "]\n\n"});
    // Needs heading, input, types and example to be set already. The full text is composed for
    // each section up front, because Fit decides by the exact sizes of the full and brief forms.
    sec.full = ComposeSection(sec, meta.InputTs, meta.OutputTs);
    Append(sec.brief, {sec.heading, meta.Title, "\n\nDeclarations left out to keep this answer short: search for `", meta.Name,
                       "` to read them.\n\n---\n\n"});
    sections.push_back(std::move(sec));
  }
  std::string doc = Fit(head, sections, budget);
  // Fit can come back over the budget when even its least detail does not fit; this enforces the
  // limit.
  CutToBudget(doc, budget);
  return MarkdownResult(std::move(doc), false);
}

// The declarations are passed in rather than read from `meta`, so Fit can compose the first
// section again with shortened ones and leave all other text the same.
std::string SearchDocs::ComposeSection(const Section& sec, const std::string& inputTs, const std::string& outputTs) {
  const config::ToolMetadata& meta = *sec.meta;
  std::string doc;
  doc.reserve(sec.heading.size() + meta.Description.size() + inputTs.size() + outputTs.size() + sec.example->literal.size() + 512);
  doc += sec.heading;
  // A title made from the description's first words is not shown twice.
  if (meta.Description == meta.Title) Append(doc, {meta.Title, "\n\n\n"});
  else if (Restates(meta.Title, meta.Description)) Append(doc, {meta.Description, "\n\n"});
  else Append(doc, {meta.Title, "\n", meta.Description, "\n\n"});
  if (!meta.Insights.empty()) {
    doc += "##### Important Insights!\n\n";
    for (const auto& ins : meta.Insights) Append(doc, {" * ", ins, "\n"});
    doc += "\n\n";
  }
  doc += "**Payload Structure:**\n\n";
  if (sec.input->Properties.empty()) {
    doc += "No input payload.\n\n";
  } else if (!inputTs.empty()) {
    Append(doc, {"**Input Payload TypeScript Type Declaration**\n\n```typescript\n", inputTs, "```\n\n"});
    // This and the response's counterpart point to registries that Fit writes after the last
    // section. Types that do not fit there are named in its closing line.
    if (!sec.types->input.empty()) doc += "Please see **Input Payload TypeScript Shared Types Declaration Registry**\n\n";
  }
  Append(doc, {"**Example Usage Code:**\n\n```javascript\n", sec.example->optional, "const result = await ", meta.Name, "(",
               sec.example->literal, ");\nreturn result;\n```\n\n**Expected Response Structure:**\n\n"});
  if (!outputTs.empty()) {
    Append(doc, {"**Response TypeScript Type Declaration**\n\n```typescript\n", outputTs, "```\n\n"});
    if (!sec.types->output.empty()) doc += "Please see **Response TypeScript Shared Types Declaration Registry**\n\n";
  } else {
    doc += "No Output.\n\n";
  }
  doc += "---\n\n";
  return doc;
}

// Works by levels: a section goes from full to brief to named, and the first one from full to cut
// to brief. After each change the sizes are measured anew, until sections, types and the closing
// line fit together. The levels in `sections` are changed in place.
std::string SearchDocs::Fit(const std::string& head, std::vector<Section>& sections, size_t budget) {
  // Past a quarter of the budget only what a call needs is added: the first function's
  // declarations and the types they name. Further functions in full, and the types the
  // declarations reach, come while the answer stays within that quarter.
  const size_t soft = budget / 4;
  struct Entry {
    const config::SharedType* type;
    int registry;  // 0 input, 1 response
  };
  std::vector<Entry> order;
  // Types are told apart by name across both registries. One used by input and response is printed
  // once, in the registry that reaches it first.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> namedOnly;
  // prefix[k] is the size of the first k types of `order` with the titles they need, so trying
  // another k costs one lookup.
  std::vector<size_t> prefix;
  size_t fixed = 0, direct = 0, essential = 0;
  auto shownWithTypes = [](const Section& s) { return s.level == Section::kFull || s.level == Section::kCut; };
  // The shared types of the functions shown with declarations (the types each one names itself
  // first, function by function, then those they reach) and the size of everything else.
  auto measure = [&] {
    order.clear();
    seen.clear();
    auto add = [&](const std::vector<const config::SharedType*>& list, size_t from, size_t to, int registry) {
      for (size_t i = from; i < to && i < list.size(); ++i)
        if (seen.insert(list[i]->Name).second) order.push_back({list[i], registry});
    };
    essential = 0;
    for (const auto& s : sections)
      if (shownWithTypes(s)) {
        add(s.types->input, 0, s.types->inputDirect, 0);
        add(s.types->output, 0, s.types->outputDirect, 1);
        // Taken after the first section's own types and before any other's: these are the types
        // worth going past the quarter for. It stays 0 once the first section no longer shows
        // declarations.
        if (&s == &sections.front()) essential = order.size();
      }
    direct = order.size();
    for (const auto& s : sections)
      if (shownWithTypes(s)) {
        add(s.types->input, s.types->inputDirect, s.types->input.size(), 0);
        add(s.types->output, s.types->outputDirect, s.types->output.size(), 1);
      }
    namedOnly.clear();
    // The head counts as well, so an answer that carries a long introduction has less of the
    // quarter left for further functions in full.
    fixed = head.size();
    for (const auto& s : sections) {
      switch (s.level) {
        case Section::kFull: fixed += s.full.size(); break;
        case Section::kCut: fixed += s.cut.size(); break;
        case Section::kBrief: fixed += s.brief.size(); break;
        case Section::kNamed: namedOnly.push_back(s.meta->Name); break;
      }
    }
    prefix.assign(order.size() + 1, 0);
    bool titled[2] = {false, false};
    for (size_t i = 0; i < order.size(); ++i) {
      size_t add = EntrySize(order[i].type->Name, order[i].type->Declaration);
      // A registry's title and end are charged to its first type. Two input types of 200 and 300
      // bytes give prefix 0, 269, 569, as the title takes 64 bytes and the end 5.
      if (!titled[order[i].registry]) {
        titled[order[i].registry] = true;
        add += (order[i].registry ? kResponseRegistryTitle : kInputRegistryTitle).size() + kRegistryEnd.size();
      }
      prefix[i + 1] = prefix[i] + add;
    }
  };
  // Functions after the first are shown in full while they and the types they name fit the
  // quarter, matches before weak matches; the others by signature.
  for (bool strong : {true, false})
    for (size_t i = 1; i < sections.size(); ++i) {
      if (sections[i].strong != strong) continue;
      // Tried in place and measured as a whole, because the types it adds may already be there for
      // an earlier section and then cost nothing. It goes back to brief if the total passes the
      // quarter.
      sections[i].level = Section::kFull;
      measure();
      if (fixed + prefix[direct] > soft) sections[i].level = Section::kBrief;
    }

  size_t keep = 0;  // how many of `order` are shown
  std::string leftOut;
  // Bounds the loop: each later function can lose detail twice, and the spare rounds are for the
  // first function, whose room at least halves on each further cut.
  for (size_t round = 0; round <= 2 * sections.size() + 24; ++round) {
    // Needed on each round, the first included: the levels may have changed since the last
    // measurement, and `order` and `prefix` must match them.
    measure();
    // The most types that fit, with the registries' titles and the line naming the rest.
    bool fits = false;
    std::vector<std::string_view> rest;
    for (size_t k = order.size() + 1; k-- > 0;) {
      // Types up to `essential` may use the whole budget, later ones just the quarter. With a
      // budget of 40000 and 4 essential types, k = 4 may reach 40000 bytes, but k = 5 is passed
      // over above 10000.
      if (fixed + prefix[k] > budget || (k > essential && fixed + prefix[k] > soft)) continue;
      rest.clear();
      for (size_t i = k; i < order.size() && rest.size() < kMaxTypesAsked; ++i) rest.push_back(order[i].type->Name);
      // The closing line depends on k: showing fewer types makes it name more. It is therefore
      // rebuilt and counted for each k that passes the first test.
      leftOut = LeftOutLine(rest, order.size() - k, namedOnly);
      if (fixed + prefix[k] + leftOut.size() <= budget) {
        keep = k;
        fits = true;
        break;
      }
    }
    if (fits) break;
    // Less detail: the last function shown in full goes to its signature, then the last shown
    // by signature is only named, then the first function's declarations are cut.
    bool changed = false;
    // Since i-- compares before it decrements, this visits the last section down to index 1 and
    // leaves the first alone. Results at the end of the list lose detail first.
    for (size_t i = sections.size(); i-- > 1 && !changed;)
      if (sections[i].level == Section::kFull) sections[i].level = Section::kBrief, changed = true;
    for (size_t i = sections.size(); i-- > 1 && !changed;)
      if (sections[i].level == Section::kBrief) sections[i].level = Section::kNamed, changed = true;
    if (!changed && !sections.empty()) {
      Section& first = sections.front();
      const std::string& in = first.meta->InputTs;
      const std::string& out = first.meta->OutputTs;
      if (first.level == Section::kFull || first.level == Section::kCut) {
        // The room left for its declarations (halved on each further try), input first.
        size_t shown = first.level == Section::kFull ? first.full.size() : first.cut.size();
        size_t others = fixed - shown + LeftOutLine({}, 0, namedOnly).size();
        // What the section takes apart from its two declarations: heading, description, example
        // and fixed text. Cutting the declarations does not shrink it.
        size_t frame = first.full.size() - in.size() - out.size();
        size_t room = budget > others + frame ? budget - others - frame : 0;
        // The first cut may still not fit, because the closing line grows as types are dropped.
        // Halving the last room makes each further try smaller.
        if (first.level == Section::kCut) room = std::min(room, first.cutRoom / 2);
        // Below four marks, 160 bytes, a cut declaration would say too little, so the section
        // falls back to its brief form.
        if (room >= 4 * kCutMark.size()) {
          // Input gets what the output leaves, but at least two thirds of the room, and no more
          // than its own size. With room 900 and input 1000, an output of 200 gives 700 and 200;
          // an output of 600 gives 600 and 300.
          size_t inMax = std::min(in.size(), std::max(room > out.size() ? room - out.size() : 0, room * 2 / 3));
          first.cut = ComposeSection(first, CutDeclaration(in, inMax), out.empty() ? out : CutDeclaration(out, room - inMax));
          first.cutRoom = room;
          first.level = Section::kCut;
        } else {
          first.level = Section::kBrief;
        }
        changed = true;
      }
    }
    if (!changed) break;  // the answer is cut to the budget as a last resort
  }

  std::string doc;
  doc.reserve(budget + 256);
  doc += head;
  for (const auto& s : sections) {
    switch (s.level) {
      case Section::kFull: doc += s.full; break;
      case Section::kCut: doc += s.cut; break;
      case Section::kBrief: doc += s.brief; break;
      case Section::kNamed: break;
    }
  }
  keep = std::min(keep, order.size());
  // Input and response types are mixed in `order`, so two passes gather each kind under its own
  // title. A registry with nothing to show gets neither title nor end, as `prefix` assumed.
  for (int registry = 0; registry < 2; ++registry) {
    bool titled = false;
    for (size_t i = 0; i < keep; ++i) {
      if (order[i].registry != registry) continue;
      if (!titled) doc += registry ? kResponseRegistryTitle : kInputRegistryTitle;
      titled = true;
      AppendEntry(doc, order[i].type->Name, order[i].type->Declaration);
    }
    if (titled) doc += kRegistryEnd;
  }
  doc += leftOut;
  return doc;
}

std::string SearchDocs::introduction(const std::string& sessionId, size_t max) {
  // The call both asks and marks, so it must run once per answer: a second call for the same
  // session would find the introduction already sent.
  if (!markIntro_(sessionId)) return "";
  std::string doc = "# General instructions before using SDK!\n\n";
  doc += "**IMPORTANT** - These namespaces are available and must be used as much as possible to complete user's task\n\n";
  // Where the namespace part begins. The short form cuts back to here and keeps the opening lines.
  const size_t start = doc.size();
  for (const auto& [ns, descriptions] : cat_.NameSpaces) {
    Append(doc, {"## namespace `", ns, "`\n\n"});
    for (const auto& d : descriptions) Append(doc, {d, "\n\n"});
  }
  std::string unavailable;
  for (const auto& ns : catalogue::UnavailableNamespaces(cat_)) Append(unavailable, {catalogue::UnavailableText(ns), "\n\n"});
  doc += unavailable;
  doc += "\n---\n\n";
  if (doc.size() <= max) return doc;
  // Many or long descriptions: one line for each namespace.
  doc.resize(start);
  for (const auto& [ns, descriptions] : cat_.NameSpaces) {
    std::string line = OneLine(descriptions);
    Append(doc, {"- `", ns, "`", line.empty() ? "" : ": ", line, "\n"});
  }
  // Both forms carry these notices in full; just the descriptions are shortened.
  doc += unavailable;
  doc += "\n---\n\n";
  CutToBudget(doc, max);
  return doc;
}

void SearchDocs::appendNoMatch(std::string& doc, const std::string& query) {
  doc += "No SDK function matches your query.\n\n";
  // Names closest to the query, by the letter pairs they share (with or without the namespace).
  std::call_once(namesIndexed_, [this] {
    // The index is built on the first query without a match and then read without a lock, which
    // call_once allows as long as nothing changes it later. It points to the keys of the
    // catalogue's map.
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
    // Taking the better of two comparisons keeps the namespace from diluting a match. "get pet"
    // against pets.get_pet scores 10 / 14, about 0.71, on the full name but 1.0 on the method. A
    // name without a dot has no method pairs and scores by its full name.
    double sim = std::max(PairSimilarity(q, n.full), PairSimilarity(q, n.method));
    // No shared pair at all, which includes a query without ASCII letters or digits.
    if (sim <= 0) continue;
    std::pair<double, const std::string*> c{sim, n.name};
    // With the list full, a name that does not beat the last one is dropped before any insertion.
    // Equal scores are ordered by name, so the same query gives the same list.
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
  // Returning nothing here or below means "not a type query", and Handle goes on to the ordinary
  // search.
  if (query.rfind("type ", 0) != 0) return std::nullopt;
  std::istringstream words(query.substr(5));
  std::vector<std::string> names;
  for (std::string w; words >> w;) {
    if (names.size() == kMaxTypesAsked) break;
    names.push_back(w);
  }
  if (names.empty()) return std::nullopt;
  std::call_once(typesIndexed_, [this] {
    // emplace keeps the first type met under a name; later ones of the same name are ignored. The
    // pointers lead into the catalogue's metadata.
    config::ForEachSharedType(cat_.ToolMetaData, [this](const config::SharedType& t) { typesByName_.emplace(t.Name, &t); });
  });
  std::string doc = "### Shared Type Declarations for: \"" + query + "\"\n\n";
  const size_t budget = maxBytes();
  std::vector<const config::SharedType*> found;
  for (const auto& n : names) {
    auto it = typesByName_.find(n);
    // One unknown name is enough to give up the type answer, so "type of pet" is searched as words
    // unless all three are type names.
    if (it == typesByName_.end()) return std::nullopt;  // an ordinary query that starts with "type"
    found.push_back(it->second);
  }
  // The most of them, in the order asked, that fit with the line naming the rest.
  size_t fixed = doc.size(), keep = 0;
  std::string leftOut;
  // Starts with all the types and drops the last one asked on each step. The closing line is empty
  // at first and grows as types are dropped, so it is counted along with them. If nothing fits,
  // `keep` stays 0 and the text is cut below.
  for (size_t k = found.size() + 1; k-- > 0;) {
    size_t size = fixed;
    for (size_t i = 0; i < k; ++i) size += EntrySize(found[i]->Name, found[i]->Declaration);
    std::vector<std::string_view> left;
    for (size_t i = k; i < found.size(); ++i) left.push_back(found[i]->Name);
    leftOut = LeftOutLine(left, left.size(), {});
    if (size + leftOut.size() <= budget) {
      keep = k;
      break;
    }
  }
  for (size_t i = 0; i < keep; ++i) AppendEntry(doc, found[i]->Name, found[i]->Declaration);
  doc += leftOut;
  CutToBudget(doc, budget);
  return doc;
}

void SearchDocs::appendUnavailable(std::string& doc, const std::string& query) const {
  const auto unavailable = catalogue::UnavailableNamespaces(cat_);
  if (unavailable.empty()) return;
  std::string spaced;  // the query's words, lower case, each between blanks
  for (char c : query) spaced += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'
                                    ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                                    : ' ';
  // Blanks at both ends let the first and last word match like the others. "List pets!" becomes "
  // list pets  ", which holds " pets " but not " pet ".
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
  // Beyond 100 functions the examples are left out altogether, which keeps the tool's definition
  // from growing with the catalogue.
  if (conf.ToolsToCall.size() <= 100) {
    boost::json::array examples;
    std::map<std::string, const config::ToolMetadata*> metaByName;
    // The map keeps addresses, so the loop must go by reference: a copy would leave pointers to a
    // dead variable.
    for (const auto& m : conf.ToolMetaData) metaByName.emplace(m.Name, &m);
    for (const auto& [name, tool] : conf.ToolsToCall) {
      std::string ns = name.substr(0, name.find('.'));
      std::string title, description;
      if (auto it = metaByName.find(name); it != metaByName.end()) {
        title = it->second->Title;
        description = it->second->Description;
      }
      // Reads like "pets, List all pets". The description stands in when there is no title, and a
      // function without metadata shows its namespace and an empty text.
      examples.push_back(boost::json::string(ns + ", " + (title.empty() ? description : title)));
    }
    query["examples"] = std::move(examples);
  }
  // The description states the range and default in words, so that text has to be changed along
  // with kMaxLimit and kDefaultLimit.
  boost::json::object limit{
      {"type", "integer"},
      {"minimum", 1},
      {"maximum", kMaxLimit},
      {"default", kDefaultLimit},
      {"description", "How many functions to return, best first (1 to 10, default 3)"}};
  // Just the query is required, in line with Handle, which falls back to its default when no limit
  // is given.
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

#pragma once
// The search_docs tool: BM25 search over the catalogue answered with Markdown documentation.
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <unordered_map>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/bm25/bm25.h"
#include "catalogue/catalogue.h"
#include "config/config.h"
#include "mcp/types.h"

namespace quivra::codemode {

class SearchDocs {
 public:
  // The best matches for a query, best first, at most `limit` of them, with their scores (pointing
  // into the catalogue, which the tool keeps alive).
  using SearchFn = std::function<std::vector<bm25::SearchHit>(const std::string& query, size_t limit)>;
  // Example payload text for an input schema; an error may come with a fallback text.
  using ExampleFn = std::function<std::string(const openapi::Schema& inputSchema)>;

  // True when a session has not yet received the introduction (and marks it as received).
  using MarkIntroFn = std::function<bool(const std::string& sessionId)>;

  // Answers from one catalogue snapshot: a newer catalogue gets a SearchDocs of its own.
  SearchDocs(const config::Config& conf, std::shared_ptr<const catalogue::Catalogue> cat, MarkIntroFn markIntro,
             SearchFn search, ExampleFn example)
      : conf_(conf),
        catHeld_(std::move(cat)),
        cat_(*catHeld_),
        markIntro_(std::move(markIntro)),
        search_(std::move(search)),
        example_(std::move(example)) {}

  Result<mcp::CallToolResult> Handle(const Context& ctx, const mcp::CallToolRequest& req);

  // Default byte budget of one answer ("searchDocsMaxBytes" of the governance section).
  static constexpr size_t kDefaultMaxBytes = 32 * 1024;
  // How many functions an answer shows: the "limit" argument, from 1 to kMaxLimit.
  static constexpr size_t kDefaultLimit = 3;
  static constexpr size_t kMaxLimit = 10;

  // The MCP tool object of search_docs (examples only for catalogues of at most 100 functions).
  static boost::json::object Definition(const catalogue::Catalogue& cat);

 private:
  // An example call's argument and the comment line naming the optional members it leaves out.
  struct Example {
    std::string literal, optional;
  };
  // A function's shared types, those its declaration names itself first.
  struct FunctionTypes {
    std::vector<const config::SharedType*> input, output;
    size_t inputDirect = 0, outputDirect = 0;
    std::shared_ptr<const config::SharedTypeList> keepInput, keepOutput;
  };
  // One function of an answer: in full, with its declarations cut, by signature only, or named
  // only in the line that lists what was left out.
  struct Section {
    enum Level { kFull, kCut, kBrief, kNamed };
    const config::ToolMetadata* meta = nullptr;
    const openapi::Schema* input = nullptr;
    const FunctionTypes* types = nullptr;
    const Example* example = nullptr;
    bool strong = false;  // matches the query's words
    std::string heading, full, cut, brief;
    size_t cutRoom = 0;
    Level level = kFull;
  };

  size_t maxBytes() const;
  const Example& example(const openapi::Schema& inputSchema) const;
  const FunctionTypes& functionTypes(const config::ToolMetadata& meta) const;
  // The introduction when the session has not had it, at most `max` bytes.
  std::string introduction(const std::string& sessionId, size_t max);
  static std::string ComposeSection(const Section& sec, const std::string& inputTs, const std::string& outputTs);
  // The answer within `budget` bytes: the sections with as much detail as fits and the shared
  // types of those shown with declarations, in the order they are reached.
  static std::string Fit(const std::string& head, std::vector<Section>& sections, size_t budget);
  // The declarations of the shared types a query of the form "type A B" names, or nothing when
  // the query is not of that form or names a type the catalogue does not have.
  std::optional<std::string> typeAnswer(const std::string& query);
  // What to try when nothing matched: the closest function names and every namespace.
  void appendNoMatch(std::string& doc, const std::string& query);

  // Each function's letter pairs, with and without its namespace, for the names offered when
  // nothing matches; made on first use.
  struct NamePairs {
    const std::string* name;
    std::vector<uint16_t> full, method;
  };
  std::once_flag namesIndexed_;
  std::vector<NamePairs> names_;

  std::once_flag typesIndexed_;
  std::map<std::string, const config::SharedType*> typesByName_;  // first one met in the catalogue

  // The lines naming the unavailable namespaces the query names (they have no functions to match).
  void appendUnavailable(std::string& doc, const std::string& query) const;

  const config::Config& conf_;
  std::shared_ptr<const catalogue::Catalogue> catHeld_;
  const catalogue::Catalogue& cat_;
  MarkIntroFn markIntro_;
  SearchFn search_;
  ExampleFn example_;
  // Example calls by input schema and shared types by function, made on first use: the catalogue
  // is fixed, so each table holds at most one entry per SDK function. `examplesMu_` and `typesMu_`
  // guard them (neither is held while the other is taken).
  mutable std::shared_mutex examplesMu_;
  mutable std::unordered_map<const openapi::Schema*, Example> examples_;
  mutable std::shared_mutex typesMu_;
  mutable std::unordered_map<const config::ToolMetadata*, FunctionTypes> functionTypes_;
};

}  // namespace quivra::codemode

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
  std::string getToolPayloadJson(const openapi::Schema& schema) const;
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
  // Example payloads by input schema, made on first use: the catalogue is fixed, so the table holds
  // at most one entry per SDK function. `examplesMu_` guards it.
  mutable std::shared_mutex examplesMu_;
  mutable std::unordered_map<const openapi::Schema*, std::string> examples_;
};

}  // namespace quivra::codemode

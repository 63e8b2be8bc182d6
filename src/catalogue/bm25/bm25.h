#pragma once
// Okapi BM25 over the catalogue, with parameters derived from the catalogue and boosts for query
// words found in a function's name, title or description. Text is read as words (identifiers
// split, English stems); a query word also finds its synonyms, at a lower weight; a function named
// exactly by the query comes first.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/catalogue.h"

namespace quivra::bm25 {

// The text the index tokenises for one SDK function (the index also reads its route when given one).
std::string FullText(const config::ToolMetadata& m);

// The stems of a text's words, stop words dropped (see words.h).
std::vector<std::string> tokenize(std::string_view text);

// (K1, B) from the token statistics of name, title, description and tags.
std::pair<double, double> calculateDynamicParameters(const std::vector<config::ToolMetadata>& docs);

// One function found by a search.
struct SearchHit {
  const config::ToolMetadata* tool = nullptr;
  double score = 0;
  // Share of the query's words (or their synonyms) the function holds, 0 to 1.
  double coverage = 0;
  // The query is the function's name (with or without its namespace, any separators).
  bool exactName = false;
};

// Shared across request threads: Search takes the read lock, build the write lock.
class InvertedIndexBM25 {
 public:
  // Indexes `inventory` without copying it: its elements must outlive the index and stay where
  // they are (moving the vector keeps them; adding to it does not). The catalogue list of Config
  // is frozen once start-up has built the index. `routes`, when given, holds one text per
  // document ("GET /user/repos"), indexed with it.
  explicit InvertedIndexBM25(const std::vector<config::ToolMetadata>* inventory, std::vector<std::string> routes = {});
  // Owns its documents.
  explicit InvertedIndexBM25(std::vector<config::ToolMetadata>&& inventory);

  // All matching documents, best first (copies of the metadata records).
  std::vector<config::ToolMetadata> Search(std::string_view query) const;
  // The same ranking without copies: pointers into the indexed list.
  std::vector<const config::ToolMetadata*> SearchRefs(std::string_view query) const;
  // The first `limit` of the same ranking, without ranking the rest.
  std::vector<const config::ToolMetadata*> SearchRefs(std::string_view query, size_t limit) const;
  // The first `limit` of the same ranking with their scores.
  std::vector<SearchHit> SearchHits(std::string_view query, size_t limit) const;

  double K1() const { return K1_; }
  double B() const { return B_; }
  double AvgDocLen() const { return AvgDocLen_; }
  const std::vector<int64_t>& DocLengths() const { return DocLengths_; }
  size_t size() const { return Inventory_.size(); }

 private:
  struct Ranked {
    size_t doc;
    double score;
    double coverage;
    bool exact;
  };
  // 12 bytes: a large catalogue holds millions of postings.
  struct Posting {
    uint32_t doc;
    // The term's whole score in the document: inverse document frequency, saturated term
    // frequency and field boost depend only on the index, so a search only adds them up.
    float score;
    uint16_t inName;  // 1 when the term is a word of the function's name (namespace aside)
    uint8_t inTitle;  // the term is a word of the title
    uint8_t field;    // the best place it stands: 3 the name, 2 the title, 1 the description, 0 elsewhere
  };
  using PostingList = std::vector<Posting>;
  // One reading of a query word: the terms of a word or phrase, and how much they weigh.
  struct Alternative {
    std::vector<const PostingList*> terms;
    double weight;
  };
  // A query word (or phrase) with its readings; a document scores the best of them.
  struct Group {
    std::vector<Alternative> alternatives;
  };

  void build(const std::vector<std::string>& routes);
  std::vector<Group> analyse(std::string_view query, std::string* titleKey) const;
  std::vector<Ranked> rank(std::string_view query, size_t limit = SIZE_MAX) const;

  mutable std::shared_mutex mu_;
  std::vector<config::ToolMetadata> owned_;
  std::span<const config::ToolMetadata> Inventory_;
  double AvgDocLen_ = 0;
  std::vector<int64_t> DocLengths_;
  std::unordered_map<std::string, PostingList> postings_;
  double K1_ = 1.2;
  double B_ = 0.75;
  // Per document, how many words its name has (namespace aside).
  std::vector<uint16_t> nameWords_;
  // Documents by the stems of their title: the ones a query can boost five times.
  std::unordered_map<std::string, std::vector<size_t>> byTitle_;
  // Documents by their name, lower-cased letters and digits only, with and without the namespace.
  std::unordered_map<std::string, std::vector<size_t>> byName_;
};

// Indexes `docs` in place (see the constructor); the rvalue form takes ownership.
std::shared_ptr<InvertedIndexBM25> NewBM25Index(const std::vector<config::ToolMetadata>& docs,
                                                std::vector<std::string> routes = {});
std::shared_ptr<InvertedIndexBM25> NewBM25Index(std::vector<config::ToolMetadata>&& docs);

}  // namespace quivra::bm25

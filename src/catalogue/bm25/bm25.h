#pragma once
#include <cstdint>
// Okapi BM25 over the catalogue, with parameters derived from the catalogue and boosts for
// query words found in a function's name, title or description.
#include <map>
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

// The text the index tokenises for one SDK function.
std::string FullText(const config::ToolMetadata& m);

// Lower-cased runs of Unicode letters, decimal digits and "_", stop words dropped.
std::vector<std::string> tokenize(std::string_view text);

// (K1, B) from the token statistics of name, title, description and tags.
std::pair<double, double> calculateDynamicParameters(const std::vector<config::ToolMetadata>& docs);

// Shared across request threads: Search takes the read lock, build the write lock.
class InvertedIndexBM25 {
 public:
  // Indexes `inventory` without copying it: its elements must outlive the index and stay where
  // they are (moving the vector keeps them; adding to it does not). The catalogue list of Config
  // is frozen once start-up has built the index.
  explicit InvertedIndexBM25(const std::vector<config::ToolMetadata>* inventory);
  // Owns its documents.
  explicit InvertedIndexBM25(std::vector<config::ToolMetadata>&& inventory);

  // All matching documents, best first (copies of the metadata records).
  std::vector<config::ToolMetadata> Search(std::string_view query) const;
  // The same ranking without copies: pointers into the indexed list.
  std::vector<const config::ToolMetadata*> SearchRefs(std::string_view query) const;
  // The first `limit` of the same ranking, without ranking the rest.
  std::vector<const config::ToolMetadata*> SearchRefs(std::string_view query, size_t limit) const;

  double K1() const { return K1_; }
  double B() const { return B_; }
  double AvgDocLen() const { return AvgDocLen_; }
  const std::vector<int64_t>& DocLengths() const { return DocLengths_; }
  size_t size() const { return Inventory_.size(); }

 private:
  void build();
  std::vector<std::pair<size_t, double>> rank(std::string_view query, size_t limit = SIZE_MAX) const;

  mutable std::shared_mutex mu_;
  std::vector<config::ToolMetadata> owned_;
  std::span<const config::ToolMetadata> Inventory_;
  double AvgDocLen_ = 0;
  std::vector<int64_t> DocLengths_;
  // Per term, its documents in order with the term's whole score in each: the inverse document
  // frequency, the saturated term frequency and the field boost (name, title or description
  // containing the term) depend only on the index, so a search only adds them up.
  // Packed to 12 bytes: a large catalogue holds millions of postings.
#pragma pack(push, 4)
  struct Posting {
    uint32_t doc;
    double score;
  };
#pragma pack(pop)
  std::unordered_map<std::string, std::vector<Posting>> postings_;
  double K1_ = 1.2;
  double B_ = 0.75;
  // Lower-cased name, title and description per document, for the boosts.
  struct Lowered {
    std::string name, title, description;
  };
  std::vector<Lowered> lowered_;
  // Per document, 512-bit summaries of the byte pairs of its lower-cased name and title (8 words
  // each): a query word whose pairs are missing is not in that text.
  std::vector<uint64_t> namePairs_;
  // Documents by lower-cased, trimmed title: the ones a query can boost five times.
  std::unordered_map<std::string, std::vector<size_t>> byTitle_;
};

// Indexes `docs` in place (see the constructor); the rvalue form takes ownership.
std::shared_ptr<InvertedIndexBM25> NewBM25Index(const std::vector<config::ToolMetadata>& docs);
std::shared_ptr<InvertedIndexBM25> NewBM25Index(std::vector<config::ToolMetadata>&& docs);

}  // namespace quivra::bm25

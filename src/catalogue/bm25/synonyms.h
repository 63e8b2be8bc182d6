#pragma once
// Other words for the verbs and nouns of APIs, so that a task's words find a function described
// with different ones ("reboot" finds restart, "who am I" the authenticated user). A small curated
// table, compiled into stems once.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quivra::bm25 {

class Synonyms {
 public:
  // One alternative: the stems of a word or of a phrase, and whether it is the same word written
  // otherwise ("repo", "repository") rather than another word.
  struct Alternative {
    std::vector<std::string> stems;
    bool same = false;
  };

  // Builds the table from lines of comma-separated words or phrases: "a, b, c" makes each stand
  // for the others; "a -> b, c" makes a stand for b and c only; "a = b = c" writes one word in
  // several ways.
  explicit Synonyms(const std::vector<std::string_view>& lines);

  // The curated table of API words.
  static const Synonyms& Curated();

  // What the word or phrase (its stems joined by single spaces) stands for; nothing when the
  // table does not hold it.
  const std::vector<Alternative>* Find(std::string_view stems) const;

  // The most words an entry of the table has.
  size_t LongestEntry() const { return longest_; }

 private:
  void add(const std::string& key, const std::vector<std::string>& stems, bool same);

  std::unordered_map<std::string, std::vector<Alternative>> table_;
  size_t longest_ = 1;
};

}  // namespace quivra::bm25

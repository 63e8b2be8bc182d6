#pragma once
// The words of catalogue and query text as the search index sees them: identifiers split into
// their words, lower-cased, stop words dropped, each reduced to its English stem.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quivra::bm25 {

// The lower-cased words of a text, one at a time. Words are runs of Unicode letters and decimal
// digits; "_", "-", "." and every other character end a word, and so do the seams inside
// identifiers: lower to upper case (getUser), an upper-case run before a capitalised word
// (HTTPServer: http server) and letters to digits (v2beta: v 2 beta). A plural acronym stays whole
// (VMs: vms).
class WordScanner {
 public:
  explicit WordScanner(std::string_view text) : text_(text) {}
  // The next word into `word`; false at the end of the text.
  bool Next(std::string& word);

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// The lower-cased words of `text` (see WordScanner), stop words included.
std::vector<std::string> SplitWords(std::string_view text);

// Words the index ignores: frequent words of several languages and of type declarations.
bool IsStopWord(std::string_view word);

// The Snowball English stem of a lower-cased word; words with characters outside ASCII, and very
// long ones, are kept as they are. Safe to call from any thread.
std::string Stem(std::string_view word);

// The stems of `text`'s words that are not stop words, in order.
std::vector<std::string> Stems(std::string_view text);

}  // namespace quivra::bm25

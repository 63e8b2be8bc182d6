#include "catalogue/bm25/bm25.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>

#include "util/utf8.h"

namespace quivra::bm25 {

namespace {

const std::unordered_set<std::string>& StopWords() {
  static const std::unordered_set<std::string> kWords = {
      "the", "and", "for", "object", "string", "type", "properties", "el", "los", "para", "del",
      "con", "le", "la", "les", "pour", "dans", "der", "die", "das", "und", "für"};
  return kWords;
}

locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// First code points of the Unicode decimal-digit ranges (each ten long), beyond what the C
// library classifies as letters.
bool IsDecimalDigit(char32_t c) {
  static const char32_t kStarts[] = {
      0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
      0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
      0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
      0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
      0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
      0x16AC0, 0x16B50, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};
  if (c >= 0x1D7CE && c <= 0x1D7FF) return true;
  for (char32_t s : kStarts)
    if (c >= s && c < s + 10) return true;
  return false;
}

bool IsTokenChar(char32_t c) {
  if (c == '_') return true;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (IsDecimalDigit(c)) return true;
  locale_t l = Utf8Locale();
  return l && iswalpha_l(static_cast<wint_t>(c), l);
}

char32_t Lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t l = Utf8Locale();
  return l ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l)) : c;
}

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    char32_t c = DecodeUtf8(s.substr(i), &len);
    if (c == kInvalidCodePoint) out += s[i];
    else AppendUtf8(out, Lower(c));
    i += len;
  }
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

double Round2(double v) { return std::round(v * 100) / 100; }

// Calls `fn` with each lower-cased token of `text` that is not a stop word (the same tokens as
// tokenize, without a list of them). ASCII takes a short path: most catalogue text is ASCII.
template <class Fn>
void ForEachToken(std::string_view text, Fn&& fn) {
  const auto& stop = StopWords();
  std::string cur;
  auto flush = [&] {
    if (cur.empty()) return;
    if (cur.size() > 10 || !stop.count(cur)) fn(static_cast<const std::string&>(cur));
    cur.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_') cur += static_cast<char>(b);
      else if (b >= 'A' && b <= 'Z') cur += static_cast<char>(b + 32);
      else flush();
      continue;
    }
    size_t len = 1;
    char32_t c = DecodeUtf8(text.substr(i), &len);
    i += len;
    if (c != kInvalidCodePoint && IsTokenChar(c)) AppendUtf8(cur, Lower(c));
    else flush();
  }
  flush();
}

// A 512-bit summary (8 words) of the byte pairs (and single bytes) of a text: a word whose pairs
// are not all in it is not in the text, which spares most substring scans.
struct PairBits {
  static constexpr size_t kWords = 8;
  static unsigned Bit(unsigned char a, unsigned char b) {
    return (((static_cast<uint32_t>(a) << 8) | b) * 0x9E3779B1u) >> 23;
  }
  static void Add(uint64_t* bits, std::string_view s) {
    auto set = [bits](unsigned b) { bits[b >> 6] |= uint64_t{1} << (b & 63); };
    for (size_t i = 0; i < s.size(); ++i) {
      set(Bit(0, static_cast<unsigned char>(s[i])));
      if (i + 1 < s.size()) set(Bit(static_cast<unsigned char>(s[i]), static_cast<unsigned char>(s[i + 1])));
    }
  }
  // The bits a word needs: its byte pairs, or its only byte.
  static std::vector<unsigned> Of(std::string_view w) {
    std::vector<unsigned> out;
    if (w.size() == 1) out.push_back(Bit(0, static_cast<unsigned char>(w[0])));
    for (size_t i = 0; i + 1 < w.size(); ++i)
      out.push_back(Bit(static_cast<unsigned char>(w[i]), static_cast<unsigned char>(w[i + 1])));
    return out;
  }
  static bool MayHold(const uint64_t* bits, const std::vector<unsigned>& need) {
    for (unsigned b : need)
      if (!(bits[b >> 6] >> (b & 63) & 1)) return false;
    return true;
  }
};

// K1 and B from the token counts of each document's name, title, description and tags (`lens`,
// summing to `total`) and how many distinct words they hold: length spread lowers B, repetition
// raises K1.
std::pair<double, double> ParametersOf(const std::vector<double>& lens, double total, size_t vocabulary) {
  if (lens.empty()) return {1.2, 0.75};
  double n = static_cast<double>(lens.size());
  double mean = total / n;
  double var = 0;
  for (double l : lens) var += (l - mean) * (l - mean);
  var /= n;
  double cv = mean == 0 ? 0 : std::sqrt(var) / mean;
  double richness = total == 0 ? 1 : static_cast<double>(vocabulary) / total;
  double b = 0.75 / (1 + 1.5 * cv);
  if (b < 0.12) b = 0.12;
  double k1 = 1.2 + 1.8 * (1 - richness);
  if (k1 > 2.4) k1 = 2.4;
  return {Round2(k1), Round2(b)};
}

}  // namespace

std::string FullText(const config::ToolMetadata& m) {
  bool schemas = !m.InputSchema.empty() || !m.OutputSchema.empty();
  return m.Name + " " + m.Title + " " + m.Description + " " + Join(m.Tags) + " " +
         (schemas ? m.InputSchema : m.InputTs) + " " + (schemas ? m.OutputSchema : m.OutputTs);
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  ForEachToken(text, [&](const std::string& t) { out.push_back(t); });
  return out;
}

std::pair<double, double> calculateDynamicParameters(const std::vector<config::ToolMetadata>& docs) {
  std::vector<double> lens;
  std::unordered_set<std::string> vocab;
  double total = 0;
  for (const auto& d : docs) {
    auto toks = tokenize(d.Name + " " + d.Title + " " + d.Description + " " + Join(d.Tags));
    lens.push_back(static_cast<double>(toks.size()));
    total += static_cast<double>(toks.size());
    for (auto& t : toks) vocab.insert(std::move(t));
  }
  return ParametersOf(lens, total, vocab.size());
}

InvertedIndexBM25::InvertedIndexBM25(const std::vector<config::ToolMetadata>* inventory) : Inventory_(*inventory) {
  build();
}

InvertedIndexBM25::InvertedIndexBM25(std::vector<config::ToolMetadata>&& inventory)
    : owned_(std::move(inventory)), Inventory_(owned_) {
  build();
}

void InvertedIndexBM25::build() {
  std::unique_lock lock(mu_);
  size_t n = Inventory_.size();
  DocLengths_.assign(n, 0);
  lowered_.resize(n);
  postings_.clear();
  int64_t sum = 0;
  // The statistics K1 and B come from (calculateDynamicParameters's, gathered on the same pass):
  // the token counts of name, title, description and tags, and their distinct words.
  std::vector<double> describedLengths(n, 0);
  std::unordered_set<const std::string*> vocabulary;
  double described = 0;
  // The name's and title's summaries stay for the searches' boosts; the description's serve only here.
  namePairs_.assign(n * 2 * PairBits::kWords, 0);
  std::vector<uint64_t> descriptionPairs(n * PairBits::kWords, 0);
  auto pairsOf = [&](size_t doc, int field) -> uint64_t* {
    return field < 2 ? &namePairs_[(doc * 2 + field) * PairBits::kWords] : &descriptionPairs[doc * PairBits::kWords];
  };
  // Documents in order, so each term's postings come out sorted by document, and a term already
  // seen in this document is its list's last entry. The postings hold term counts until the
  // average length is known.
  for (size_t i = 0; i < n; ++i) {
    const auto& d = Inventory_[i];
    int64_t length = 0;
    auto count = [&](const std::string& t) -> const std::string* {
      ++length;
      auto it = postings_.try_emplace(t).first;
      auto& list = it->second;
      if (list.empty() || list.back().doc != i) list.push_back({static_cast<uint32_t>(i), 1});
      else list.back().score += 1;
      return &it->first;
    };
    auto described_word = [&](const std::string& t) { vocabulary.insert(count(t)); };
    // The same tokens as FullText's: its parts are joined by spaces, which no token crosses.
    ForEachToken(d.Name, described_word);
    ForEachToken(d.Title, described_word);
    ForEachToken(d.Description, described_word);
    for (const auto& tag : d.Tags) ForEachToken(tag, described_word);
    describedLengths[i] = static_cast<double>(length);
    described += static_cast<double>(length);
    bool schemas = !d.InputSchema.empty() || !d.OutputSchema.empty();
    ForEachToken(schemas ? d.InputSchema : d.InputTs, count);
    ForEachToken(schemas ? d.OutputSchema : d.OutputTs, count);
    DocLengths_[i] = length;
    sum += length;
    lowered_[i] = {LowerText(d.Name), LowerText(d.Title), LowerText(d.Description)};
    PairBits::Add(pairsOf(i, 0), lowered_[i].name);
    PairBits::Add(pairsOf(i, 1), lowered_[i].title);
    PairBits::Add(pairsOf(i, 2), lowered_[i].description);
  }
  std::tie(K1_, B_) = ParametersOf(describedLengths, described, vocabulary.size());
  if (n > 0) AvgDocLen_ = static_cast<double>(sum) / static_cast<double>(n);
  byTitle_.clear();
  for (size_t i = 0; i < n; ++i) byTitle_[Trim(lowered_[i].title)].push_back(i);
  double docs = static_cast<double>(n);
  for (auto& [t, list] : postings_) {
    double df = static_cast<double>(list.size());
    double idf = std::log((docs - df + 0.5) / (df + 0.5) + 1);
    auto need = PairBits::Of(t);
    auto holds = [&](size_t doc, int field, const std::string& text) {
      return PairBits::MayHold(pairsOf(doc, field), need) && text.find(t) != std::string::npos;
    };
    for (auto& p : list) {
      const auto& low = lowered_[p.doc];
      double boost = 1;
      if (holds(p.doc, 0, low.name)) boost = 8;
      else if (holds(p.doc, 1, low.title)) boost = 4;
      else if (holds(p.doc, 2, low.description)) boost = 1.5;
      double tf = p.score;
      double norm = AvgDocLen_ > 0 ? static_cast<double>(DocLengths_[p.doc]) / AvgDocLen_ : 0;
      p.score = idf * tf * (K1_ + 1) / (tf + K1_ * (1 - B_ + B_ * norm)) * boost;
    }
  }
}

std::vector<std::pair<size_t, double>> InvertedIndexBM25::rank(std::string_view query, size_t limit) const {
  auto q = tokenize(query);
  const size_t n = Inventory_.size();
  std::vector<double> scores(n, 0.0);
  for (const auto& t : q) {
    auto it = postings_.find(t);
    if (it == postings_.end()) continue;
    for (const auto& p : it->second) scores[p.doc] += p.score;
  }
  std::string phrase = Join(q);
  // A title that is the query itself boosts five times; one holding every query word, or a name
  // holding every query word, twice.
  const std::vector<size_t>* exact = nullptr;
  if (auto it = byTitle_.find(phrase); it != byTitle_.end()) exact = &it->second;
  auto isExact = [&](size_t d) { return exact && std::binary_search(exact->begin(), exact->end(), d); };
  // Longest words first: they are the likeliest to be missing, which ends a scan early.
  std::vector<std::string_view> byLength(q.begin(), q.end());
  std::stable_sort(byLength.begin(), byLength.end(), [](auto a, auto b) { return a.size() > b.size(); });
  // The byte pairs every query word needs: a name or title missing one of them holds no such word,
  // which spares most candidates the text scans (and the reads of their texts).
  std::vector<unsigned> needed;
  for (auto t : byLength) {
    auto bits = PairBits::Of(t);
    needed.insert(needed.end(), bits.begin(), bits.end());
  }
  auto boosted = [&](size_t d, double total) {
    if (isExact(d)) return total * 5;
    // The text is read only once its summary lets it hold every word.
    auto holdsAll = [&](int field, const std::string& text) {
      if (!PairBits::MayHold(&namePairs_[(d * 2 + field) * PairBits::kWords], needed)) return false;
      return std::all_of(byLength.begin(), byLength.end(), [&](std::string_view t) { return text.find(t) != std::string::npos; });
    };
    if (holdsAll(0, lowered_[d].name) || holdsAll(1, lowered_[d].title)) return total * 2;
    return total;
  };
  // Equal totals keep document order so answers are reproducible.
  auto better = [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; };
  std::vector<std::pair<size_t, double>> hits;
  if (limit == 0) return hits;
  // The `limit`-th best unboosted score is a floor for the answer: those documents score at least
  // that once boosted. A document that stays below it even boosted cannot enter, so only the few
  // near the top are boosted (which takes text scans) and ordered.
  std::vector<double> best;  // the `limit` best scores so far, best first
  best.reserve(std::min(limit, n) + 1);
  double floor = 0;          // the last of them once there are `limit`
  size_t matching = 0;
  for (double s : scores) {
    if (s <= 0) continue;
    ++matching;
    if (s <= floor) continue;
    best.insert(std::upper_bound(best.begin(), best.end(), s, std::greater<>()), s);
    if (best.size() > limit) best.pop_back();
    if (best.size() == limit) floor = best.back();
  }
  if (matching <= limit) {
    hits.reserve(matching);
    for (size_t d = 0; d < n; ++d)
      if (scores[d] > 0) hits.emplace_back(d, boosted(d, scores[d]));
    std::sort(hits.begin(), hits.end(), better);
    return hits;
  }
  // Keeps `hits` ordered and at most `limit` long.
  auto offer = [&](std::pair<size_t, double> h) {
    auto at = std::upper_bound(hits.begin(), hits.end(), h, better);
    if (hits.size() == limit) {
      if (at == hits.end()) return;
      hits.pop_back();
    }
    hits.insert(at, h);
  };
  for (size_t d = 0; d < n; ++d) {
    double s = scores[d];
    if (s * 5 < floor || s <= 0) continue;
    bool fiveTimes = isExact(d);
    double most = fiveTimes ? s * 5 : s * 2;
    if (most < floor || (hits.size() == limit && most < hits.back().second)) continue;
    offer({d, boosted(d, s)});
  }
  return hits;
}

std::vector<config::ToolMetadata> InvertedIndexBM25::Search(std::string_view query) const {
  std::shared_lock lock(mu_);
  std::vector<config::ToolMetadata> out;
  for (const auto& [d, s] : rank(query)) out.push_back(Inventory_[d]);
  return out;
}

std::vector<const config::ToolMetadata*> InvertedIndexBM25::SearchRefs(std::string_view query) const {
  std::shared_lock lock(mu_);
  std::vector<const config::ToolMetadata*> out;
  for (const auto& [d, s] : rank(query)) out.push_back(&Inventory_[d]);
  return out;
}

std::vector<const config::ToolMetadata*> InvertedIndexBM25::SearchRefs(std::string_view query, size_t limit) const {
  std::shared_lock lock(mu_);
  std::vector<const config::ToolMetadata*> out;
  for (const auto& [d, s] : rank(query, limit)) out.push_back(&Inventory_[d]);
  return out;
}

std::shared_ptr<InvertedIndexBM25> NewBM25Index(const std::vector<config::ToolMetadata>& docs) {
  return std::make_shared<InvertedIndexBM25>(&docs);
}

std::shared_ptr<InvertedIndexBM25> NewBM25Index(std::vector<config::ToolMetadata>&& docs) {
  return std::make_shared<InvertedIndexBM25>(std::move(docs));
}

}  // namespace quivra::bm25

#include "catalogue/bm25/bm25.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>

#include "catalogue/bm25/synonyms.h"
#include "catalogue/bm25/words.h"

namespace quivra::bm25 {

namespace {

// A synonym weighs less than the word the query holds.
constexpr double kSynonymWeight = 0.6;
// A name made only of the query's words is worth up to this much more.
constexpr double kNameCoverBoost = 2.0;
// Queries are read up to this many words.
constexpr size_t kMaxQueryWords = 32;
// Share of the catalogue past which a synonym is not looked up.
constexpr double kEverywhere = 0.9;
// A document holding several readings of a word (the word and a synonym) gains a share of the others.
constexpr double kOtherReadings = 0.25;

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out;
}

double Round2(double v) { return std::round(v * 100) / 100; }

// Lower-cased ASCII letters and digits only: "github.repos_get", "repos get" and "ReposGet" agree.
std::string NameKey(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c + 32);
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80) out += c;
  }
  return out;
}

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
  std::string tags;
  for (const auto& t : m.Tags) tags += (tags.empty() ? "" : " ") + t;
  return m.Name + " " + m.Title + " " + m.Description + " " + tags + " " + (schemas ? m.InputSchema : m.InputTs) + " " +
         (schemas ? m.OutputSchema : m.OutputTs);
}

std::vector<std::string> tokenize(std::string_view text) { return Stems(text); }

std::pair<double, double> calculateDynamicParameters(const std::vector<config::ToolMetadata>& docs) {
  std::vector<double> lens;
  std::unordered_set<std::string> vocab;
  double total = 0;
  for (const auto& d : docs) {
    std::string tags;
    for (const auto& t : d.Tags) tags += " " + t;
    auto toks = tokenize(d.Name + " " + d.Title + " " + d.Description + tags);
    lens.push_back(static_cast<double>(toks.size()));
    total += static_cast<double>(toks.size());
    for (auto& t : toks) vocab.insert(std::move(t));
  }
  return ParametersOf(lens, total, vocab.size());
}

InvertedIndexBM25::InvertedIndexBM25(const std::vector<config::ToolMetadata>* inventory, std::vector<std::string> routes)
    : Inventory_(*inventory) {
  build(routes);
}

InvertedIndexBM25::InvertedIndexBM25(std::vector<config::ToolMetadata>&& inventory)
    : owned_(std::move(inventory)), Inventory_(owned_) {
  build({});
}

void InvertedIndexBM25::build(const std::vector<std::string>& routes) {
  std::unique_lock lock(mu_);
  const size_t n = Inventory_.size();
  DocLengths_.assign(n, 0);
  nameWords_.assign(n, 0);
  postings_.clear();
  byTitle_.clear();
  byName_.clear();
  int64_t sum = 0;
  // The statistics K1 and B come from (calculateDynamicParameters's, gathered on the same pass):
  // the token counts of name, title, description and tags, and their distinct words.
  std::vector<double> describedLengths(n, 0);
  std::unordered_set<const PostingList*> vocabulary;
  double described = 0;
  // Each distinct word is stemmed once: its stem and postings (null for a stop word).
  using Entry = decltype(postings_)::value_type;
  std::unordered_map<std::string, Entry*> termOf;
  auto term = [&](const std::string& word) -> Entry* {
    auto [it, fresh] = termOf.try_emplace(word, nullptr);
    if (fresh && !IsStopWord(word)) it->second = &*postings_.try_emplace(Stem(word)).first;
    return it->second;
  };
  std::string word;
  std::vector<std::string> titleStems;
  for (size_t i = 0; i < n; ++i) {
    const auto& d = Inventory_[i];
    titleStems.clear();
    int64_t length = 0;
    // field: 3 the name (method part), 2 the title, 1 the description, 0 the rest.
    auto visit = [&](std::string_view text, uint8_t field, bool describes) {
      WordScanner scan(text);
      while (scan.Next(word)) {
        Entry* e = term(word);
        if (!e) continue;
        PostingList* t = &e->second;
        ++length;
        // Documents come in order, so a term already met in this one is its list's last entry; the
        // entry holds the count until the average length is known.
        if (t->empty() || t->back().doc != i) t->push_back({static_cast<uint32_t>(i), 0, 0, 0, 0});
        Posting& s = t->back();
        s.score += 1;
        s.field = std::max(s.field, field);
        // Name words count once each: "PostCustomersCustomer" is two words, "post" and "customer".
        if (field == 3 && !s.inName) {
          s.inName = 1;
          if (nameWords_[i] < UINT16_MAX) ++nameWords_[i];
        }
        if (field == 2) s.inTitle = 1;
        if (describes) vocabulary.insert(t);
        if (field == 2) titleStems.push_back(e->first);
      }
    };
    std::string_view name = d.Name;
    size_t dot = name.find('.');
    std::string_view ns = dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
    std::string_view method = dot == std::string_view::npos ? name : name.substr(dot + 1);
    visit(ns, 0, true);
    visit(method, 3, true);
    visit(d.Title, 2, true);
    visit(d.Description, 1, true);
    for (const auto& tag : d.Tags) visit(tag, 0, true);
    describedLengths[i] = static_cast<double>(length);
    described += static_cast<double>(length);
    if (i < routes.size()) visit(routes[i], 0, false);
    bool schemas = !d.InputSchema.empty() || !d.OutputSchema.empty();
    visit(schemas ? d.InputSchema : d.InputTs, 0, false);
    visit(schemas ? d.OutputSchema : d.OutputTs, 0, false);
    DocLengths_[i] = length;
    sum += length;
    byTitle_[Join(titleStems)].push_back(i);
    std::string key = NameKey(method);
    if (!key.empty()) {
      byName_[key].push_back(i);
      std::string full = NameKey(name);
      if (full != key) byName_[full].push_back(i);
    }
  }
  std::tie(K1_, B_) = ParametersOf(describedLengths, described, vocabulary.size());
  if (n > 0) AvgDocLen_ = static_cast<double>(sum) / static_cast<double>(n);
  const double docs = static_cast<double>(n);
  for (auto& [t, list] : postings_) {
    double df = static_cast<double>(list.size());
    double idf = std::log((docs - df + 0.5) / (df + 0.5) + 1);
    for (auto& p : list) {
      double boost = p.field == 3 ? 8 : p.field == 2 ? 4 : p.field == 1 ? 1.5 : 1;
      double tf = p.score;
      double norm = AvgDocLen_ > 0 ? static_cast<double>(DocLengths_[p.doc]) / AvgDocLen_ : 0;
      p.score = static_cast<float>(idf * tf * (K1_ + 1) / (tf + K1_ * (1 - B_ + B_ * norm)) * boost);
    }
  }
}

std::vector<InvertedIndexBM25::Group> InvertedIndexBM25::analyse(std::string_view query, std::string* titleKey) const {
  const auto& synonyms = Synonyms::Curated();
  std::vector<std::string> words, stems;
  {
    WordScanner scan(query);
    for (std::string w; words.size() < kMaxQueryWords && scan.Next(w);) {
      stems.push_back(Stem(w));
      words.push_back(std::move(w));
    }
  }
  auto postingsOf = [&](const std::string& stem) -> const PostingList* {
    auto it = postings_.find(stem);
    return it == postings_.end() ? nullptr : &it->second;
  };
  auto alternative = [&](const std::vector<std::string>& terms, double weight) {
    Alternative a{{}, weight};
    for (const auto& t : terms)
      if (const auto* p = postingsOf(t)) a.terms.push_back(p);
    return a;
  };
  auto addSynonyms = [&](Group& g, const std::string& key) {
    if (const auto* alts = synonyms.Find(key))
      for (const auto& alt : *alts) {
        auto a = alternative(alt.stems, alt.same ? 1.0 : kSynonymWeight);
        // A synonym nearly every function holds tells nothing (its weight is next to nil) and would
        // cost a walk over the whole catalogue.
        bool everywhere = std::any_of(a.terms.begin(), a.terms.end(), [&](const PostingList* t) {
          return static_cast<double>(t->size()) > kEverywhere * static_cast<double>(Inventory_.size());
        });
        if (!a.terms.empty() && (alt.same || !everywhere)) g.alternatives.push_back(std::move(a));
      }
  };
  std::vector<Group> groups;
  std::vector<std::string> literal;
  for (size_t i = 0; i < words.size();) {
    bool phrase = false;
    // Phrases of the table first, longest first; then two words written apart that the catalogue
    // writes as one ("pay out": payout).
    for (size_t len = std::min(synonyms.LongestEntry(), words.size() - i); len >= 2 && !phrase; --len) {
      std::string key;
      std::vector<std::string> kept;
      for (size_t j = i; j < i + len; ++j) {
        key += (key.empty() ? "" : " ") + stems[j];
        if (!IsStopWord(words[j])) kept.push_back(stems[j]);
      }
      std::string joined;
      const PostingList* compound = nullptr;
      if (len == 2 && kept.size() == 2) {
        joined = Stem(words[i] + words[i + 1]);
        compound = postingsOf(joined);
      }
      if (!synonyms.Find(key) && !compound) continue;
      Group g;
      if (!kept.empty()) g.alternatives.push_back(alternative(kept, 1));
      if (compound) g.alternatives.push_back({{compound}, 1});
      addSynonyms(g, key);
      if (compound) addSynonyms(g, joined);
      groups.push_back(std::move(g));
      literal.insert(literal.end(), kept.begin(), kept.end());
      i += len;
      phrase = true;
    }
    if (phrase) continue;
    if (!IsStopWord(words[i])) {
      Group g;
      g.alternatives.push_back(alternative({stems[i]}, 1));
      addSynonyms(g, stems[i]);
      groups.push_back(std::move(g));
      literal.push_back(stems[i]);
    }
    ++i;
  }
  *titleKey = Join(literal);
  return groups;
}

std::vector<InvertedIndexBM25::Ranked> InvertedIndexBM25::rank(std::string_view query, size_t limit) const {
  std::vector<Ranked> out;
  if (limit == 0) return out;
  const size_t n = Inventory_.size();
  std::string titleKey;
  auto groups = analyse(query, &titleKey);

  // Per document: the running total and what the query's words met there. Kept per thread and
  // cleaned after each search (only the documents touched). One pass over the postings: the
  // stamps tell a document's first posting of each query word and of each of its readings.
  struct Slot {
    double total = 0;
    double best = 0;    // the current word's best reading here
    double sum = 0;     // the current reading here (a phrase's words add up)
    uint16_t word = 0;  // the current query word (1-based), 0 before the first
    uint16_t reading = 0;
    uint16_t groups = 0;  // query words met
    uint16_t nameGroups = 0, titleGroups = 0;
    uint16_t nameWords = 0;  // name words the query holds (by each word's best reading)
    uint16_t bestName = 0, sumName = 0;
    bool inTitle = false;
  };
  thread_local std::vector<Slot> slots;
  thread_local std::vector<uint32_t> touched;
  if (slots.size() < n) slots.resize(n);
  touched.clear();

  uint16_t word = 0, reading = 0;
  for (const auto& g : groups) {
    ++word;
    for (const auto& alt : g.alternatives) {
      ++reading;
      const double w = alt.weight;
      if (&alt == &g.alternatives.front() && alt.terms.size() == 1) {
        // The word's first reading, one term: every document meets the word here first.
        for (const auto& p : *alt.terms[0]) {
          Slot& s = slots[p.doc];
          if (s.word == 0) touched.push_back(p.doc);
          const double v = p.score * w;
          s.word = word;
          s.reading = reading;
          ++s.groups;
          s.total += v;
          s.best = s.sum = v;
          s.bestName = s.sumName = p.inName;
          s.nameGroups = static_cast<uint16_t>(s.nameGroups + (p.inName > 0));
          s.nameWords = static_cast<uint16_t>(s.nameWords + p.inName);
          s.inTitle = p.inTitle;
          s.titleGroups = static_cast<uint16_t>(s.titleGroups + p.inTitle);
        }
        continue;
      }
      for (const PostingList* list : alt.terms)
        for (const auto& p : *list) {
          Slot& s = slots[p.doc];
          if (s.word != word) {
            if (s.word == 0) touched.push_back(p.doc);
            s.word = word;
            ++s.groups;
            s.best = 0;
            s.bestName = 0;
            s.inTitle = false;
          }
          if (s.reading != reading) {
            s.reading = reading;
            s.sum = 0;
            s.sumName = 0;
          }
          // Each reading counts a share; the best of them counts whole.
          const double v = p.score * w;
          s.total += kOtherReadings * v;
          s.sum += v;
          if (s.sum > s.best) {
            s.total += (1 - kOtherReadings) * (s.sum - s.best);
            s.best = s.sum;
          }
          s.sumName = static_cast<uint16_t>(s.sumName + p.inName);
          if (s.sumName > s.bestName) {
            if (s.bestName == 0) ++s.nameGroups;
            s.nameWords = static_cast<uint16_t>(s.nameWords + (s.sumName - s.bestName));
            s.bestName = s.sumName;
          }
          if (p.inTitle && !s.inTitle) {
            s.inTitle = true;
            ++s.titleGroups;
          }
        }
    }
  }

  const std::vector<size_t>* exactTitle = nullptr;
  if (auto it = byTitle_.find(titleKey); !titleKey.empty() && it != byTitle_.end()) exactTitle = &it->second;
  const std::vector<size_t>* exactName = nullptr;
  if (std::string key = NameKey(query.substr(0, 256)); !key.empty())
    if (auto it = byName_.find(key); it != byName_.end()) exactName = &it->second;
  auto in = [](const std::vector<size_t>* v, size_t d) { return v && std::binary_search(v->begin(), v->end(), d); };
  const double nGroups = static_cast<double>(groups.size());

  // The functions the query names come first, whatever their words.
  if (exactName)
    for (size_t d : *exactName) out.push_back({d, 0, 1, true});
  if (out.size() > limit) out.resize(limit);
  const size_t room = limit - out.size();
  auto better = [](const Ranked& a, const Ranked& b) { return a.score != b.score ? a.score > b.score : a.doc < b.doc; };
  // A few best ones are kept in order as they come (a search for an answer wants three); a long
  // ranking is sorted once at the end.
  const bool few = room <= 16;
  std::vector<Ranked> hits;
  hits.reserve(few ? room + 1 : touched.size());
  // The most the boosts below can multiply a total by: a document whose total times this stays
  // under the last of a full list of best ones cannot enter it.
  const double mostBoost = (1 + kNameCoverBoost) * (exactTitle ? 5 : 2);
  for (uint32_t d : touched) {
    Slot& s = slots[d];
    double score = s.total;
    if (few && hits.size() == room && room > 0 && score * mostBoost < hits.back().score) score = 0;
    if (score > 0 && room > 0) {
      // Documents holding more of the query's words rank higher (the coordination factor).
      double coverage = nGroups ? s.groups / nGroups : 0;
      score *= 0.5 + 0.5 * coverage;
      // A name made of the query's words: the more of it the query names, the better.
      if (nameWords_[d]) score *= 1 + kNameCoverBoost * std::min(1.0, double(s.nameWords) / nameWords_[d]);
      // A title that is the query itself boosts five times; one holding every query word, or a name
      // holding every query word, twice.
      if (in(exactTitle, d)) score *= 5;
      else if (s.nameGroups == groups.size() || s.titleGroups == groups.size()) score *= 2;
      Ranked r{d, score, coverage, false};
      if (!in(exactName, d)) {
        if (!few) {
          hits.push_back(r);
        } else if (hits.size() < room || better(r, hits.back())) {
          hits.insert(std::upper_bound(hits.begin(), hits.end(), r, better), r);
          if (hits.size() > room) hits.pop_back();
        }
      }
    }
    s = Slot{};
  }
  if (!few) std::sort(hits.begin(), hits.end(), better);
  // Exact names score as the best of the rest, so the labels read them as strong.
  double top = hits.empty() ? 1 : hits.front().score;
  for (auto& r : out) r.score = top;
  out.insert(out.end(), hits.begin(), hits.end());
  return out;
}

std::vector<config::ToolMetadata> InvertedIndexBM25::Search(std::string_view query) const {
  std::shared_lock lock(mu_);
  std::vector<config::ToolMetadata> out;
  for (const auto& r : rank(query)) out.push_back(Inventory_[r.doc]);
  return out;
}

std::vector<const config::ToolMetadata*> InvertedIndexBM25::SearchRefs(std::string_view query) const {
  std::shared_lock lock(mu_);
  std::vector<const config::ToolMetadata*> out;
  for (const auto& r : rank(query)) out.push_back(&Inventory_[r.doc]);
  return out;
}

std::vector<const config::ToolMetadata*> InvertedIndexBM25::SearchRefs(std::string_view query, size_t limit) const {
  std::shared_lock lock(mu_);
  std::vector<const config::ToolMetadata*> out;
  for (const auto& r : rank(query, limit)) out.push_back(&Inventory_[r.doc]);
  return out;
}

std::vector<SearchHit> InvertedIndexBM25::SearchHits(std::string_view query, size_t limit) const {
  std::shared_lock lock(mu_);
  std::vector<SearchHit> out;
  for (const auto& r : rank(query, limit)) out.push_back({&Inventory_[r.doc], r.score, r.coverage, r.exact});
  return out;
}

std::shared_ptr<InvertedIndexBM25> NewBM25Index(const std::vector<config::ToolMetadata>& docs, std::vector<std::string> routes) {
  return std::make_shared<InvertedIndexBM25>(&docs, std::move(routes));
}

std::shared_ptr<InvertedIndexBM25> NewBM25Index(std::vector<config::ToolMetadata>&& docs) {
  return std::make_shared<InvertedIndexBM25>(std::move(docs));
}

}  // namespace quivra::bm25

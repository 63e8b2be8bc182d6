/*
 * Compiles lines of equivalent words into a table from one word or phrase to the alternatives it
 * stands for, everything held as stems. The constructor tells three kinds of line apart, splits
 * each into its forms, and hands ordered pairs of key and alternative to add, which drops useless
 * ones. Find then answers with one hash lookup. Keys keep their stop words while alternatives lose
 * them, so whoever looks up a phrase has to join its stems as KeyOf does.
 */
#include "catalogue/bm25/synonyms.h"

#include <algorithm>

#include "catalogue/bm25/words.h"

namespace quivra::bm25 {

namespace {

// Every word of a key counts, stop words too ("who am i").
std::string KeyOf(std::string_view phrase) {
  // "who am i" keeps all three words here; Stems would drop "am" and "i" and leave "who" as the
  // key.
  std::string key;
  for (const auto& w : SplitWords(phrase)) {
    if (!key.empty()) key += ' ';
    key += Stem(w);
  }
  return key;
}

// The items are views into the caller's line. Empty items vanish: "a,,b" gives a and b.
std::vector<std::string_view> SplitList(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.push_back(item);
    // Without this break, npos + 1 wraps to 0, nothing is removed and the loop never ends.
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// Verbs and nouns that APIs name differently from the people asking. Words only: no API's own
// function names. Kept small on purpose; each entry widens every search that uses its words.
const std::vector<std::string_view> kCurated = {
    // the same word written differently
    "repo = repository",
    "vm = vms = virtual machine",
    "pr = pull request",
    "org = organization = organisation",
    "msg = message",
    "dm = direct message",
    "id = identifier",
    "config = configuration",
    "email = e mail",
    // verbs
    "restart, reboot",
    "delete, remove, destroy, erase",
    "get, fetch, retrieve, read, show, view, describe",
    "update, edit, modify, change, alter",
    "create, add, new, make, insert, register",
    "create -> post",
    "open -> create",
    "list -> get",
    "cancel -> delete",
    "search, find, lookup, query",
    "stop, power off, shutdown, shut down, halt",
    "start, launch, power on, boot",
    "cancel, abort, terminate",
    "send, post, deliver",
    "like, favorite, favourite, bookmark, save",
    "star, favorite, favourite",
    "subscribe, subscription",
    "pay, payment",
    "invite, invitation",
    "upload, attach",
    "download, export",
    "resize, size",
    "rerun, re run, retry",
    "trigger -> dispatch, run",
    "kick -> remove",
    // nouns
    "me, my, mine, myself, current, authenticated",
    "who am i -> current user, authenticated user, me, identity",
    "my profile, my account -> current user, authenticated user",
    "now -> current",
    "user, member, people, person, everyone, everybody",
    "workspace, team",
    "channel, conversation",
    "song, track",
    "music, playback",
    "file -> content",
    "branch -> ref, reference",
    "photo, image, picture, avatar",
    "left -> remaining, rate limit, quota",
    "quota, limit",
    "status, state",
    "away -> presence",
    "health, healthy",
    "plan, price",
    "settings, preferences",
};

}  // namespace

Synonyms::Synonyms(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    if (line.find(" = ") != std::string_view::npos) {
      std::vector<std::string_view> forms;
      // Each pass cuts one form and the three characters of " = "; the rest after the last
      // separator is pushed below, so "vm = vms = virtual machine" gives three forms.
      for (size_t eq; (eq = line.find(" = ")) != std::string_view::npos; line.remove_prefix(eq + 3)) forms.push_back(line.substr(0, eq));
      forms.push_back(line);
      for (auto from : forms)
        for (auto to : forms)
          if (to != from) add(KeyOf(from), Stems(to), true);
      continue;
    }
    size_t arrow = line.find("->");
    if (arrow != std::string_view::npos) {
      std::string key = KeyOf(line.substr(0, arrow));
      // Each item becomes an alternative of its own, with no entry back: kick finds remove, but
      // remove does not find kick.
      for (auto to : SplitList(line.substr(arrow + 2))) add(key, Stems(to), false);
      continue;
    }
    // Lists do not chain. "cancel -> delete" and "cancel, abort, terminate" both feed cancel, yet
    // abort gains only cancel and terminate, not delete.
    auto members = SplitList(line);
    for (auto from : members) {
      std::string key = KeyOf(from);
      for (auto to : members)
        if (to != from) add(key, Stems(to), false);
    }
  }
}

void Synonyms::add(const std::string& key, const std::vector<std::string>& stems, bool same) {
  // An alternative made only of stop words has no stems left and could match nothing.
  if (key.empty() || stems.empty()) return;
  auto& alts = table_[key];
  // The key itself and repeats add nothing.
  std::string joined;
  for (const auto& s : stems) joined += (joined.empty() ? "" : " ") + s;
  if (joined == key) return;
  for (const auto& a : alts)
    if (a.stems == stems) return;
  alts.push_back({stems, same});
  // Counts the words of keys, not of alternatives: two blanks in "who am i" make 3.
  longest_ = std::max(longest_, static_cast<size_t>(std::count(key.begin(), key.end(), ' ') + 1));
}

const Synonyms& Synonyms::Curated() {
  static const Synonyms table(kCurated);
  return table;
}

// Only the constructor adds entries, so the pointer stays valid for as long as the table lives.
const std::vector<Synonyms::Alternative>* Synonyms::Find(std::string_view stems) const {
  auto it = table_.find(std::string(stems));
  return it == table_.end() ? nullptr : &it->second;
}

}  // namespace quivra::bm25

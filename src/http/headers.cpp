/*
 * Keeps headers as a flat list of pairs in insertion order. Names are canonicalised when stored
 * and again on lookup, so plain string equality finds them whatever case the caller used. Lookups
 * scan the list from the front.
 */
#include "http/headers.h"

#include <algorithm>

namespace quivra::http {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The character just handled decides the case of the next: in "x-ID" the '-' keeps 'I' upper
    // and 'I' then lowers 'D', giving "X-Id".
    upper = c == '-';
  }
  return out;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_)
    if (k == key) out.push_back(v);
  return out;
}

std::string Headers::Get(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  for (const auto& [k, v] : entries_)
    if (k == key) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
}

void Headers::Add(std::string_view name, std::string value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Set(std::string_view name, std::string value) {
  // Deleting first leaves a single entry, which moves to the end of the list.
  Del(name);
  Add(name, std::move(value));
}

void Headers::Del(std::string_view name) {
  std::string key = CanonicalHeaderKey(name);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; }),
                 entries_.end());
}

}  // namespace quivra::http

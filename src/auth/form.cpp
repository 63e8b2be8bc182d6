/*
 * Turns form and query text into name/value pairs and back, and replaces or extracts the query of
 * a URL. Pairs sit in an ordered vector, so repeated names survive parsing, and lookup takes the
 * first match. The URL helpers only search for delimiters and neither decode nor validate.
 */
#include "auth/form.h"

#include <algorithm>

#include "util/percent.h"

namespace quivra::auth {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // A "%" too close to the end yields -1 instead of a read past the view, so "%4" fails the
      // whole text.
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string escape(std::string_view s) { return PercentEncode(s, "-._~", true); }

}  // namespace

std::optional<FormValues> ParseForm(std::string_view encoded) {
  FormValues out;
  while (!encoded.empty()) {
    size_t amp = encoded.find('&');
    std::string_view part = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    if (part.empty()) continue;
    // Splitting precedes unescaping, so an escaped "&" or "=" stays data. Only the first "="
    // separates: "a=b=c" gives "a" and "b=c".
    size_t eq = part.find('=');
    auto name = unescape(part.substr(0, eq));
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::string FirstValue(const FormValues& values, std::string_view name) {
  for (const auto& [k, v] : values)
    if (k == name) return v;
  return "";
}

void SetValue(FormValues& values, const std::string& name, const std::string& value) {
  std::erase_if(values, [&](const auto& kv) { return kv.first == name; });
  // The new pair goes last even if the name stood earlier.
  values.emplace_back(name, value);
}

std::string EncodeForm(FormValues values) {
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out.push_back('&');
    out += escape(k) + "=" + escape(v);
  }
  return out;
}

std::string WithQuery(const std::string& url, const std::string& query) {
  size_t hash = url.find('#');
  std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  // npos is the largest size_t, so min picks whichever delimiter exists, or the whole URL when
  // neither does.
  std::string base = url.substr(0, std::min(url.find('?'), hash));
  return base + (query.empty() ? "" : "?" + query) + fragment;
}

std::string QueryOf(const std::string& url) {
  size_t hash = url.find('#');
  size_t q = url.find('?');
  // A "?" after "#" belongs to the fragment.
  if (q == std::string::npos || (hash != std::string::npos && q > hash)) return "";
  // For "/cb?a=1#f", q is 3 and hash 7, so 3 characters remain: "a=1".
  return url.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
}

}  // namespace quivra::auth

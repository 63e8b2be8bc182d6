/*
 * Scans for "://", steps back over the scheme and forward to the end of the URL, and copies the
 * text around it unchanged. Of the URL itself only the path is kept, so host, user info, port,
 * query and fragment are dropped.
 */
#include "util/client_text.h"

#include <cctype>

namespace quivra {

namespace {

bool SchemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// Characters that end a URL inside running text.
bool Ends(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
         c == ')' || c == ']' || c == '}' || c == ',';
}

}  // namespace

std::string WithoutUrls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t sep = text.find("://", i);
    if (sep == std::string_view::npos) break;
    // The walk back stops at `i`, so text that was already copied is not taken for a scheme.
    size_t start = sep;
    while (start > i && SchemeChar(text[start - 1])) --start;
    if (start == sep) {  // "://" with no scheme before it: not a URL
      out.append(text.substr(i, sep + 3 - i));
      i = sep + 3;
      continue;
    }
    out.append(text.substr(i, start - i));
    size_t end = sep + 3;
    while (end < text.size() && !Ends(text[end])) ++end;
    // A trailing ':' or '.' belongs to the sentence ("GET https://x/y: refused").
    while (end > sep + 3 && (text[end - 1] == ':' || text[end - 1] == '.' || text[end - 1] == ';')) --end;
    std::string_view url = text.substr(sep + 3, end - sep - 3);
    size_t pathAt = url.find_first_of("/?#");
    std::string_view path = pathAt == std::string_view::npos ? "" : url.substr(pathAt);
    // Cuts query and fragment: "h/v1?k=1" leaves "/v1", while "h?k=1" leaves nothing and is
    // answered with the placeholder.
    path = path.substr(0, path.find_first_of("?#"));
    out.append(path.empty() || path == "/" ? "[host withheld]" : path);
    // Punctuation trimmed from the end lies after `end`, so it is copied with the following text.
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace quivra

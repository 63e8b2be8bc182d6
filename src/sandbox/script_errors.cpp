/*
 * Turns a script failure into text its author can act on: what is wrong, where it is, what to
 * write instead. StackLine pulls a 1-based line number out of a stack, SourceLine takes such a
 * number and yields that line's text, and LocateError and FixHint search that text for the spot
 * and for a remedy. ClosestNames ranks suggestions in the shape MissingFunctionMessage accepts.
 * LocateError recognises errors by their wording, including phrases the two Missing...Message
 * builders produce, so those texts must change together. No state is kept between calls.
 */
#include "sandbox/script_errors.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "util/edit_distance.h"

namespace quivra::sandbox {
namespace {

// Lets spelling styles compare equal: `list_messages`, `list-messages` and `listMessages` all
// become `listmessages`. The cast matters because tolower is undefined for negative char values.
std::string folded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '_' || c == '-') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Bytes from 0x80 up count as identifier characters, so a name with UTF-8 letters isn't cut in the
// middle.
bool identChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Start of the member chain that ends just before `pos` ("res.data" in "x = res.data.items").
size_t chainStart(std::string_view line, size_t pos) {
  size_t b = pos;
  while (b > 0) {
    char c = line[b - 1];
    if (identChar(c) || c == '.') {
      // Accepts '?' only as part of "?."; the '?' of a ternary ends the chain.
      b--;
    } else if (c == '?' && b < line.size() && line[b] == '.') {
      b--;
    } else if (c == ']') {
      // An index: skip to its bracket.
      int depth = 0;
      // Walks left counting brackets so nested indexes are skipped whole: in "a[b[0]].c" the depth
      // goes 1, 2, 1, 0 and the walk resumes before the outer '['. With no matching '[' the chain
      // starts after the ']'.
      size_t k = b;
      while (k > 0) {
        char d = line[k - 1];
        if (d == ']') depth++;
        if (d == '[' && --depth == 0) break;
        k--;
      }
      if (k == 0) break;
      b = k - 1;
    } else {
      break;
    }
  }
  return b;
}

// Where `word` stands alone on the line.
std::optional<size_t> findWord(std::string_view line, std::string_view word) {
  // An empty word would match at every position.
  if (word.empty()) return std::nullopt;
  for (size_t at = line.find(word); at != std::string_view::npos; at = line.find(word, at + 1)) {
    bool left = at == 0 || !identChar(line[at - 1]);
    bool right = at + word.size() >= line.size() || !identChar(line[at + word.size()]);
    if (left && right) return at;
  }
  return std::nullopt;
}

// A member access of `name` on the line: ".name", "?.name" or "['name']"; the position of the
// access operator.
std::optional<size_t> findMember(std::string_view line, std::string_view name) {
  for (size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
    bool right = at + name.size() >= line.size() || !identChar(line[at + name.size()]);
    if (!right) continue;
    if (at > 0 && line[at - 1] == '.') return at - 1;
    if (at > 1 && (line[at - 1] == '\'' || line[at - 1] == '"') && line[at - 2] == '[') return at - 2;
  }
  return std::nullopt;
}

// Gives "" both when a delimiter is absent and when nothing lies between them; callers treat
// either as no match.
std::string between(std::string_view text, std::string_view open, std::string_view close) {
  size_t b = text.find(open);
  if (b == std::string_view::npos) return "";
  b += open.size();
  size_t e = text.find(close, b);
  if (e == std::string_view::npos) return "";
  return std::string(text.substr(b, e - b));
}

}  // namespace

// Ranks by distance between folded names, then by distance as spelled, then alphabetically, so the
// order doesn't depend on that of `names`. Returns at most `max` entries, possibly none.
std::vector<std::string> ClosestNames(std::string_view wanted, const std::vector<std::string>& names, size_t max) {
  std::string w = folded(wanted);
  struct Scored {
    size_t folded, raw;
    // Points into the caller's `names`, which stays unchanged while the scores are in use.
    const std::string* name;
  };
  std::vector<Scored> scored;
  // A name may be off by a third of its length (at least 2 edits) and still be the one meant.
  size_t limit = std::max<size_t>(2, w.size() / 3);
  for (const auto& n : names) {
    std::string f = folded(n);
    size_t d = EditDistance(w, f);
    // A prefix in either direction is kept however long the rest is. With "list" the limit is
    // max(2, 4 / 3) = 2, so "listMessages", 8 edits away, would otherwise be dropped; its score is
    // capped at 2.
    bool prefix = !w.empty() && (f.rfind(w, 0) == 0 || w.rfind(f, 0) == 0);
    if (d > limit && !prefix) continue;
    scored.push_back({prefix ? std::min(d, limit) : d, EditDistance(wanted, n), &n});
  }
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.folded != b.folded) return a.folded < b.folded;
    if (a.raw != b.raw) return a.raw < b.raw;
    return *a.name < *b.name;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < scored.size() && out.size() < max; i++) out.push_back(*scored[i].name);
  return out;
}

std::string MissingFunctionMessage(std::string_view ns, std::string_view name, const std::vector<std::string>& closest) {
  std::string m = std::string(ns) + "." + std::string(name) + " is not a function: namespace `" + std::string(ns) +
                  "` has no function `" + std::string(name) + "`";
  if (!closest.empty()) {
    m += "; did you mean ";
    for (size_t i = 0; i < closest.size(); i++) {
      // Three names read "ns.a, ns.b or ns.c?".
      if (i > 0) m += i + 1 == closest.size() ? " or " : ", ";
      m += std::string(ns) + "." + closest[i];
    }
    m += "?";
  } else {
    m += ".";
  }
  m += " Use search_docs to look up the functions of `" + std::string(ns) + "` and their payloads.";
  return m;
}

// Returns the first hint that applies, or "" when none does.
std::string FixHint(std::string_view lineText, std::string_view message, std::string_view exampleCall,
                    bool parseError) {
  size_t b = lineText.find_first_not_of(" \t");
  std::string_view line = b == std::string_view::npos ? std::string_view() : lineText.substr(b);
  auto startsWithWord = [&](std::string_view word) {
    // The character after the word is checked so that a line starting with `importData(` isn't
    // taken for an import.
    return line.rfind(word, 0) == 0 && (line.size() == word.size() || !identChar(line[word.size()]));
  };
  std::string call = exampleCall.empty() ? "namespace.function" : std::string(exampleCall);
  // Accepts the name with or without quotes, and only at the start of the message.
  auto undefinedName = [&](std::string_view name) {
    std::string quoted = "ReferenceError: '" + std::string(name) + "' is not defined";
    std::string bare = "ReferenceError: " + std::string(name) + " is not defined";
    return message.rfind(quoted, 0) == 0 || message.rfind(bare, 0) == 0;
  };
  if (startsWithWord("import") || undefinedName("require")) {
    return "SDK namespaces are globals here: call them directly, e.g. `" + call +
           "(...)`; import, require and export are not available.";
  }
  if (startsWithWord("export") || undefinedName("module") || undefinedName("exports")) {
    return "A script is not a module, so nothing can be exported: `return` the result instead.";
  }
  // `await` on the line isn't enough: without a parse error or a message mentioning it, an
  // unrelated runtime failure there would get this hint.
  if (findWord(line, "await") && (parseError || message.find("await") != std::string_view::npos)) {
    return "`await` works only inside an `async` function: mark the enclosing callback `async`, or use a "
           "for...of loop or `await Promise.all(items.map(async (x) => ...))`.";
  }
  return "";
}

std::string MissingConsoleMessage(std::string_view name) {
  return "console." + std::string(name) + " is not available here; use console.log";
}

// Returns the first line number in either form, or -1. A location with text before the colon or a
// column after the number is passed over.
int StackLine(std::string_view stack) {
  // "at f (:12)" for a frame, "at :12" for a syntax error.
  for (size_t at = stack.find(":"); at != std::string_view::npos; at = stack.find(":", at + 1)) {
    bool framed = at > 0 && stack[at - 1] == '(';
    bool bare = at >= 3 && stack.substr(at - 3, 3) == "at ";
    if (!framed && !bare) continue;
    size_t i = at + 1;
    int line = 0;
    bool digits = false;
    // The bound keeps `line` at 999999999 or less, so the multiplication can't overflow a 32-bit
    // int.
    while (i < stack.size() && std::isdigit(static_cast<unsigned char>(stack[i])) && line < 100000000) {
      line = line * 10 + (stack[i] - '0');
      digits = true;
      i++;
    }
    if (digits && framed && i < stack.size() && stack[i] == ')') return line;
    if (digits && bare && (i == stack.size() || stack[i] == '\n')) return line;
  }
  return -1;
}

// The result is a view into `source` and must not outlive it. A line out of range gives an empty
// view, just like a blank line.
std::string_view SourceLine(std::string_view source, int line) {
  if (line < 1) return {};
  size_t b = 0;
  for (int l = 1; l < line; l++) {
    b = source.find('\n', b);
    if (b == std::string_view::npos) return {};
    b++;
  }
  size_t e = source.find('\n', b);
  std::string_view out = source.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  return out;
}

// Expects the line with its indentation, since columns are counted from its start. Only the first
// matching branch runs; if it finds no position, the column is left out.
std::string LocateError(std::string message, int line, std::string_view lineText) {
  if (line < 1) return message;
  std::optional<size_t> column;
  std::string named;
  const std::string notFunction = " is not a function";
  if (std::string prop = between(message, "cannot read property '", "' of "); !prop.empty()) {
    // For property `items` on "x = res.data.items" the access is at offset 12 and the chain starts
    // at 4, giving "(res.data is undefined)" and column 5.
    if (auto at = findMember(lineText, prop)) {
      size_t b = chainStart(lineText, *at);
      std::string_view base = lineText.substr(b, *at - b);
      // For "res?.items" the chain text is "res?"; the '?' belongs to the operator.
      if (!base.empty() && base.back() == '?') base.remove_suffix(1);
      if (!base.empty()) {
        column = b;
        bool isNull = message.find("' of null") != std::string::npos;
        named = " (" + std::string(base) + (isNull ? " is null)" : " is undefined)");
      }
    }
  } else if (size_t nf = message.find(notFunction); nf != std::string::npos) {
    // "TypeError: name is not a function...": the expression ends with the member `name`.
    size_t b = message.rfind(' ', nf - 1);
    std::string expr = message.substr(b == std::string::npos ? 0 : b + 1, nf - (b == std::string::npos ? 0 : b + 1));
    std::string member = expr.substr(expr.rfind('.') == std::string::npos ? 0 : expr.rfind('.') + 1);
    if (auto at = findMember(lineText, member)) {
      size_t s = chainStart(lineText, *at);
      std::string_view chain = lineText.substr(s, *at - s);
      column = s;
      // "map is not a function" on "res.items.map(f)" becomes "res.items.map is not a function".
      // An expression that already has a dot, as from MissingFunctionMessage, keeps its text and
      // gains only a column.
      if (expr.find('.') == std::string::npos && !chain.empty()) {
        // The engine named the member only: name the whole expression.
        std::string full = std::string(chain) + "." + member;
        message.replace(b == std::string::npos ? 0 : b + 1, expr.size(), full);
      }
    }
  } else if (std::string method = between(message, "console.", " is not available"); !method.empty()) {
    if (auto at = findMember(lineText, method)) column = chainStart(lineText, *at);
  } else if (std::string name = between(message, "ReferenceError: ", " is not defined"); !name.empty()) {
    if (name.size() > 2 && name.front() == '\'' && name.back() == '\'') name = name.substr(1, name.size() - 2);
    column = findWord(lineText, name);
  } else if (message.rfind("SyntaxError: ", 0) == 0) {
    // The engine names no column: point at the keyword the error is most likely about.
    for (std::string_view word : {"await", "import", "export"})
      if ((column = findWord(lineText, word))) break;
  } else if (auto at = findWord(lineText, "throw")) {
    column = at;
  }
  std::string out = std::move(message) + named + "\n    at line " + std::to_string(line);
  // Offsets are 0-based and count bytes; the printed column is 1-based.
  if (column) out += ", column " + std::to_string(*column + 1);
  return out;
}

}  // namespace quivra::sandbox

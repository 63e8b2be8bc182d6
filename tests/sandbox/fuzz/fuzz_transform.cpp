// Fuzz target: the TypeScript transform never crashes, and whatever it accepts keeps every line
// on its line. Half the inputs are raw bytes, half a soup of TypeScript tokens chosen by them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "sandbox/ts_transform.h"
#include "sandbox/fuzz/fuzz_input.h"

namespace {

using quivra::sandbox::fuzz::Choices;

constexpr const char* kTokens[] = {
    "interface ", "type ", "enum ", "const enum ", "namespace ", "declare ", "abstract ",
    "class ", "implements ", "extends ", "constructor", "private ", "public ", "readonly ",
    "protected ", "override ", "static ", "async ", "await ", "function ", "return ", "let ",
    "const ", "var ", "import type ", "export type ", "export ", "as ", "as const", "satisfies ",
    "keyof ", "typeof ", "infer ", "is ", "asserts ", "unique symbol", "new ", "this", "super",
    "=>", "<", ">", "<T>", "<T, U extends string = 'a'>", ":", "?", "?.", "??", "!", "!.", "=",
    "{", "}", "(", ")", "[", "]", ",", ";", ".", "...", "|", "&", "+", "-", "*", "/", "`", "${",
    "'s'", "\"d\"", "0", "1.5", "10n", "x", "y", "T", "Pet", "number", "string", "boolean",
    "unknown", "never", "any", "void", "null", "undefined", "@dec ", "#priv", "get ", "set ",
    "if (", "else ", "for (", "of ", "in ", "try {", "catch (e) {", "finally {", "\n", " ",
    "// c\n", "/* c */", "/re+/g", "<div>", "x!: number;", "a?: string", "[k: string]: T;",
};

void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "transform fuzz: %s\n--- input (%zu bytes) ---\n%.*s\n---\n", what,
               input.size(), static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string source;
  if (size > 0 && (data[0] & 1)) {
    source.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    Choices c(data + (size > 0), size - (size > 0));
    while (!c.done() && source.size() < 8192) {
      source += kTokens[c.pick(std::size(kTokens))];
    }
  }
  // Some malformed sources stall the parser; they must end at the time limit like any other.
  auto r = quivra::sandbox::TransformTypeScript(source, std::chrono::milliseconds(100));
  if (r.errors.empty()) {
    auto lines = [](std::string_view s) { return std::count(s.begin(), s.end(), '\n'); };
    if (lines(r.code) != lines(source)) fail("accepted input changed its line count", source);
  } else {
    for (const auto& m : r.errors) {
      if (m.line < 1) fail("error without a line", source);
      (void)quivra::sandbox::FormatTransformMessage(m);
    }
  }
  return 0;
}

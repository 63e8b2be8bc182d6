/*
 * Pins how a script engine's bare error becomes a report that names the failing expression, its
 * place and a likely remedy. The functions under test take plain text and return text or numbers,
 * so no engine runs and no state passes between cases. Tables hold the expected strings. Most are
 * compared whole, so a changed space or bracket fails a case, while hints are compared by their
 * opening words.
 */
#include "sandbox/script_errors.h"

#include <gtest/gtest.h>

namespace quivra::sandbox {
namespace {

TEST(ScriptErrorsTest, ClosestNames) {
  const std::vector<std::string> names = {"get_item", "get_items", "list_orders", "create_order", "delete_item"};
  struct Case {
    const char* wanted;
    std::vector<std::string> want;
  } cases[] = {
      {"getItem", {"get_item", "get_items"}},
      {"GET_ITEM", {"get_item", "get_items"}},
      {"listOrder", {"list_orders"}},
      {"create", {"create_order"}},  // a prefix of the name
      {"refund", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    // Comparing vectors fixes the order as well as the content: for `getItem`, `get_item` has to
    // come before `get_items`.
    EXPECT_EQ(ClosestNames(c.wanted, names), c.want);
  }
  // Four names match "a" equally well, yet three come back: the list is capped. Which three is
  // left open.
  std::vector<std::string> many = {"a1", "a2", "a3", "a4"};
  EXPECT_EQ(ClosestNames("a", many).size(), 3u);
}

// Columns count from 1 and point at the start of the whole expression. In the first case `res`
// follows two blanks and `const n = `, so it starts at column 13. A line of -1 means unknown and
// leaves the message as it was.
TEST(ScriptErrorsTest, LocateError) {
  struct Case {
    const char* name;
    const char* message;
    int line;
    const char* lineText;
    const char* want;
  } cases[] = {
      {"member of undefined", "TypeError: cannot read property 'x' of undefined", 3, "  const n = res?.data.x + 1;",
       "TypeError: cannot read property 'x' of undefined (res?.data is undefined)\n    at line 3, column 13"},
      {"member of null by index", "TypeError: cannot read property 'id' of null", 2, "return rows[0]['id'];",
       "TypeError: cannot read property 'id' of null (rows[0] is null)\n    at line 2, column 8"},
      {"member named by the engine only", "TypeError: run is not a function", 1, "await api.jobs.run({});",
       "TypeError: api.jobs.run is not a function\n    at line 1, column 7"},
      {"undefined variable", "ReferenceError: totl is not defined", 4, "return totl * 2;",
       "ReferenceError: totl is not defined\n    at line 4, column 8"},
      {"nothing on the line to point at", "RangeError: Invalid array length", 5, "const a = new Array(n);",
       "RangeError: Invalid array length\n    at line 5"},
      {"no line", "Error: boom", -1, "", "Error: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocateError(c.message, c.line, c.lineText), c.want);
  }
}

TEST(ScriptErrorsTest, StackAndSourceLines) {
  // The first frame with a number wins, so the innermost call is reported; a native frame has none
  // and is passed over.
  EXPECT_EQ(StackLine("    at f (:12)\n    at __runner (:3)\n"), 12);
  EXPECT_EQ(StackLine("    at f (native)\n    at g (:7)\n"), 7);
  EXPECT_EQ(StackLine("no frames"), -1);
  EXPECT_EQ(StackLine("SyntaxError: expecting ';'\n    at :6"), 6);
  EXPECT_EQ(StackLine("ratio 3:4 (:x)"), -1);
  EXPECT_EQ(SourceLine("a\r\nb\n\nc", 2), "b");
  // A null `data()` tells a missing line from an empty one, which a comparison with "" could not.
  EXPECT_EQ(SourceLine("a\nb", 3).data(), nullptr);
  EXPECT_EQ(SourceLine("a\nb", 0).data(), nullptr);
}

TEST(ScriptErrorsTest, FixHintOnlyWhereTheErrorIsAboutTheHabit) {
  struct Case {
    const char* name;
    const char* lineText;
    const char* message;
    bool parseError;
    const char* want;  // start of the hint; empty: none
  } cases[] = {
      {"import", "  import x from 'y';", "SyntaxError: expecting '('", true, "SDK namespaces are globals here"},
      {"require", "const fs = require('fs');", "ReferenceError: 'require' is not defined", false,
       "SDK namespaces are globals here"},
      {"module.exports", "module.exports = r;", "ReferenceError: 'module' is not defined", false,
       "A script is not a module"},
      {"await in a callback", "  const p = await f();", "SyntaxError: expecting ';'", true, "`await` works only"},
      // A failed call awaited on the line is not a misplaced await, whatever its text says.
      {"an SDK failure on an await line", "const p = await f();", "SdkHttpError: ERROR SyntaxError in body", false, ""},
      {"a variable named like a keyword", "const imported = 1; x();", "TypeError: x is not a function", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hint = FixHint(c.lineText, c.message, "pets.get_pet", c.parseError);
    // The prefix check below would accept every hint for an empty `want`, since `rfind("", 0)` is
    // 0, so "no hint" needs an exact comparison.
    if (*c.want == 0) EXPECT_EQ(hint, "");
    else EXPECT_EQ(hint.rfind(c.want, 0), 0u) << hint;
  }
}

}  // namespace
}  // namespace quivra::sandbox

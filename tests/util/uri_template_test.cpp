/*
 * Tests URI templates in both directions: expanding variables into a URI and matching a URI back
 * into variables. Expansion and the round trip draw on one shared variable map, while the matching
 * tables carry their own expected values. Values are strings, lists or name/value pairs, and the
 * operator and modifier in each expression decide how they are joined, named and escaped. The
 * remaining tests fix what is refused, the plain-string interface and the positions in parse
 * errors.
 */
#include "util/uri_template.h"

#include <gtest/gtest.h>

namespace quivra::uritemplate {
namespace {

using V = Value;

// Pairs are a flat list in which names and values alternate, so keys holds three pairs, not six
// items. Their values are themselves separators, which shows where escaping applies. The name
// undef must not be added, because the expansion cases use it as the undefined variable.
std::map<std::string, Value> Vars() {
  return {
      {"var", V::Str("value")},
      {"hello", V::Str("Hello World!")},
      {"half", V::Str("50%")},
      {"empty", V::Str("")},
      {"path", V::Str("/foo/bar")},
      {"base", V::Str("http://example.com/home/")},
      {"x", V::Str("1024")},
      {"y", V::Str("768")},
      {"list", V::List({"red", "green", "blue"})},
      {"keys", V::Pairs({"semi", ";", "dot", ".", "comma", ","})},
      {"empty_keys", V::Pairs({})},
  };
}

// ASSERT macros need a function returning void, so this one records the failure and returns null.
// Callers must check the pointer before they dereference it.
std::shared_ptr<const Template> MustParse(std::string_view text) {
  auto t = Parse(text);
  EXPECT_TRUE(t.ok()) << text << ": " << (t.ok() ? "" : t.error().message());
  return t.ok() ? t.value() : nullptr;
}

// A star gives each item its own separator, and with the named operators its own name too: {;list}
// writes list= once, {;list*} three times. An undefined variable vanishes together with its
// separator, but an empty one stays: {?x,empty} would keep both names. Only the ; operator drops
// the equals sign for an empty value, while ? writes empty=.
TEST(UriTemplateTest, ExpandsEveryOperator) {
  struct Case {
    const char* tmpl;
    // A prefix length cuts the value before escaping: {/list*,path:4} takes /foo from /foo/bar and
    // then writes %2Ffoo. The + and # operators let reserved characters through but still escape
    // the percent sign, so 50% becomes 50%25.
    const char* want;
  } cases[] = {
      {"{var}", "value"},
      {"{hello}", "Hello%20World%21"},
      {"{half}", "50%25"},
      {"O{empty}X", "OX"},
      {"O{undef}X", "OX"},
      {"{x,y}", "1024,768"},
      {"?{x,empty}", "?1024,"},
      {"?{x,undef}", "?1024"},
      {"{var:3}", "val"},
      {"{var:30}", "value"},
      {"{list}", "red,green,blue"},
      {"{list*}", "red,green,blue"},
      {"{keys}", "semi,%3B,dot,.,comma,%2C"},
      {"{keys*}", "semi=%3B,dot=.,comma=%2C"},
      {"{+hello}", "Hello%20World!"},
      {"{+half}", "50%25"},
      {"{+path}/here", "/foo/bar/here"},
      {"{+base}index", "http://example.com/home/index"},
      {"{+keys}", "semi,;,dot,.,comma,,"},
      {"{#var}", "#value"},
      {"{#hello}", "#Hello%20World!"},
      {"{#path:6}/here", "#/foo/b/here"},
      {"{#keys*}", "#semi=;,dot=.,comma=,"},
      {"X{.var}", "X.value"},
      {"X{.x,y}", "X.1024.768"},
      {"X{.list}", "X.red,green,blue"},
      {"X{.list*}", "X.red.green.blue"},
      {"X{.keys*}", "X.semi=%3B.dot=..comma=%2C"},
      {"X{.empty_keys}", "X"},
      {"{/var,x}/here", "/value/1024/here"},
      {"{/list*,path:4}", "/red/green/blue/%2Ffoo"},
      {"{/keys*}", "/semi=%3B/dot=./comma=%2C"},
      {"{;x,y,empty}", ";x=1024;y=768;empty"},
      {"{;hello:5}", ";hello=Hello"},
      {"{;list}", ";list=red,green,blue"},
      {"{;list*}", ";list=red;list=green;list=blue"},
      {"{;keys*}", ";semi=%3B;dot=.;comma=%2C"},
      {"{?x,y,empty}", "?x=1024&y=768&empty="},
      {"{?list*}", "?list=red&list=green&list=blue"},
      {"{?keys*}", "?semi=%3B&dot=.&comma=%2C"},
      {"?fixed=yes{&x}", "?fixed=yes&x=1024"},
      {"{&var:3}", "&var=val"},
  };
  auto vars = Vars();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    auto t = MustParse(c.tmpl);
    ASSERT_TRUE(t);
    EXPECT_EQ(ExpandValues(*t, vars), c.want);
  }
}

// Where a split is ambiguous, the earlier variable takes as much as it can: {base}.{ext} on
// file.tar.gz gives file.tar and gz. Names in a query may come in any order or be left out. A
// prefix limit counts characters, not bytes, so two escaped two-byte characters fit {var:2}.
TEST(UriTemplateTest, MatchesEveryOperatorAndModifier) {
  struct Case {
    const char* name;
    const char* tmpl;
    const char* uri;
    // A variable the URI leaves out is absent from the map, while ?q= yields an empty string. A
    // star with a single item still gives a list, as files/a does for seg.
    std::map<std::string, Value> want;
  } cases[] = {
      {"simple", "file:///docs/{name}", "file:///docs/read%20me.md", {{"name", V::Str("read me.md")}}},
      {"two simple", "users/{id}/posts/{pid}", "users/7/posts/9", {{"id", V::Str("7")}, {"pid", V::Str("9")}}},
      {"simple list", "{list}", "red,green,blue", {{"list", V::List({"red", "green", "blue"})}}},
      {"simple pairs", "{keys*}", "a=1,b=2", {{"keys", V::Pairs({"a", "1", "b", "2"})}}},
      {"comma separated", "{x,y}", "1024,768", {{"x", V::Str("1024")}, {"y", V::Str("768")}}},
      {"trailing undefined", "{x,y}", "1024", {{"x", V::Str("1024")}}},
      {"backtracking", "{base}.{ext}", "file.tar.gz", {{"base", V::Str("file.tar")}, {"ext", V::Str("gz")}}},
      {"reserved", "file:///{+path}", "file:///a/b/c.txt", {{"path", V::Str("a/b/c.txt")}}},
      {"reserved then literal", "{+path}/here", "/foo/bar/here", {{"path", V::Str("/foo/bar")}}},
      {"fragment", "page{#frag}", "page#sec/1", {{"frag", V::Str("sec/1")}}},
      {"label", "X{.var}", "X.value", {{"var", V::Str("value")}}},
      {"label dots kept", "file{.ext}", "file.tar.gz", {{"ext", V::Str("tar.gz")}}},
      {"label explode", "X{.list*}", "X.red.green.blue", {{"list", V::List({"red", "green", "blue"})}}},
      {"path", "{/var,x}/here", "/value/1024/here", {{"var", V::Str("value")}, {"x", V::Str("1024")}}},
      {"path explode", "files{/seg*}", "files/a/b/c", {{"seg", V::List({"a", "b", "c"})}}},
      {"path explode pairs", "{/keys*}", "/semi=%3B/dot=.", {{"keys", V::Pairs({"semi", ";", "dot", "."})}}},
      {"path explode one", "files{/seg*}", "files/a", {{"seg", V::List({"a"})}}},
      {"path undefined", "files{/seg*}", "files", {}},
      {"matrix", "{;x,y,empty}", ";x=1024;y=768;empty", {{"x", V::Str("1024")}, {"y", V::Str("768")}, {"empty", V::Str("")}}},
      {"matrix list", "{;list}", ";list=red,green,blue", {{"list", V::List({"red", "green", "blue"})}}},
      {"matrix explode", "{;list*}", ";list=red;list=green", {{"list", V::List({"red", "green"})}}},
      {"query", "/search{?q,limit}", "/search?q=hello%20world&limit=5",
       {{"q", V::Str("hello world")}, {"limit", V::Str("5")}}},
      {"query any order", "/search{?q,limit}", "/search?limit=5&q=a", {{"q", V::Str("a")}, {"limit", V::Str("5")}}},
      {"query partial", "/search{?q,limit}", "/search?limit=5", {{"limit", V::Str("5")}}},
      {"query absent", "/search{?q,limit}", "/search", {}},
      {"query empty value", "{?q}", "?q=", {{"q", V::Str("")}}},
      {"query explode list", "{?list*}", "?list=red&list=green", {{"list", V::List({"red", "green"})}}},
      {"query explode pairs", "{?params*}", "?a=1&b=2", {{"params", V::Pairs({"a", "1", "b", "2"})}}},
      {"continuation", "?fixed=yes{&x}", "?fixed=yes&x=1024", {{"x", V::Str("1024")}}},
      {"prefix fits", "{var:3}", "val", {{"var", V::Str("val")}}},
      {"prefix counts characters", "{var:2}", "%C3%A9%C3%A9", {{"var", V::Str("\xC3\xA9\xC3\xA9")}}},
      {"repeated variable", "{x}/{x}", "a/a", {{"x", V::Str("a")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = MustParse(c.tmpl);
    ASSERT_TRUE(t);
    std::map<std::string, Value> got;
    ASSERT_TRUE(MatchValues(*t, c.uri, &got));
    EXPECT_EQ(got, c.want);
  }
}

// A simple or path variable does not match an unescaped slash, and a value longer than its prefix
// limit is refused, not cut. Query parameters need an equals sign, although the ; operator accepts
// a bare name for an empty value in the table above.
TEST(UriTemplateTest, RefusesUrisThatDoNotMatch) {
  struct Case {
    const char* name;
    const char* tmpl;
    const char* uri;
  } cases[] = {
      {"other literal", "users/{id}", "groups/7"},
      {"slash in simple value", "file:///docs/{name}", "file:///docs/a/b"},
      {"slash in path segment", "{/var}", "/a/b"},
      {"prefix too long", "{var:3}", "value"},
      {"repeated variable differs", "{x}/{x}", "a/b"},
      {"unknown query name", "{?q}", "?other=1"},
      {"query without value", "{?q}", "?q"},
      {"trailing text", "users/{id}", "users/7/extra"},
      {"missing literal", "a{x}b", "a1"},
      {"bad escape", "{x}", "%zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = MustParse(c.tmpl);
    ASSERT_TRUE(t);
    std::map<std::string, Value> got;
    EXPECT_FALSE(MatchValues(*t, c.uri, &got));
  }
}

TEST(UriTemplateTest, MatchGivesJoinedTexts) {
  auto t = MustParse("files{/seg*}{?q}");
  ASSERT_TRUE(t);
  std::map<std::string, std::string> got;
  ASSERT_TRUE(Match(*t, "files/a/b?q=x%2Cy", &got));
  // List items are joined with commas after unescaping, so an escaped comma inside q looks just
  // like a list separator in this form.
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"seg", "a,b"}, {"q", "x,y"}}));
}

TEST(UriTemplateTest, ExpansionMatchesBack) {
  // No template here has a prefix length, since a shortened value could not come back equal to the
  // full one.
  const char* templates[] = {"{var}/{x}", "{+path}/here", "X{.var}", "{/var,x}", "{;x,y}", "{?x,y}", "{#hello}",
                             "{?list*}", "{/list*}", "{;keys*}"};
  auto vars = Vars();
  for (const char* tmpl : templates) {
    SCOPED_TRACE(tmpl);
    auto t = MustParse(tmpl);
    ASSERT_TRUE(t);
    std::string uri = ExpandValues(*t, vars);
    std::map<std::string, Value> got;
    ASSERT_TRUE(MatchValues(*t, uri, &got)) << uri;
    for (const auto& [name, value] : got) EXPECT_EQ(value, vars.at(name)) << name;
    // The loop above checks only the variables that were found; comparing the counts catches one
    // that got lost.
    EXPECT_EQ(got.size(), Varnames(*t).size());
  }
}

TEST(UriTemplateTest, RawAndVarnames) {
  auto t = MustParse("file:///{dir}/{name}{?q,dir}");
  ASSERT_TRUE(t);
  EXPECT_EQ(Raw(*t), "file:///{dir}/{name}{?q,dir}");
  // dir occurs in two expressions but is listed once.
  EXPECT_EQ(Varnames(*t), (std::vector<std::string>{"dir", "name", "q"}));
  // q has no value, so dir becomes the first query parameter and follows the question mark
  // directly.
  EXPECT_EQ(Expand(*t, {{"dir", "a b"}, {"name", "n"}}), "file:///a%20b/n?dir=a%20b");
}

// Positions count from 0, unlike the columns of the text template errors. An unclosed expression
// is reported at its opening brace: in a{b{c} that is the outer one at 1. A bad prefix length is
// reported at its first digit, which is 5 in {var:0}.
TEST(UriTemplateTest, ParseErrorsCarryPositions) {
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"abc{", "unclosed expression at position 3"},
      {"a{b{c}", "unclosed expression at position 1"},
      {"a}", "unexpected \"}\" at position 1"},
      {"{}", "invalid variable name at position 1"},
      {"{=var}", "reserved operator \"=\" at position 1"},
      {"{var:0}", "invalid prefix length at position 5"},
      {"{var:10000}", "invalid prefix length at position 5"},
      {"{va r}", "unexpected \" \" at position 3"},
      {"{var*:3}", "unexpected \":\" at position 5"},
      {"{a,}", "invalid variable name at position 3"},
      {"a b", "invalid character \" \" at position 1"},
      {"%zz", "invalid percent-encoding at position 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    auto t = Parse(c.tmpl);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), c.want);
  }
}

}  // namespace
}  // namespace quivra::uritemplate

/*
 * Runs SerializeParam over a table of styles, explode flags, JSON values and locations, and
 * compares the text or the error message with the expected one. Each row of the table is parsed
 * and serialized by itself, so rows share no state and their order is free. The second test leaves
 * exact output aside: it puts one item with a space through the seven styles it lists, and checks
 * how that space comes out in the query, a header and the path.
 */
#include "backends/http/param_serializer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace quivra::backends::http {
namespace {

namespace json = boost::json;
using L = ParamLocation;

constexpr const char* kPrim = R"("blue")";
constexpr const char* kList = R"(["blue","black","brown"])";
// Members are written R, G, B while the rows expect B, G, R: the output is ordered by member name,
// and a serializer that kept the input order would fail here.
constexpr const char* kObj = R"({"R":100,"G":200,"B":150})";

// One row of the table. The flag for failure comes last and has a default, so a row that expects
// output can leave it out, while a row that expects an error must spell out true.
struct Case {
  const char* style;
  bool explode;
  const char* value;
  L location;
  const char* want;  // output, or the error text when `fails`
  bool fails = false;
};

// The OpenAPI style-example table for the parameter "color", plus the styles' failures.
const Case kStyles[] = {
    {"simple", false, kPrim, L::Path, "blue"},
    {"simple", false, kList, L::Path, "blue,black,brown"},
    {"simple", false, kObj, L::Path, "B,150,G,200,R,100"},
    {"simple", true, kPrim, L::Header, "blue"},
    {"simple", true, kList, L::Header, "blue,black,brown"},
    {"simple", true, kObj, L::Header, "B=150,G=200,R=100"},
    {"label", false, kPrim, L::Path, ".blue"},
    {"label", false, kList, L::Path, ".blue,black,brown"},
    {"label", false, kObj, L::Path, ".B,150,G,200,R,100"},
    {"label", true, kPrim, L::Path, ".blue"},
    {"label", true, kList, L::Path, ".blue.black.brown"},
    {"label", true, kObj, L::Path, ".B=150.G=200.R=100"},
    {"matrix", false, kPrim, L::Path, ";color=blue"},
    {"matrix", false, kList, L::Path, ";color=blue,black,brown"},
    {"matrix", false, kObj, L::Path, ";color=B,150,G,200,R,100"},
    {"matrix", true, kPrim, L::Path, ";color=blue"},
    {"matrix", true, kList, L::Path, ";color=blue;color=black;color=brown"},
    {"matrix", true, kObj, L::Path, ";B=150;G=200;R=100"},
    {"form", false, kPrim, L::Query, "color=blue"},
    {"form", false, kList, L::Query, "color=blue,black,brown"},
    {"form", false, kObj, L::Query, "color=B,150,G,200,R,100"},
    {"form", true, kPrim, L::Cookie, "color=blue"},
    {"form", true, kList, L::Query, "color=blue&color=black&color=brown"},
    {"form", true, kObj, L::Query, "B=150&G=200&R=100"},
    {"spaceDelimited", false, kList, L::Query, "color=blue black brown"},
    {"spaceDelimited", true, kList, L::Query, "color=blue&color=black&color=brown"},
    {"spaceDelimited", false, kObj, L::Query, "color=B,150,G,200,R,100"},
    {"spaceDelimited", false, kPrim, L::Query, "unsupported style 'spaceDelimited'", true},
    {"pipeDelimited", false, kList, L::Query, "color=blue|black|brown"},
    {"pipeDelimited", true, kList, L::Query, "color=blue&color=black&color=brown"},
    {"pipeDelimited", true, kPrim, L::Query, "unsupported style 'pipeDelimited'", true},
    {"deepObject", true, kObj, L::Query, "color[B]=150&color[G]=200&color[R]=100"},
    {"deepObject", true, R"({"a":{"b":1}})", L::Query, "color[a][b]=1"},
    {"deepObject", false, kObj, L::Query, "deepObject parameters must be exploded", true},
    {"deepObject", false, kList, L::Query, "deepObjects must be exploded", true},
    {"deepObject", true, kPrim, L::Query, "unsupported style 'deepObject'", true},
    {"fancy", false, kList, L::Query, "unsupported style 'fancy'", true},
    {"fancy", false, kObj, L::Query, "unsupported style 'fancy'", true},
    {"form", false, R"({"a":{"b":1}})", L::Query, "nested objects are not supported in parameter color", true},
    {"simple", false, "[[1]]", L::Path, "nested arrays and objects are not supported in array parameters", true},
    // Item texts.
    {"simple", false, "1e21", L::Header, "1000000000000000000000"},
    {"simple", false, "0.000001", L::Header, "0.000001"},
    {"simple", false, "-2.5", L::Header, "-2.5"},
    {"simple", false, "42", L::Header, "42"},
    {"simple", false, "[true,false,3]", L::Header, "true,false,3"},
    // Escaping by location: items only, never prefixes and separators.
    {"simple", false, R"("a b/c;d,e?f$&+:=@~")", L::Path, "a%20b%2Fc%3Bd%2Ce%3Ff$&+:=@~"},
    {"form", false, R"("a b/c;d,e?f$&+:=@~")", L::Query, "color=a+b%2Fc%3Bd%2Ce%3Ff%24%26%2B%3A%3D%40~"},
    {"simple", false, R"("a b/c;d,e?f")", L::Header, "a b/c;d,e?f"},
    // Cookie values are escaped, so a value can never end its cookie or start another.
    {"form", false, R"("a b;c")", L::Cookie, "color=a%20b%3Bc"},
    {"form", true, R"("x&admin=1")", L::Cookie, "color=x%26admin%3D1"},
    {"simple", false, R"("..")", L::Path, "path parameter color must not be \"..\"", true},
    {"simple", false, R"(".")", L::Path, "path parameter color must not be \".\"", true},
    {"label", false, R"("..")", L::Path, "..."},
    {"simple", false, R"("a/..")", L::Path, "a%2F.."},
    {"label", false, R"(["a b","c/d"])", L::Path, ".a%20b,c%2Fd"},
    {"matrix", true, R"({"k y":"v/w"})", L::Path, ";k%20y=v%2Fw"},
    {"deepObject", true, R"({"k y":"v&w"})", L::Query, "color[k+y]=v%26w"},
    {"simple", false, R"("é")", L::Path, "%C3%A9"},
};

TEST(ParamSerializerTest, StylesLocationsAndValueKinds) {
  for (const auto& c : kStyles) {
    // Rows have no names, so a failure is traced by its inputs. The location appears as the number
    // of its enumerator.
    SCOPED_TRACE(std::string(c.style) + (c.explode ? " explode " : " ") + c.value + " loc " +
                 std::to_string(static_cast<int>(c.location)));
    // The parameter name is fixed to "color", and the expected outputs and error texts that
    // contain it depend on that. A row with malformed JSON throws here, which ends the test before
    // the later rows run.
    auto got = SerializeParam(c.style, c.explode, "color", json::parse(c.value), c.location);
    if (c.fails) {
      // ASSERT ends the whole test at the first row with the wrong outcome, because error() and
      // *got below are meaningful for one outcome each. The EXPECT checks let the loop go on to
      // the next row.
      ASSERT_FALSE(got.ok());
      // The whole message is compared, not a fragment, so rewording an error means changing its
      // row too.
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ParamSerializerTest, EveryStyleInEveryLocation) {
  // Query escaping applies to every style's items in the query, and never in headers and cookies.
  const char* styles[] = {"simple", "label", "matrix", "form", "spaceDelimited", "pipeDelimited", "deepObject"};
  for (const char* style : styles) {
    for (bool explode : {false, true}) {
      // A single item keeps item separators out of the result, so the searches below see only the
      // item's own escaping.
      auto q = SerializeParam(style, explode, "p", json::parse(R"(["x y"])"), L::Query);
      auto h = SerializeParam(style, explode, "p", json::parse(R"(["x y"])"), L::Header);
      auto p = SerializeParam(style, explode, "p", json::parse(R"(["x y"])"), L::Path);
      SCOPED_TRACE(std::string(style) + (explode ? " explode" : ""));
      // Whether a style accepts an array must not depend on the location: what is refused in the
      // query must be refused in a header and in the path.
      ASSERT_EQ(q.ok(), h.ok());
      ASSERT_EQ(q.ok(), p.ok());
      // Some combinations refuse arrays, as deepObject without explode does in the table above.
      // They have no text to look at.
      if (!q.ok()) continue;
      // The text is searched rather than compared because styles add their own prefixes. In the
      // path, label gives ".x%20y" and matrix gives ";p=x%20y", and both contain the escaped item.
      EXPECT_NE(q->find("x+y"), std::string::npos) << *q;
      EXPECT_NE(h->find("x y"), std::string::npos) << *h;
      EXPECT_NE(p->find("x%20y"), std::string::npos) << *p;
    }
  }
}

}  // namespace
}  // namespace quivra::backends::http

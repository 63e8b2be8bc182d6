/*
 * Checks the JSON writer's key order, escaping and indentation as exact strings. SerializedSize is
 * held against Boost.JSON's own serializer instead, so that test compares lengths and not text.
 */
#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

namespace quivra {
namespace {

TEST(JsonWriterTest, SortedHtmlEscaped) {
  auto v = boost::json::parse(R"({"b":1,"a":"<x>&","c":[1.5,2.0,null,true]})");
  // Without options the keys keep their input order and HTML characters stay as they are. In both
  // forms 2.0 is written as 2.
  EXPECT_EQ(WriteJson(v, {.sort_keys = true, .html_escape = true}),
            R"({"a":"\u003cx\u003e\u0026","b":1,"c":[1.5,2,null,true]})");
  EXPECT_EQ(WriteJson(v), R"({"b":1,"a":"<x>&","c":[1.5,2,null,true]})");
}

TEST(JsonWriterTest, Escapes) {
  std::string out;
  // The explicit length of 7 covers a, newline, 0x01, the three bytes of U+2028 and a stray 0xff.
  // The stray byte comes out as U+FFFD, whose UTF-8 form is EF BF BD.
  AppendJsonString(out, std::string("a\n\x01\xe2\x80\xa8\xff", 7), false);
  EXPECT_EQ(out, "\"a\\n\\u0001\\u2028\xEF\xBF\xBD\"");
  // Runs of plain text between escapes; DEL and, without HTML escaping, '<' stay as they are.
  out.clear();
  AppendJsonString(out, "plain \"quoted\" back\\slash\x7f<tag> é\ttab", false);
  EXPECT_EQ(out, "\"plain \\\"quoted\\\" back\\\\slash\x7f<tag> é\\ttab\"");
  // The text already in out must survive, since AppendJsonString adds to the string and does not
  // replace it.
  out = "prefix:";
  AppendJsonString(out, "a<b&c>d", true);
  EXPECT_EQ(out, "prefix:\"a\\u003cb\\u0026c\\u003ed\"");
}

TEST(JsonWriterTest, Indent) {
  auto v = boost::json::parse(R"({"a":[1,{}],"b":{}})");
  // Empty objects stay on one line even when indenting.
  EXPECT_EQ(WriteJson(v, {.indent = "  "}), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {}\n}");
}

TEST(JsonWriterTest, SerializedSizeIsTheSerializerLength) {
  std::string controls;
  for (int c = 0; c < 0x20; c++) controls += static_cast<char>(c);
  // The values cover the integer limits, doubles, each control character and nested containers.
  // Boost writes 1.5 as 1.5E0, so the size expected here can differ from the length of WriteJson's
  // output.
  boost::json::value cases[] = {
      nullptr, true, false, 0, -12345678901234, std::numeric_limits<uint64_t>::max(), 1.5, 1e300, -0.0,
      boost::json::string(controls + "\"\\/\x7f é \xe2\x80\xa8 \xff"),
      boost::json::parse(R"({"a":[1,{},[],"x\ny"],"\"k\"":{"b":null,"c":[true,false,2.25]}})"),
      boost::json::array{}, boost::json::object{},
  };
  for (const auto& v : cases) {
    SCOPED_TRACE(boost::json::serialize(v));
    EXPECT_EQ(SerializedSize(v), boost::json::serialize(v).size());
  }
}

}  // namespace
}  // namespace quivra

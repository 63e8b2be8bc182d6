/*
 * Pins the exact text that the number, string and JSON value formatters produce, mostly at the
 * boundaries where the notation changes. It also covers the ASCII case helpers.
 */
#include "util/format.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace quivra {
namespace {

TEST(FormatTest, JsonNumbers) {
  // Plain notation holds from 1e-6 up to below 1e21, and exponents outside that range are not
  // zero-padded: 1e-7, not 1e-07.
  struct Case { double in; const char* want; } cases[] = {
      {0, "0"}, {1, "1"}, {-3, "-3"}, {1.5, "1.5"}, {0.1, "0.1"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1e-6, "0.000001"}, {1e-7, "1e-7"}, {123456789.25, "123456789.25"},
      {2.5e-8, "2.5e-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatJsonNumber(c.in), c.want);
  }
}

TEST(FormatTest, NumberV) {
  // The threshold is the decimal exponent at which large numbers switch notation. With 6, 999999
  // (exponent 5) stays plain and 1e6 becomes 1e+06. Small numbers switch below 0.0001 even with a
  // threshold of 21.
  struct Case { double in; int threshold; const char* want; } cases[] = {
      {1e6, 6, "1e+06"}, {999999, 6, "999999"}, {2.5e-5, 21, "2.5e-05"}, {0.0001, 21, "0.0001"},
      {1e6, 21, "1000000"}, {1e21, 21, "1e+21"}, {3.25, 6, "3.25"}, {-1234567, 6, "-1.234567e+06"},
      {0, 6, "0"}, {100, 21, "100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatNumberV(c.in, c.threshold), c.want);
  }
}

TEST(FormatTest, FAndQuote) {
  EXPECT_EQ(FormatF(1.5), "1.500000");
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote("héllo"), "\"héllo\"");
  // 0xff is not valid UTF-8 and is escaped as a byte, whereas the valid é above is kept.
  EXPECT_EQ(Quote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
  EXPECT_EQ(Quote("\xe2\x80\xa8"), "\"\\u2028\"");
}

TEST(FormatTest, ValueV) {
  auto v = boost::json::parse(R"({"b":[1,2.5,null,"x y"],"a":{"n":1000000,"t":true}})");
  // Map keys come out sorted, although b precedes a in the input.
  EXPECT_EQ(FormatValueV(v, 21, IntegerForm::kExact), "map[a:map[n:1000000 t:true] b:[1 2.5 <nil> x y]]");
  EXPECT_EQ(FormatValueV(v, 6, IntegerForm::kNumber), "map[a:map[n:1e+06 t:true] b:[1 2.5 <nil> x y]]");
  // kExactAtTop spares only a value that is itself the integer. Inside an array the same number
  // follows the threshold.
  EXPECT_EQ(FormatValueV(boost::json::value(1000000), 6, IntegerForm::kExactAtTop), "1000000");
  EXPECT_EQ(FormatValueV(boost::json::parse("[1000000]"), 6, IntegerForm::kExactAtTop), "[1e+06]");
}

TEST(FormatTest, Case) {
  EXPECT_TRUE(EqualsFold("hostName", "HOSTNAME"));
  EXPECT_FALSE(EqualsFold("host", "hostName"));
  EXPECT_EQ(ToUpper("get"), "GET");
}

}  // namespace
}  // namespace quivra

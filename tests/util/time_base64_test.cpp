/*
 * Checks RFC 3339 time and Base64 conversions in both directions, with tables of valid pairs
 * followed by lists of inputs the parsers must refuse.
 */
#include <gtest/gtest.h>

#include "util/base64.h"
#include "util/time_format.h"

namespace quivra {
namespace {

TEST(TimeFormat, Rfc3339WithFractionsAndZones) {
  using namespace std::chrono;
  struct {
    SysTime t;
    std::string text;
  } cases[] = {
      {SysTime(seconds(0)), "1970-01-01T00:00:00Z"},
      {SysTime(seconds(1700000000)), "2023-11-14T22:13:20Z"},
      {SysTime(seconds(1700000000)) + milliseconds(500), "2023-11-14T22:13:20.5Z"},
      {SysTime(seconds(1700000000)) + nanoseconds(1), "2023-11-14T22:13:20.000000001Z"},
      {SysTime(seconds(951782400)), "2000-02-29T00:00:00Z"},
      {SysTime(seconds(-1)), "1969-12-31T23:59:59Z"},
  };
  // Formatting drops trailing zeros of the fraction, so 500 ms becomes .5, and the same text must
  // parse back to the same instant.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatRfc3339Nano(c.t), c.text);
    EXPECT_EQ(ParseRfc3339(c.text), c.t);
  }
  // The offset is subtracted: 23:13:20.5 at +01:00 is 22:13:20.5 in UTC.
  EXPECT_EQ(ParseRfc3339("2023-11-14T23:13:20.5+01:00"), SysTime(seconds(1700000000)) + milliseconds(500));
  EXPECT_EQ(ParseRfc3339("2023-11-14T21:13:20-01:00"), SysTime(seconds(1700000000)));
  // The zone is mandatory, a dot needs digits after it, and years 1 and 9999 are refused although
  // well formed.
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z", "2023-11-14T22:13:20.Z",
                          "2023-11-14T22:13:20Zjunk", "0001-01-01T00:00:00Z", "9999-01-01T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRfc3339(bad).has_value());
  }
}

TEST(Base64, StandardAndUrlForms) {
  struct {
    // The bytes fb ff split into the six-bit values 62, 63 and 60, which covers both characters
    // where the alphabets differ.
    std::string bytes, standard, url;
  } cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"}, {"\xfb\xff", "+/8=", "-_8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(Base64Encode(c.bytes), c.standard);
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.url);
    EXPECT_EQ(Base64Decode(c.standard), c.bytes);
  }
  // Covers incomplete padding, a character outside the alphabet and data after padding.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zg=a"}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace quivra

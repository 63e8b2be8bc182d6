#pragma once
// Number and text forms that outputs must match exactly. One helper per form.
#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

namespace quivra {

// JSON number: integral values without a fraction, others in the shortest form that reads back
// exactly; exponent form (1e-7, 1e+21) below 1e-6 or from 1e21 on.
std::string FormatJsonNumber(double v);

// "%v" of a number: shortest digits; exponent form ("1e+06", "2.5e-05") when the decimal
// exponent is below -4 or at least `exp_threshold` (templates use 6, console output 21).
std::string FormatNumberV(double v, int exp_threshold = 21);

// How "%v" prints whole numbers held as integers.
enum class IntegerForm {
  kExact,       // always as integers
  kNumber,      // like every other number (so 1000000 reads 1e+06 with threshold 6)
  kExactAtTop,  // exactly at the top level, like other numbers inside lists and maps
};

// "%v" of a JSON value: null as <nil>, texts unquoted, lists as [a b], objects as map[k:v ...]
// sorted by key, numbers by FormatNumberV with `expThreshold`.
void AppendValueV(std::string& out, const boost::json::value& v, int expThreshold, IntegerForm ints);
std::string FormatValueV(const boost::json::value& v, int expThreshold, IntegerForm ints);

// "%f": six decimals.
std::string FormatF(double v);

// "%q": double-quoted with backslash escapes; printable Unicode is kept, invalid UTF-8 is \x escaped.
std::string Quote(std::string_view s);

// Case-insensitive ASCII comparison and lower-casing.
bool EqualsFold(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Text safe inside HTML content and quoted attribute values.
std::string HtmlEscape(std::string_view s);

}  // namespace quivra

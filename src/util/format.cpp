/*
 * Turns numbers, JSON values and strings into text. Finite numbers are split into shortest digits
 * and a decimal exponent, then laid out in plain or exponent form by the limits of the calling
 * function; FormatF instead prints six fixed decimals. JSON values are written recursively into
 * one output string, using the same number layout. The remaining functions quote, escape and
 * change or compare case, working on bytes except where Quote decodes UTF-8.
 */
#include "util/format.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "util/utf8.h"

namespace quivra {
namespace {

// Shortest round-trip digits and decimal exponent: v = 0.d1d2d3... * 10^point.
struct Digits {
  std::string digits;  // without sign, no leading zeros
  int point = 0;       // position of the decimal point relative to the digits
  bool negative = false;
};

// Takes a finite value. 1234.5 prints as "1.2345e+03", which gives digits "12345" and point 4.
Digits ShortestDigits(double v) {
  Digits d;
  char buf[64];
  // Without a precision argument, to_chars writes the fewest digits that read back as the same
  // double; 64 bytes are ample for that.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  size_t i = 0;
  if (s[0] == '-') {
    d.negative = true;
    i = 1;
  }
  size_t e = s.find('e');
  std::string mant = s.substr(i, e - i);
  int exp = std::atoi(s.c_str() + e + 1);
  for (char c : mant)
    if (c != '.') d.digits += c;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Scientific form has one digit before the point, whereas `point` counts from before the first
  // digit, hence the 1.
  d.point = exp + 1;
  return d;
}

// Writes d1.d2d3...e±N; with `two_digit_exp` a one-digit exponent gets a leading zero, so 1e-7
// reads "1e-07" instead of "1e-7".
std::string ExpForm(const Digits& d, bool two_digit_exp) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  int exp = d.point - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  int a = std::abs(exp);
  if (two_digit_exp && a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

// Three cases by where the point falls: digits "12" with point -3 give "0.00012", with point 4
// "1200", and with point 1 "1.2".
std::string PlainForm(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  const std::string& ds = d.digits;
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += ds;
  } else if (static_cast<size_t>(d.point) >= ds.size()) {
    out += ds;
    out.append(static_cast<size_t>(d.point) - ds.size(), '0');
  } else {
    out += ds.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += ds.substr(static_cast<size_t>(d.point));
  }
  return out;
}

std::string NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

std::string FormatJsonNumber(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  // Zero has to be answered before the size test below, which would send it to the exponent form
  // as "0e+0".
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  double a = std::fabs(v);
  Digits d = ShortestDigits(v);
  // Plain form covers 1e-6 up to but not including 1e21; outside it 1e21 becomes "1e+21".
  if (a < 1e-6 || a >= 1e21) return ExpForm(d, false);
  return PlainForm(d);
}

std::string FormatNumberV(double v, int exp_threshold) {
  if (!std::isfinite(v)) return NonFinite(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  Digits d = ShortestDigits(v);
  int exp = d.point - 1;
  // The exponent decides, not the digit count: with a threshold of 6, 123456 stays plain and
  // 1000000 becomes "1e+06".
  if (exp < -4 || exp >= exp_threshold) return ExpForm(d, true);
  return PlainForm(d);
}

namespace {

// `top` is true just for the value the caller passed in; nested calls pass false, so kExactAtTop
// stops applying inside arrays and objects. Recursion is as deep as the value is nested.
void AppendV(std::string& out, const boost::json::value& v, int threshold, IntegerForm ints, bool top) {
  bool exact = ints == IntegerForm::kExact || (ints == IntegerForm::kExactAtTop && top);
  switch (v.kind()) {
    case boost::json::kind::null: out += "<nil>"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64:
      // Without the exact form an integer goes through double: 1000000 may print as "1e+06", and
      // magnitudes above 2^53 can lose their last digits.
      out += exact ? std::to_string(v.get_int64()) : FormatNumberV(static_cast<double>(v.get_int64()), threshold);
      return;
    case boost::json::kind::uint64:
      out += exact ? std::to_string(v.get_uint64()) : FormatNumberV(static_cast<double>(v.get_uint64()), threshold);
      return;
    case boost::json::kind::double_: out += FormatNumberV(v.get_double(), threshold); return;
    // Strings go in unquoted and unescaped, so the text 1 and the number 1 look alike in the
    // output.
    case boost::json::kind::string: out.append(v.get_string().data(), v.get_string().size()); return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        AppendV(out, e, threshold, ints, false);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      // Sorting by key makes the output independent of member order: {"b":1,"a":[1,2]} gives
      // map[a:[1 2] b:1]. Pointers are sorted, so members are not copied.
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (auto* kv : members) {
        if (!first) out += ' ';
        first = false;
        out.append(kv->key().data(), kv->key().size());
        out += ':';
        AppendV(out, kv->value(), threshold, ints, false);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

void AppendValueV(std::string& out, const boost::json::value& v, int expThreshold, IntegerForm ints) {
  AppendV(out, v, expThreshold, ints, true);
}

std::string FormatValueV(const boost::json::value& v, int expThreshold, IntegerForm ints) {
  std::string out;
  AppendV(out, v, expThreshold, ints, true);
  return out;
}

std::string FormatF(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  // The largest double has 309 digits before the point; with sign, point, six decimals and NUL it
  // still fits.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

std::string Quote(std::string_view s) {
  // Printable ASCII, the usual text (JSON in log lines is full of quotes), is written straight into
  // a buffer sized for the worst case; the first other byte hands over to the general loop.
  std::string out(s.size() * 2 + 2, '\0');
  char* p = out.data();
  *p++ = '"';
  size_t i = 0;
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x7f) break;
    // An escaped character takes two bytes, which is why the buffer allows two per input byte plus
    // the quotes.
    if (c == '"' || c == '\\') *p++ = '\\';
    *p++ = static_cast<char>(c);
  }
  // Trims the buffer to what was written, so the appends below continue right after it. For a"b
  // that is 5 of 8 bytes, and the closing quote is added at the end.
  out.resize(static_cast<size_t>(p - out.data()));
  while (i < s.size()) {
    // Printable ASCII other than '"' and '\\' is copied in runs.
    size_t run = i;
    while (run < s.size()) {
      unsigned char r = static_cast<unsigned char>(s[run]);
      if (r < 0x20 || r >= 0x7f || r == '"' || r == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      // The run may have reached the end, and s[i] below must not be read there.
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t cp = DecodeUtf8(s.substr(i), &len);
    // A byte that does not start a valid sequence is shown as \x and two hex digits. Only that
    // byte is skipped, so decoding resumes at the next one and valid text after it is kept.
    if (cp == kInvalidCodePoint) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    if (IsPrintable(cp)) {
      out.append(s.substr(i, len));
    } else {
      char buf[16];
      if (cp <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
    i += len;
  }
  out += '"';
  return out;
}

bool EqualsFold(std::string_view a, std::string_view b) {
  // Folding works byte by byte and keeps the length, so texts of different size cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF. In the default "C" locale only A to Z change, so UTF-8 sequences pass through
  // intact.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Text for HTML content and attribute values; NUL becomes U+FFFD.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  // Each input character is handled once, so the '&' of an entity written here is not escaped
  // again; an entity already in the input is: "&lt;" becomes "&amp;lt;".
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace quivra

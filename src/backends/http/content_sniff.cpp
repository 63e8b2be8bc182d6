/*
 * Guesses a content type from the leading bytes of a body, and reduces a Content-Type value to its
 * bare media type. Detection tries HTML tags and an XML declaration after optional white space,
 * then signatures at offset zero, then the RIFF and MP4 containers, and last a scan for bytes that
 * do not belong in text. The first hit is returned, so the order of the tests is part of the
 * result. Nothing is kept between calls; the tables are constant.
 */
#include "backends/http/content_sniff.h"

#include <cstring>
#include <vector>

namespace quivra::backends::http {
namespace {

bool IsWs(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool IsTT(unsigned char c) { return c == ' ' || c == '>'; }

bool HasPrefix(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

// "<!DOCTYPE HTML" and friends: case-insensitive tag followed by a space or ">".
bool MatchHtml(std::string_view d, std::string_view tag) {
  size_t i = 0;
  while (i < d.size() && IsWs(static_cast<unsigned char>(d[i]))) ++i;
  d.remove_prefix(i);
  // One byte beyond the tag must be present, because the terminator is checked too: a body that
  // stops right after "<html" does not match.
  if (d.size() < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    unsigned char b = static_cast<unsigned char>(d[k]);
    unsigned char t = static_cast<unsigned char>(tag[k]);
    // Clearing bit 0x20 folds a lower-case letter to upper case ('h' 0x68 becomes 'H' 0x48). It is
    // done only where the tag has a letter, so "<", "!", digits and the space must match exactly.
    if (t >= 'A' && t <= 'Z') b &= 0xDF;
    if (b != t) return false;
  }
  // The terminator keeps short tags from matching longer ones: "<p>" matches "<P", but "<pre>"
  // does not, since 'r' follows.
  return IsTT(static_cast<unsigned char>(d[tag.size()]));
}

// The first four bytes give the size of the "ftyp" box, big-endian, and the box must lie wholly
// within the data. With a size of 24 the brands at offsets 8, 16 and 20 are compared, and one
// starting with "mp4" is enough.
bool IsMp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t boxSize = (static_cast<unsigned char>(d[0]) << 24) | (static_cast<unsigned char>(d[1]) << 16) |
                     (static_cast<unsigned char>(d[2]) << 8) | static_cast<unsigned char>(d[3]);
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (uint32_t st = 8; st < boxSize; st += 4) {
    // Offset 12 holds the minor version, which is a number and not a brand.
    if (st == 12) continue;
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do bytes from
// 0x80 up, which lets UTF-8 pass.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string DetectContentType(std::string_view d) {
  if (d.size() > 512) d = d.substr(0, 512);
  static const char* kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                    "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P",
                                    "<!--"};
  for (const char* tag : kHtmlTags)
    if (MatchHtml(d, tag)) return "text/html; charset=utf-8";
  {
    size_t i = 0;
    while (i < d.size() && IsWs(static_cast<unsigned char>(d[i]))) ++i;
    if (HasPrefix(d.substr(i), "<?xml")) return "text/xml; charset=utf-8";
  }
  struct Exact {
    std::string_view sig;
    const char* type;
  };
  // The byte order marks have to be tried before the scan for binary bytes: ASCII text in UTF-16
  // has a zero in each pair of bytes and would end as "application/octet-stream".
  static const Exact kExact[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {std::string_view("\xFE\xFF", 2), "text/plain; charset=utf-16be"},
      {std::string_view("\xFF\xFE", 2), "text/plain; charset=utf-16le"},
      {std::string_view("\xEF\xBB\xBF", 3), "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string_view("\x89PNG\x0D\x0A\x1A\x0A", 8), "image/png"},
      {std::string_view("\xFF\xD8\xFF", 3), "image/jpeg"},
      {".snd", "audio/basic"},
      {"FORM", "audio/aiff"},  // refined below
      {"ID3", "audio/mpeg"},
      {"OggS\x00", "application/ogg"},
      {std::string_view("MThd\x00\x00\x00\x06", 8), "audio/midi"},
      {std::string_view("\x1A\x45\xDF\xA3", 4), "video/webm"},
      {std::string_view("\x52\x61\x72\x20\x1A\x07\x00", 7), "application/x-rar-compressed"},
      {std::string_view("\x52\x61\x72\x21\x1A\x07\x00", 7), "application/x-rar-compressed"},
      {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
  };
  for (const auto& e : kExact) {
    if (std::string_view(e.type) == "audio/aiff") {
      // "FORM" opens other container formats as well, so the kind at offset 8, after the four-byte
      // length, decides.
      if (d.size() >= 12 && HasPrefix(d, "FORM") && d.substr(8, 4) == "AIFF") return "audio/aiff";
      continue;
    }
    if (HasPrefix(d, e.sig)) return e.type;
  }
  if (d.size() >= 12 && HasPrefix(d, "RIFF")) {
    auto kind = d.substr(8, 4);
    if (kind == "WEBP") return "image/webp";
    if (kind == "WAVE") return "audio/wave";
    if (kind == "AVI ") return "video/avi";
  }
  if (IsMp4(d)) return "video/mp4";
  // An empty body has no binary byte and so comes out as plain text.
  for (unsigned char c : d)
    if (IsBinaryByte(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

std::string MediaType(std::string_view v) {
  std::string_view t = v.substr(0, v.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  auto slash = t.find('/');
  // Both a type and a subtype are required: "text", "/html" and "text/" all give an empty result.
  if (t.empty() || slash == std::string_view::npos || slash == 0 || slash + 1 == t.size()) return "";
  std::string out;
  for (unsigned char c : t) {
    bool token = (c > 0x20 && c < 0x7f) && !std::strchr("()<>@,;:\\\"[]?=", c);
    if (!token && c != '/') return "";
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  // Lower-casing keeps the length, so the slash found in the input has the same position here; a
  // second slash makes the value invalid.
  if (out.find('/', slash + 1) != std::string::npos) return "";
  return out;
}

}  // namespace quivra::backends::http

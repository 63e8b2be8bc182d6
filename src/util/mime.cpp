/*
 * Picks a media type for a file from its name first and from its leading bytes second. DetectMime
 * cuts the extension off the name, looks it up in a table built on first use, and strips the
 * parameters from a hit. Content is sniffed only when the lookup finds nothing, and the fallback
 * is used only when there is no content either. Sniffing tries HTML tags, then masked byte
 * patterns, then the MP4 and WebM probes, and ends with a text-or-binary test that settles
 * whatever is left.
 */
#include "util/mime.h"

#include <fstream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "util/format.h"

namespace quivra::mime {
namespace {

// Common types, used where the system's table is missing or silent.
constexpr std::pair<const char*, const char*> kBuiltin[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
};

using Table = std::unordered_map<std::string, std::string>;

// Lines of "type ext ext ..." with "#" comments.
void LoadMimeTypesFile(const char* path, Table* table) {
  // A file that cannot be opened is not an error: the table keeps its built-in entries.
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type, ext;
    // Blank and comment-only lines have no first field. For "image/jpeg jpeg jpg" the loop below
    // stores .jpeg and .jpg, replacing whatever those keys held before.
    if (!(fields >> type)) continue;
    while (fields >> ext) (*table)["." + ext] = type;
  }
}

const Table& ExtensionTable() {
  // The initializer runs on the first call, and C++ makes concurrent first callers wait for it, so
  // readers need no lock. Later edits to the system's file are not seen by a running process.
  static const Table table = [] {
    Table t;
    for (const auto& [ext, type] : kBuiltin) t[ext] = type;
    // Loaded after the built-in entries so that the system's type wins where both name an
    // extension.
    LoadMimeTypesFile("/etc/mime.types", &t);
    return t;
  }();
  return table;
}

bool IsTokenChar(char c) {
  auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// "type/subtype" of a media type text, lower-cased, when it parses; nullopt otherwise.
std::optional<std::string> MediaTypeWithoutParams(std::string_view v) {
  size_t semi = v.find(';');
  std::string_view base = v.substr(0, semi);
  while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) base.remove_suffix(1);
  while (!base.empty() && (base.front() == ' ' || base.front() == '\t')) base.remove_prefix(1);
  size_t slash = base.find('/');
  // Both halves must be non-empty, so "/html" and "text/" are refused.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == base.size()) return std::nullopt;
  for (size_t i = 0; i < base.size(); ++i) {
    // The slash is not a token character, so a second one, as in "a/b/c", fails here.
    if (i != slash && !IsTokenChar(base[i])) return std::nullopt;
  }
  if (semi != std::string_view::npos) {
    // Each parameter must read name=value.
    std::string_view rest = v.substr(semi + 1);
    while (!rest.empty()) {
      size_t next = rest.find(';');
      std::string_view param = rest.substr(0, next);
      while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
      while (!param.empty() && (param.back() == ' ' || param.back() == '\t')) param.remove_suffix(1);
      // Empty parameters are tolerated: a trailing or doubled semicolon does not spoil the type.
      if (!param.empty()) {
        size_t eq = param.find('=');
        if (eq == std::string_view::npos || eq == 0) return std::nullopt;
      }
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  return ToLower(base);
}

// ---- sniffing ----

bool IsWhitespaceByte(unsigned char b) { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }

// A byte pattern with a mask; `skipWs` ignores leading whitespace bytes of the content.
struct MaskedPattern {
  // Must be as long as the mask and hold zero bits wherever the mask does, because MatchMasked
  // applies the mask to the content alone before comparing.
  std::string_view pattern;
  std::string_view mask;
  bool skipWs;
  const char* type;
};

bool MatchMasked(std::string_view data, const MaskedPattern& p) {
  size_t i = 0;
  if (p.skipWs) {
    while (i < data.size() && IsWhitespaceByte(static_cast<unsigned char>(data[i]))) ++i;
  }
  // i cannot pass the end of the data, so this subtraction does not wrap.
  if (data.size() - i < p.pattern.size()) return false;
  for (size_t k = 0; k < p.pattern.size(); ++k) {
    if ((static_cast<unsigned char>(data[i + k]) & static_cast<unsigned char>(p.mask[k])) !=
        static_cast<unsigned char>(p.pattern[k])) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

// HTML openings: case-insensitive, after whitespace, followed by a tag-terminating byte.
constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                          "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                          "<B",             "<BODY", "<BR",    "<P",     "<!--"};

bool MatchHtml(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && IsWhitespaceByte(static_cast<unsigned char>(data[i]))) ++i;
  for (std::string_view tag : kHtmlTags) {
    // Room for the tag and one terminating byte is needed. For "<br>" the entry "<B" fails because
    // "r" follows it, and "<BR" then matches on ">".
    if (data.size() - i < tag.size() + 1) continue;
    if (!EqualsFold(data.substr(i, tag.size()), tag)) continue;
    char term = data[i + tag.size()];
    if (term == ' ' || term == '>') return true;
  }
  return false;
}

// The first match wins. The sv suffix keeps embedded zero bytes, at which a plain C string would
// end, and some literals are split in two because a hex escape would otherwise take a following
// "A" or "a" as one more digit.
const MaskedPattern kPatterns[] = {
    // Scriptable and document types.
    {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"},
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/pdf"},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/postscript"},
    // Byte order marks.
    {"\xFE\xFF"sv, "\xFF\xFF"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, "\xFF\xFF"sv, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, "\xFF\xFF\xFF"sv, false, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, false, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, false, "image/jpeg"},
    // Audio and video.
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    // Fonts.
    {"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/ttf"},
    {"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/otf"},
    {"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/collection"},
    {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/woff"},
    {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, false, "application/x-gzip"},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, false, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/x-rar-compressed"},
    {"\x00" "asm"sv, "\xFF\xFF\xFF\xFF"sv, false, "application/wasm"},
};

// Needs four readable bytes from at. Each passes through unsigned char, or a byte of 0x80 and
// above could be sign-extended over the higher ones. Bytes 00 00 00 18 give 24.
uint32_t BigEndian32(std::string_view d, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

// An ISO base media file whose brand list names "mp4".
bool MatchMp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t boxSize = BigEndian32(d, 0);
  // The whole box must lie inside the sniffed bytes, which keeps the loop below in range.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Brands are four bytes each. Starting at 16 passes over the version field that follows the
  // first brand; a 24-byte box has further brands at 16 and 20.
  for (size_t at = 16; at + 3 <= boxSize; at += 4) {
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// An EBML document whose DocType element reads "webm".
bool MatchWebm(std::string_view d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  // The element id, bytes 42 82, is looked for at offsets 4 to 37. The first hit decides the
  // result and no later one is tried.
  for (size_t iter = 4; iter + 1 < d.size() && iter < 38; ++iter) {
    if (d[iter] != '\x42' || d[iter + 1] != '\x82') continue;
    size_t at = iter + 2;
    if (at >= d.size()) return false;
    // Length of the variable-size integer that follows: leading zero bits of its first byte + 1.
    auto first = static_cast<unsigned char>(d[at]);
    size_t len = 1;
    // 0x84 has its top bit set and gives length 1; 0x40 gives 2. A zero byte runs the mask out
    // after eight rounds and gives 9, which is refused next.
    for (unsigned char mask = 0x80; mask != 0 && (first & mask) == 0; mask >>= 1) ++len;
    if (len > 8) return false;
    at += len;
    return at + 4 <= d.size() && d.substr(at, 4) == "webm";
  }
  return false;
}

bool HasBinaryByte(std::string_view d) {
  for (char c : d) {
    auto b = static_cast<unsigned char>(c);
    // Tab, line feed, form feed, carriage return and escape (0x1B) still count as text, as do all
    // bytes from 0x20 up, so UTF-8 text passes.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  }
  return false;
}

}  // namespace

std::string_view Extension(std::string_view name) {
  // The last dot decides: "a.tar.gz" gives ".gz". In "conf.d/hosts" the slash is met first and the
  // result is empty. The returned view points into name's buffer.
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') return {};
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return "";
  const Table& table = ExtensionTable();
  auto it = table.find(std::string(ext));
  // The exact spelling goes first, so a system table that lists both "C" and "c" keeps them apart,
  // while ".JPG" still finds ".jpg".
  if (it == table.end()) it = table.find(ToLower(ext));
  return it == table.end() ? "" : it->second;
}

std::string SniffContentType(std::string_view content) {
  std::string_view d = content.substr(0, 512);
  if (MatchHtml(d)) return "text/html; charset=utf-8";
  for (const auto& p : kPatterns) {
    if (MatchMasked(d, p)) return p.type;
  }
  if (MatchMp4(d)) return "video/mp4";
  if (MatchWebm(d)) return "video/webm";
  return HasBinaryByte(d) ? "application/octet-stream" : "text/plain; charset=utf-8";
}

std::string DetectMime(std::string_view name, std::optional<std::string_view> content, std::string_view fallback) {
  std::string registered = TypeByExtension(Extension(name));
  if (!registered.empty()) {
    auto media = MediaTypeWithoutParams(registered);
    // "text/css; charset=utf-8" becomes "text/css". A registered text that does not parse is
    // returned unchanged, and a sniffed type keeps its charset.
    return media ? *media : registered;
  }
  if (content) return SniffContentType(*content);
  return std::string(fallback);
}

}  // namespace quivra::mime

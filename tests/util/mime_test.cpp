/*
 * Checks how a MIME type is chosen from a file name and its content. DetectMime is tested for its
 * order of preference: the extension first, then sniffing the bytes, then the caller's fallback.
 * The content sniffer and the extension lookup are also tested on their own, with one sample per
 * recognised signature.
 */
#include "util/mime.h"

#include <gtest/gtest.h>

namespace quivra::mime {
namespace {

using namespace std::string_literals;

TEST(MimeTest, DetectsByExtensionThenContentThenFallback) {
  // A known extension wins even over contradicting or empty content. Only a dot after the last
  // slash or backslash counts, so dir.json/README has no extension. Missing content and empty
  // content differ: nullopt gives the fallback, while an empty string is sniffed as text.
  struct Case {
    const char* name;
    const char* file;
    std::optional<std::string> content;
    const char* want;
  } cases[] = {
      {"json by extension", "data/report.json", "not json at all"s, "application/json"},
      {"parameters dropped", "index.html", std::nullopt, "text/html"},
      {"upper-case extension", "PHOTO.PNG", std::nullopt, "image/png"},
      {"png by extension", "a.png", ""s, "image/png"},
      {"dot in a directory only", "dir.json/README", "plain words"s, "text/plain; charset=utf-8"},
      {"backslash after the dot", "dir.json\\README", "plain words"s, "text/plain; charset=utf-8"},
      {"unknown extension sniffed", "blob.zzzunknown", "\x89PNG\r\n\x1A\n rest"s, "image/png"},
      {"empty content is sniffed", "noext", ""s, "text/plain; charset=utf-8"},
      {"no content gives fallback", "noext", std::nullopt, "application/x-custom"},
      {"trailing dot", "file.", std::nullopt, "application/x-custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional stays empty when the case has no content, which keeps that apart from a view of
    // an empty string. The view points into c.content, which outlives the call.
    std::optional<std::string_view> content;
    if (c.content) content = *c.content;
    EXPECT_EQ(DetectMime(c.file, content, "application/x-custom"), c.want);
  }
}

TEST(MimeTest, SniffsContent) {
  // Samples containing NUL bytes need the s suffix, since a plain literal would be cut at the
  // first NUL. The mp4 literals are split after \x18 because the f of ftyp is a hex digit and
  // would be read as part of the escape. "<bold>" starts like the tag "<b", but the next character
  // does not end the tag name, so it stays plain text.
  struct Case {
    const char* name;
    std::string content;
    const char* want;
  } cases[] = {
      {"html doctype", "  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"html tag any case", "<HtMl>", "text/html; charset=utf-8"},
      {"html comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"tag needs terminator", "<bold>", "text/plain; charset=utf-8"},
      {"xml", "\t<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"gif", "GIF89a....", "image/gif"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"bmp", "BM\x00\x00"s, "image/bmp"},
      {"icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp3 with id3", "ID3\x03\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"mp4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00isommp42"s, "video/mp4"},
      {"mp4 brand later", "\x00\x00\x00\x18" "ftypisom\x00\x00\x00\x00isommp41"s, "video/mp4"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"plain text", "hello world\n\ttabs\r\n", "text/plain; charset=utf-8"},
      {"utf-8 text", "caf\xC3\xA9", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"binary", "abc\x00\x01\x02"s, "application/octet-stream"},
      {"escape byte is text", "\x1B[0m colour", "text/plain; charset=utf-8"},
      {"binary beyond 512 bytes ignored", std::string(512, 'a') + "\x00"s, "text/plain; charset=utf-8"},
  };
  // In the 512-byte case the NUL is byte 513, just past the part that is examined, so the result
  // is still text. The same byte near the start makes the "binary" case an octet-stream.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SniffContentType(c.content), c.want);
  }
}

TEST(MimeTest, ExtensionTable) {
  // Only the last dot counts, and the result includes it. A dot in a directory name gives an empty
  // extension.
  EXPECT_EQ(Extension("a/b.tar.gz"), ".gz");
  EXPECT_EQ(Extension("a.b/c"), "");
  EXPECT_EQ(TypeByExtension(".json"), "application/json");
  // The lookup ignores case, and an unknown or empty extension yields an empty string and not a
  // default type.
  EXPECT_EQ(TypeByExtension(".JSON"), "application/json");
  EXPECT_EQ(TypeByExtension(".no-such-extension"), "");
  EXPECT_EQ(TypeByExtension(""), "");
}

}  // namespace
}  // namespace quivra::mime
